#pragma once
// The backend that draws the user interface with GTK 3: the main window with its menu, and the
// questions (the error sheet, the disc request, the OK of the progress sheet), each in a window of
// its own that runs a modal run of the main loop until that window is answered. The main window is
// empty and stays unmapped unless asked for: the application menu pops up with a right click (or
// F10) in any of the windows, and Ctrl+Q asks the quit rule in every one. The main loop is
// GLib's main context, which turns the main-thread queue (platform/MainThreadQueue.h): its tasks
// and sources run in the outer loop and in every modal run.
//
// Modal runs nest: a question shown while another one's run is open runs inside it. A run ends only
// once its own window was answered; a window answered while a run above its own is open hands its
// answer on at once (a waiting worker goes on), and its run ends when the inner one has returned.
//
// Threading: main thread only (GTK is single-threaded); every entry asserts it in debug builds.

#include "platform/ui/UserInterface.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Velmoran::UI
{

// Opens the display (gtk_init_check) and makes the main-thread queue turn GLib's main context.
// False when no display opens; then nothing has changed. Main thread; the first success stays for
// the process.
bool StartGtkLoop();

// The application menu's title rule: '*' stands for the application's name; text after a second
// '*' is dropped. "About * now" gives "About Updater now", "A*B*C*D" gives "AUpdaterB".
std::string ExpandMenuTitle(const std::string& title, const std::string& applicationName);

struct GtkBackendSettings
{
    std::string applicationName = "Updater";
    // The application menu's items, titles before the rule; the one whose expanded title starts
    // with "Quit" is the Quit item, one that starts with "Hide" miniaturises the main window.
    std::vector<std::string> menuTitles = {"About *", "Hide *", "Quit *"};
    // The main window's title.
    std::string windowTitle = "Updater";
    // Whether the main window (with the menu as its menu bar) is mapped; tests that need a window
    // of the backend's own in front ask for it.
    bool showMainWindow = false;
    // The progress window's button, before and after the install waits for its OK; '&' marks
    // the mnemonic.
    std::string stopLabel = "&Stop";
    std::string okLabel = "&OK";
    // The progress sheet's Stop, pressed or asked for by closing its window; main thread. Null:
    // Stop does nothing.
    std::function<void()> stop;
    // Opens a link clicked in the error list (http, https, ftp and mailto only; the list's texts
    // carry addresses from manifests) or a navigation away from the progress window's page
    // (http, https and mailto only). Null: links do nothing.
    std::function<void(const std::string& url)> openURL;
    // How often the disc dialog looks for its disc.
    unsigned discCheckMs = 500;
    // The query the progress window's page is opened with (the product's locale code), asked at
    // each showing. Null: none.
    std::function<std::string()> pageQuery = {};
    // The product's title, asked at each showing of every window (the progress window and each
    // sheet). Null or empty: the window's own (the error sheet's heading, the agreement's title,
    // the destination's product name, the disc dialog's title), else the main window's title.
    std::function<std::string()> productTitle = {};
    // The skin's image set ("btn_ok", "btn_cancel", "btn_repair") an error-sheet button with this
    // label is drawn with. Null: "btn_ok".
    std::function<std::string(const std::string& label)> errorButtonImages = {};
};

class GtkBackend final : public Backend
{
public:
    // StartGtkLoop must have succeeded. The main window is shown at once.
    explicit GtkBackend(GtkBackendSettings settings = {});
    ~GtkBackend() override;
    GtkBackend(const GtkBackend&) = delete;
    GtkBackend& operator=(const GtkBackend&) = delete;

    // The sheet fits its list and draws the skin's "pref_backgnd.png" stretched behind it, and
    // each button from its label's image set with its label over it; without those images it
    // keeps the toolkit's look.
    void ShowErrorSheet(const ErrorSheetRequest& request, AnswerFunction answer) override;
    // The dialog looks for the disc every discCheckMs while its modal run is open (also under a run
    // above it), never outside it; after each look that finds nothing it ejects the wrong discs.
    void RequestDisc(const DiscDialogRequest& request, PathAnswerFunction answer) override;
    // The agreement sheet: the page in a web view; with the scroll requirement button 1 waits,
    // checked every 0.1 s once the page is in, until the page was scrolled to its end.
    void ShowAgreementSheet(const AgreementSheetRequest& request, AnswerFunction answer) override;
    void ShowWebSheet(const WebSheetRequest& request, std::function<void()> closed) override;
    // The destination sheet: its path view, the install size, the free space and the folder
    // check's message for the folder offered, Install offered only while the check allows it, and
    // Select Folder opening a folder chooser (with a New Folder button) in the nearest existing
    // folder of the one offered.
    void ShowDestinationSheet(const DestinationSheetRequest& request, DestinationAnswerFunction answer) override;
    void ShowToggle() override;
    void WakeUp() override;
    // Nothing while one of the program's windows is active; else the urgency hint on the window the
    // user last worked in, and a desktop notification (DesktopNotification.h) with the bundle's
    // "Contents/Resources/Icon.png" when it has one.
    void NotifyUser(const std::string& title, const std::string& message) override;
    // A refused quit beeps once (the window trace writes a "beep" line).
    void QuitRequested(bool accepted) override;
    // Presses each open sheet's cancel (the button Escape presses), innermost first, ends a folder
    // chooser as cancelled and presses the progress sheet's OK; every later question is answered
    // so as it comes, and no window is made for it.
    void DismissQuestions() override;
    // The window is as large as its skin's background and cannot be resized; the page's area
    // paints the page's background (white until the loaded page tells its own) under the page.
    void ProgressSheetShow(const std::string& releaseNotesPath) override;
    // The window is built and kept unmapped until ShowToggle; closing it then hides it again.
    void ProgressSheetShowHidden(const std::string& releaseNotesPath) override;
    void ProgressSheetHide() override;
    void ProgressSheetWaitForOK(std::function<void()> pressed) override;
    void ProgressSheetUpdateBar(const ProgressEvent& event) override;
    void ProgressSheetDisableStop() override;
    void ProgressSheetSetMessage(const MessageEvent& event) override;

    // Runs a modal run for `window` (a GtkWindow*): the main loop turns until `answered` is true.
    // `tick`, when given, is called every `tickMs` from the loop while this run is open, and never
    // before or after it.
    void RunModal(void* window, const bool& answered, const std::function<void()>& tick = {},
                  unsigned tickMs = 500);

    // What tests look at.
    int BeepCount() const;
    int ModalDepth() const;
    // The menu's titles after the rule, in order.
    std::vector<std::string> MenuTitles() const;
    // Asks the quit rule, as opening the menu does, and says whether the Quit item is enabled.
    bool RefreshQuitItem();
    // The X window of the main window, and of the progress window (0 before it was mapped once).
    unsigned long MainWindowId() const;
    unsigned long ProgressWindowId() const;
    // Whether the progress window's page has loaded (the HTML form).
    bool ProgressPageLoaded() const;
    // What the progress window's bar shows, and its two text lines.
    double ProgressBarFraction() const;
    std::string ProgressMessage() const;
    std::string ProgressStatus() const;
    // The X window that WakeUp brings forward: the innermost modal run's, else the progress
    // window while shown, else the main window.
    unsigned long FrontWindowId() const;

    // The backend's state, which its windows' files share (GtkBackendInternal.h).
    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace Velmoran::UI
