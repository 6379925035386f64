#pragma once
// What the GTK backend's windows share: the backend's own state (the main window and its menu,
// the accelerators, the open modal runs, the progress window), how a window is made, shown, centred
// and withdrawn, and the skin's stretched backgrounds. Each window has a file of its own:
// ErrorSheetWindow.cpp, DiscDialogWindow.cpp, DestinationSheetWindow.cpp and WebSheetWindows.cpp
// (the agreement and web sheets); the progress window and the main window with its menu are
// GtkBackend.cpp's; GtkQueueLoop.cpp turns the main-thread queue in GLib's loop.
//
// Threading: main thread only (GTK).

#include "platform/MainThreadQueue.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "platform/ui/gtk/SkinnedControls.h"
#include "platform/ui/gtk/WebPageView.h"

#include <gtk/gtk.h>

#include <cassert>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#define VELMORAN_ASSERT_MAIN_THREAD() assert(Velmoran::Platform::MainThreadQueue::Get().IsMainThread())

namespace Velmoran::UI
{

class Sheet;

// The server's time of the display the window is on, for presenting it.
guint32 ServerTime(GtkWidget* window);
// A "configure-event" handler that places the window's frame (the client rectangle widened by the
// window manager's extents) in the middle of its monitor. The extents are known only once the
// frame exists, so it is moved again when the window is configured, a few times at most; `data`
// is the int that counts the moves, 0 before each showing.
gboolean CentreFrame(GtkWidget* widget, GdkEvent*, gpointer data);
// The work area (the monitor less the desktop's panels) of the monitor the window is on, or of
// the primary one before it is realised; empty when the display has no monitor.
GdkRectangle WorkArea(GtkWidget* window);
// Takes the window off the screen before the caller goes on: once an answer is handed on, what
// anyone sees of the display no longer shows the window.
void Withdraw(GtkWidget* window);
// A sheet's keys: Escape presses `cancel` (none: Escape does nothing), Return and Enter the
// focused button, else `defaultButton`; a button that is not sensitive is not pressed. On a window
// made closable the window manager's close control presses `cancel` too (NewWindow). A focused
// control whose object data k_takesReturnKey holds a TakesReturn that answers true gets Return
// for itself.
using TakesReturn = gboolean (*)(GtkWidget* control);
constexpr const char* k_takesReturnKey = "velmoran-takes-return";
void BindSheetKeys(GtkWidget* window, GtkWidget* defaultButton, GtkWidget* cancel);
// Presses the button BindSheetKeys made the window's cancel, as Escape does (a stop of the run
// answers every open sheet so).
void PressCancel(GtkWidget* window);
// The X window of a realised window, else 0.
unsigned long WindowId(GtkWidget* window);
// A box (named "background") that paints the skin image of that name stretched over whatever size
// its content gives it; SetBackgroundImage changes the image and returns it (null when missing).
GtkWidget* StretchedBackground(const char* name);
GdkPixbuf* SetBackgroundImage(GtkWidget* background, const char* name);

struct GtkBackend::Impl
{
    struct ModalRun
    {
        GtkWidget* window;
    };

    GtkBackendSettings settings;
    GtkAccelGroup* accelerators = nullptr;
    GtkWidget* mainWindow = nullptr;
    GtkWidget* menu = nullptr; // the application menu: the main window's menu bar, or a pop-up
    std::vector<GtkWidget*> menuItems;
    std::vector<std::string> titles;
    GtkWidget* quitItem = nullptr;
    std::vector<ModalRun*> runs;
    std::vector<std::shared_ptr<Sheet>> sheets; // open, until answered
    int beeps = 0;
    // From DismissQuestions on: every question is answered as it comes, without a window.
    bool dismissed = false;

    GtkWidget* progressWindow = nullptr;
    GtkWidget* progressBackground = nullptr; // draws the form's skin image behind the controls
    GtkWidget* progressContent = nullptr;    // the controls, under the skin's top band
    std::unique_ptr<VLProgress> progressBar;
    GtkWidget* progressText = nullptr;
    GtkWidget* progressStatus = nullptr; // the second line: a transfer's bytes and rate
    // Stop, which turns into OK once the install waits for it.
    std::unique_ptr<RolloverImageButton> progressButton;
    bool stopEnabled = true;
    GtkWidget* pageArea = nullptr; // the HTML form's page; hidden in the plain form
    std::unique_ptr<WebPageView> page; // made on the first HTML showing, kept for the run
    std::function<void()> okPressed;
    int progressCentring = 0;
    bool progressActive = false; // from its showing to its hiding by the install
    bool progressDriven = false;  // shown hidden: a launching process decides when it is seen
    guint pageWatch = 0;          // looks for the page's load, to ask it for its background
    // What the page's area paints under the page: a page's own white until it tells its colour.
    GdkRGBA pageBackground = {.red = 1.0, .green = 1.0, .blue = 1.0, .alpha = 1.0};
    gint64 pageWatchUntil = 0;    // monotonic microseconds

    // A top-level window; only those given `closable` keep the window manager's close control,
    // which presses the window's cancel (PressCancel) unless a handler of its own takes the close;
    // every other one ignores it. No close destroys the window, so no modal run outlives it.
    GtkWidget* NewWindow(const std::string& title, const char* name, bool closable);
    // What a window is titled: the product's title, else its own (`own`), else the main window's.
    std::string WindowTitle(const std::string& own) const;

    void ShowSheet(GtkWidget* window, int* centring);

    void Present(GtkWidget* window);

    GtkWidget* ActiveWindow() const;

    void BuildMainWindow();

    // The application menu over the window on screen, where the player works: a right click or F10
    // in `window`.
    void PopUpMenu(GtkWidget* window, const GdkEvent* event);

    bool Refresh();

    void BuildProgressWindow();

    // The form's skin: its background, the bar's images and margins, the Stop button's images.
    void LoadSkin(bool html);

    void SetButton(const char* images, const char* name, const std::string& label);

    void EnableButton(bool enabled);

    void ButtonPressed();

    void PressOK();

    void ShowPage(const std::string& path);

    void Stop();

    // Closing the window while the launcher drives the run only hides it (the launcher's toggle
    // brings it back); otherwise it is the user's Stop. Waiting for OK, it is the OK.
    // Escape on the window is the same.
    void CloseProgress();

    void StopPageWatch();

    // Once the page has loaded it is asked for its background, which the page's area then paints
    // under it; looked for every k_pageLookMs, k_pageWaitMs at most.
    void WatchPage();

    void AskPageColour();

    void ArmProgress(bool driven, const std::string& pagePath);
};

// A question's window from its showing until it is answered: the one lifetime of every sheet. The
// backend keeps each open sheet (Open) until it is answered; a modal run over it holds a reference
// of its own, and what may answer after it is gone (a page script) a weak one. Answer takes the
// window off the screen, drops the backend's reference and then hands the answer on; the window is
// destroyed with the sheet, after its last reference, never under a handler still using it.
class Sheet : public std::enable_shared_from_this<Sheet>
{
public:
    Sheet(GtkBackend::Impl& backend, GtkWidget* window);
    virtual ~Sheet();
    Sheet(const Sheet&) = delete;
    Sheet& operator=(const Sheet&) = delete;

    template <class T, class... Arguments>
    static std::shared_ptr<T> Open(GtkBackend::Impl& backend, Arguments&&... arguments)
    {
        auto sheet = std::make_shared<T>(backend, std::forward<Arguments>(arguments)...);
        backend.sheets.push_back(sheet);
        return sheet;
    }

    GtkWidget* Window() const { return m_window; }
    // True from the first Answer on (a modal run waits for it).
    const bool& Answered() const { return m_answered; }
    // Maps the window centred and in front.
    void Show();
    // The first call only: Closing, the window off the screen, the sheet out of the open list,
    // then `deliver` (which may open another sheet).
    void Answer(const std::function<void()>& deliver);

protected:
    // What must stop before the window goes off the screen (timers, a path view's watch).
    virtual void Closing() {}

    GtkBackend::Impl& m_backend;

private:
    GtkWidget* m_window;
    bool m_answered = false;
    int m_centring = 0;
};

} // namespace Velmoran::UI
