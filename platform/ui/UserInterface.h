#pragma once
// The user-interface seam: the few things the program asks of a screen (the error sheet, the disc
// request, the agreement and destination sheets, the progress sheet, notifications and the
// application's quit), behind one backend interface. It also keeps the open-sheet count that the
// quit rule reads. A GTK backend draws them; the headless backend
// (platform/ui/HeadlessBackend.h) records every call and answers from a script, for tests and
// unattended runs. Code above this layer never sees the toolkit.
//
// Threading: a backend is called on the main thread only (the toolkit is single-threaded). The
// blocking helpers below may be called from any thread: they hand the request to the main thread
// and wait for the answer. Install a backend while no request is in flight.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Velmoran::UI
{

// One line of a message list: the installer's severity (0 success, 1 message, 2 warning,
// 3 error, 4 cancelled) and the text, already localized.
struct SheetMessage
{
    int32_t severity = 0;
    std::string text;
};

struct ErrorSheetRequest
{
    std::vector<SheetMessage> messages;
    std::string title;
    std::string button1;
    std::optional<std::string> button2; // none: the sheet has one button
    // The button that leaves things as they are (OK beside Repair, Cancel beside Install): what
    // Escape, the window's close control and a stop of the run answer.
    int32_t dismissAnswer = 1;
};

// Receives the user's answer on the main thread: 1 for button 1, 2 for button 2.
using AnswerFunction = std::function<void(int32_t answer)>;

// The dialog that asks the user to insert a disc. It stays open until `findVolume` finds the disc
// or the user cancels; it is modal but not a sheet.
struct DiscDialogRequest
{
    std::string volumeName;
    std::string requiredFile; // "": any disc of that name will do
    std::string displayName;
    std::string text; // the prompt, localized
    std::string cancelButton;
    std::string title;
    // One look for the disc, on the main thread: the mounted volume's path, "" while it is absent.
    // A real dialog looks twice a second. Empty: nothing can be found.
    std::function<std::string()> findVolume;
    // After a look that found nothing, on the main thread: takes out the discs that are not the
    // one asked for, so the user can put the right one in. Empty: nothing is taken out.
    std::function<void()> ejectOthers = {};
};

// Receives the disc's path on the main thread, or "" when the user cancelled.
using PathAnswerFunction = std::function<void(const std::string& path)>;

// The agreement sheet: a page the user accepts with button 1.
struct AgreementSheetRequest
{
    std::string pagePath; // native
    std::string title;
    std::string button1;
    std::string button2;
    bool scrollToEnd = false;
    // The hints, localized: while the page must still be read to its end, and once it was.
    std::string scrollHint = {};
    std::string confirmHint = {};
};

// The web sheet: any page, with one button that closes it.
struct WebSheetRequest
{
    std::string url;
    std::string closeButton;
};

// What the destination sheet shows of a chosen folder.
struct DestinationFolderState
{
    std::string freeSpace; // the free space of its volume, as shown
    int32_t severity = 0;  // the folder check's: Install is offered for 2 (warning) or less
    std::string message;   // the check's message, shown as the destination text
};

// The destination sheet: where to install.
struct DestinationSheetRequest
{
    std::string defaultFolder; // the parent folder offered first, internal form
    std::string productName;
    std::string appendFolder; // the folder the install appends to the chosen one
    uint64_t installSize = 0;
    bool canCreateShortcut = false;
    int32_t folderRequirement = 0; // 0 to 4, see the engine's FolderRequirement
    // The texts, localized; labels may carry a mnemonic marker.
    std::string installSizeText = {};
    std::string installSizeLabel = {};
    std::string freeSpaceLabel = {};
    std::string cancelButton = {};
    std::string installButton = {};
    std::string selectFolderButton = {};
    std::string chooseButton = {};
    // Looks at a folder (native form, which need not exist yet) the sheet is about to offer; on
    // the main thread. Empty: nothing is known and Install is offered.
    std::function<DestinationFolderState(const std::string& folder)> describeFolder = {};
};

struct DestinationAnswer
{
    std::optional<std::string> path; // none: the user cancelled
    std::string appendFolder;
};
using DestinationAnswerFunction = std::function<void(const DestinationAnswer& answer)>;

// What the install reports to the progress sheet. The bar moves only for a fraction above 0: a
// transfer report carries -1 and leaves the bar where the install put it. The status text and the
// secondary value (a download's own fraction) are for a sheet with room for them.
struct ProgressEvent
{
    float fraction = 0.0f;
    std::string text;
    float secondary = 0.0f;

    // False for 0, below 0 and a 0/0.
    bool MovesBar() const { return fraction > 0.0f; }
};

// A line for the progress sheet's message line; the detail and the flag are for a sheet with room
// for them.
struct MessageEvent
{
    std::string message;
    std::string detail;
    int32_t flag = 0;
};

class Backend
{
public:
    virtual ~Backend() = default;

    // Shows the sheet and calls `answer` exactly once, on the main thread, when the user has chosen;
    // that may be before this returns (a scripted answer) or from a later turn of the main loop.
    virtual void ShowErrorSheet(const ErrorSheetRequest& request, AnswerFunction answer) = 0;

    // Shows the disc dialog and calls `answer` exactly once, on the main thread, as ShowErrorSheet
    // does. A backend without the dialog looks once and answers what it found.
    virtual void RequestDisc(const DiscDialogRequest& request, PathAnswerFunction answer)
    {
        answer(request.findVolume ? request.findVolume() : std::string());
    }

    // The two sheets whose answer carries the engine's flow on. Each calls `answer` exactly once on
    // the main thread, normally from a later turn of the loop. Without the sheet: accepted, and the
    // offered folder chosen.
    virtual void ShowAgreementSheet(const AgreementSheetRequest& /*request*/, AnswerFunction answer) { answer(1); }
    virtual void ShowDestinationSheet(const DestinationSheetRequest& request, DestinationAnswerFunction answer)
    {
        answer({.path = request.defaultFolder, .appendFolder = request.appendFolder});
    }
    // Shows the page and calls `closed` once on the main thread when the user closed it. Without
    // the sheet: closed at once.
    virtual void ShowWebSheet(const WebSheetRequest& /*request*/, std::function<void()> closed) { closed(); }

    // Hides a visible window, else brings it to the front and activates the application.
    virtual void ShowToggle() {}
    // Brings the active window to the front, taking the focus from other applications (a second
    // launch of the program asks for it).
    virtual void WakeUp() {}
    // Draws the user's attention when the program is not in front.
    virtual void NotifyUser(const std::string& /*title*/, const std::string& /*message*/) {}
    // The application was asked to quit; `accepted` follows the quit rule. An accepted quit ends
    // the main loop once this returns.
    virtual void QuitRequested(bool /*accepted*/) {}
    // The run was stopped from outside (a signal) and nobody may be there to answer: every
    // question open now is answered with its dismissing answer, and every later one as it comes,
    // without being shown: the error sheet's dismissAnswer, the disc request's cancel, the
    // agreement's second button, the web sheet's close, the destination's cancel, the progress
    // sheet's OK. For the rest of the backend's life. A backend that answers at once anyway
    // changes nothing.
    virtual void DismissQuestions() {}

    // The progress sheet. A backend without one ignores them.
    // Shows it with the page (native path, "" for none).
    virtual void ProgressSheetShow(const std::string& /*releaseNotesPath*/) {}
    // Makes it ready as ProgressSheetShow does but keeps it off the screen until ShowToggle asks
    // for it: a launching process drives the run. A backend that cannot keep a shown window
    // unseen shows it and hides it again.
    virtual void ProgressSheetShowHidden(const std::string& releaseNotesPath)
    {
        ProgressSheetShow(releaseNotesPath);
        ShowToggle();
    }
    virtual void ProgressSheetHide() {}
    // Shows the OK button and calls `pressed` once, on the main thread, when the user pressed it.
    virtual void ProgressSheetWaitForOK(std::function<void()> pressed) { pressed(); }
    // Moves the bar to the event's fraction (0 to 1) when it moves the bar at all, and shows the
    // event's text, when it has one, on the sheet's second line. The rule that the bar never moves
    // back is the caller's (installer/ui's sheet model).
    virtual void ProgressSheetUpdateBar(const ProgressEvent& /*event*/) {}
    virtual void ProgressSheetDisableStop() {}
    // Shows the event's message on the sheet's message line.
    virtual void ProgressSheetSetMessage(const MessageEvent& /*event*/) {}
};

// A backend that hands every request to the one beneath it; a layer over a backend (a launcher
// that drives the run, the progress sheet's rules) overrides only what it changes.
class ForwardingBackend : public Backend
{
public:
    explicit ForwardingBackend(Backend& inner) : m_inner(inner) {}
    ForwardingBackend(const ForwardingBackend&) = delete;
    ForwardingBackend& operator=(const ForwardingBackend&) = delete;

    void ShowErrorSheet(const ErrorSheetRequest& request, AnswerFunction answer) override
    {
        m_inner.ShowErrorSheet(request, std::move(answer));
    }
    void RequestDisc(const DiscDialogRequest& request, PathAnswerFunction answer) override
    {
        m_inner.RequestDisc(request, std::move(answer));
    }
    void ShowAgreementSheet(const AgreementSheetRequest& request, AnswerFunction answer) override
    {
        m_inner.ShowAgreementSheet(request, std::move(answer));
    }
    void ShowDestinationSheet(const DestinationSheetRequest& request, DestinationAnswerFunction answer) override
    {
        m_inner.ShowDestinationSheet(request, std::move(answer));
    }
    void ShowWebSheet(const WebSheetRequest& request, std::function<void()> closed) override
    {
        m_inner.ShowWebSheet(request, std::move(closed));
    }
    void ShowToggle() override { m_inner.ShowToggle(); }
    void WakeUp() override { m_inner.WakeUp(); }
    void NotifyUser(const std::string& title, const std::string& message) override
    {
        m_inner.NotifyUser(title, message);
    }
    void QuitRequested(bool accepted) override { m_inner.QuitRequested(accepted); }
    void DismissQuestions() override { m_inner.DismissQuestions(); }
    void ProgressSheetShow(const std::string& releaseNotesPath) override { m_inner.ProgressSheetShow(releaseNotesPath); }
    void ProgressSheetShowHidden(const std::string& releaseNotesPath) override
    {
        m_inner.ProgressSheetShowHidden(releaseNotesPath);
    }
    void ProgressSheetHide() override { m_inner.ProgressSheetHide(); }
    void ProgressSheetWaitForOK(std::function<void()> pressed) override
    {
        m_inner.ProgressSheetWaitForOK(std::move(pressed));
    }
    void ProgressSheetUpdateBar(const ProgressEvent& event) override { m_inner.ProgressSheetUpdateBar(event); }
    void ProgressSheetDisableStop() override { m_inner.ProgressSheetDisableStop(); }
    void ProgressSheetSetMessage(const MessageEvent& event) override { m_inner.ProgressSheetSetMessage(event); }

    Backend& Inner() const { return m_inner; }

private:
    Backend& m_inner;
};

// The backend every request goes to. Not owned; null puts back the process's own headless
// backend, which answers 1 to everything.
void SetBackend(Backend* backend);
Backend& GetBackend();

// What the layer calls above itself. The application's quit request (the menu's Quit, Ctrl+Q in
// any window) goes to `quit`, which applies the quit rule and reports it through
// Backend::QuitRequested; null: the quit is accepted at once.
struct UserInterfaceHooks
{
    void (*quit)(void* context) = nullptr;
    // The quit rule, which the menu's Quit item follows (shown disabled while it refuses); null:
    // quitting is allowed.
    bool (*canQuit)() = nullptr;
};
// Not owned; it must outlive every request. Null takes the stand-in back.
void SetUserInterfaceHooks(const UserInterfaceHooks* hooks);
// The user asked the application to quit. Main thread.
void RequestQuit();
// The quit rule as the hooks answer it. Main thread.
bool CanQuit();

// The blocking questions (the error sheet, the disc request, the OK of the progress sheet) are
// served one of each kind at a time, since each kind has one window: a worker waits, before its
// question reaches the backend, until the open one of its kind is answered; a question of the
// main thread turns the loop until then.
//
// Shows the error sheet and returns the answer (1 or 2). From a worker the request is posted to
// the main thread and the worker blocks until the user answers; on the main thread the main
// thread's loop keeps turning meanwhile, so posted work and transfers go on.
int32_t ShowErrorSheet(const ErrorSheetRequest& request);
// The last answer an error sheet of the run gave (1 or 2), 0 before the first. Any thread.
int32_t LastErrorSheetAnswer();
// Shows the disc dialog and returns the disc's path, or "" when the user cancelled; it blocks and
// waits like ShowErrorSheet. The dialog is not counted as a sheet.
std::string RequestDisc(const DiscDialogRequest& request);
// Shows the OK button of the progress sheet and returns once it was pressed, as ShowErrorSheet.
void ProgressSheetWaitForOK();

// Hand the event to the backend on the main thread and return at once, also on the main thread,
// so the backend never runs inside the caller. They travel the main thread's one queue: the events
// and other work posted from one thread reach the main thread in the order they were posted. A
// progress event that neither moves the bar nor brings a text is dropped, as it changes nothing.
void PostProgressEvent(ProgressEvent event);
void PostMessageEvent(MessageEvent event);

// Show the sheet, counted as open until its answer, and return at once; the flow goes on in the
// answer. Main thread.
void ShowAgreementSheet(const AgreementSheetRequest& request, AnswerFunction answer);
// Main thread; counted as an open sheet until it is closed.
void ShowWebSheet(const WebSheetRequest& request, std::function<void()> closed);
void ShowDestinationSheet(const DestinationSheetRequest& request, DestinationAnswerFunction answer);

// The open-sheet count: the error, agreement, destination and progress sheets count from their
// showing to their end. Main thread only; an end without its begin ends the process.
void BeginSheet();
void EndSheet();
int32_t GetOpenSheetCount();

} // namespace Velmoran::UI
