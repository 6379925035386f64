/*
 * Stands in for a screen by writing requests into a shared list and answering them from queues
 * filled beforehand. A method records the call and picks its answer in one step under the lock,
 * then releases it before running a callback, which may come straight back into the backend.
 * Error, disc and OK answers are given inside the call, while agreement and destination answers go
 * through the main thread's queue. A dismissal flag overrides scripted answers until Reset clears
 * it.
 */
#include "platform/ui/HeadlessBackend.h"

#include "platform/MainThreadQueue.h"

#include <cstdio>

namespace Velmoran::UI
{

void HeadlessBackend::QueueAnswer(int32_t answer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers.push_back(answer);
}

std::vector<RecordedCall> HeadlessBackend::Calls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

// The flag is cleared in place, not replaced, so an agreement or destination answer still waiting
// in the main thread's queue sees the cleared value and gives the answer picked when it was asked.
void HeadlessBackend::Reset()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.clear();
    m_answers.clear();
    m_discScripts.clear();
    m_agreementAnswers.clear();
    m_destinationAnswers.clear();
    m_progressShowHook = nullptr;
    *m_dismissed = false;
}

void HeadlessBackend::QueueAgreementAnswer(int32_t answer)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_agreementAnswers.push_back(answer);
}

void HeadlessBackend::QueueDestinationAnswer(std::optional<std::string> path)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_destinationAnswers.push_back(std::move(path));
}

void HeadlessBackend::SetProgressShowHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_progressShowHook = std::move(hook);
}

void HeadlessBackend::QueueDiscScript(DiscScript script)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_discScripts.push_back(std::move(script));
}

// The caller must hold m_lock; it cannot be taken again here, as a std::mutex may not be locked
// twice by one thread. With only a 2 queued, three calls return 2, 1, 1.
int32_t HeadlessBackend::NextAnswer()
{
    if (m_answers.empty())
        return 1;
    int32_t answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

void HeadlessBackend::ShowErrorSheet(const ErrorSheetRequest& request, AnswerFunction answer)
{
    RecordedCall call{.function = "ShowErrorSheet",
                      .arguments = {request.title, request.button1, request.button2.value_or("")}};
    // Each message adds two entries after the three fixed ones, so one message gives five
    // arguments and two give seven.
    for (const SheetMessage& message : request.messages)
    {
        call.arguments.push_back(std::to_string(message.severity));
        call.arguments.push_back(message.text);
    }
    int32_t chosen;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(std::move(call));
        chosen = *m_dismissed ? request.dismissAnswer : NextAnswer();
    }
    // Outside the lock: the answer may start the next request.
    answer(chosen);
}

void HeadlessBackend::RequestDisc(const DiscDialogRequest& request, PathAnswerFunction answer)
{
    DiscScript script;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back({.function = "RequestDisc",
                           .arguments = {request.volumeName, request.requiredFile, request.displayName,
                                         request.text}});
        if (!m_discScripts.empty())
        {
            // Moved out so the script can run after the lock is released. It is used up even when
            // a dismissal then keeps it from running.
            script = std::move(m_discScripts.front());
            m_discScripts.pop_front();
        }
    }
    // Outside the lock: a script may take long (mounting) or read the record.
    if (*m_dismissed)
    {
        answer(std::string());
    }
    else if (script)
    {
        answer(script(request));
    }
    else
    {
        // Also reached when the queued script is itself an empty function.
        answer(request.findVolume ? request.findVolume() : std::string());
    }
}

void HeadlessBackend::ShowAgreementSheet(const AgreementSheetRequest& request, AnswerFunction answer)
{
    int32_t chosen = 1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back({.function = "ShowAgreementSheet",
                           .arguments = {request.pagePath, request.title, request.button1, request.button2}});
        if (!m_agreementAnswers.empty())
        {
            chosen = m_agreementAnswers.front();
            m_agreementAnswers.pop_front();
        }
    }
    // The lambda holds the flag by shared_ptr and not the backend, so it can run even after the
    // backend is gone. The flag is read at that point, so a dismissal made after this call still
    // turns a chosen 1 into 2.
    Platform::MainThreadQueue::Get().Post([answer, chosen, dismissed = m_dismissed]
                                          { answer(*dismissed ? 2 : chosen); });
}

void HeadlessBackend::ShowDestinationSheet(const DestinationSheetRequest& request,
                                           DestinationAnswerFunction answer)
{
    DestinationAnswer chosen{.path = request.defaultFolder, .appendFolder = request.appendFolder};
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back({.function = "ShowDestinationSheet",
                           .arguments = {request.defaultFolder, request.productName, request.appendFolder,
                                         std::to_string(request.installSize),
                                         std::to_string(int(request.canCreateShortcut)),
                                         std::to_string(request.folderRequirement)}});
        // An empty queue leaves the offered folder in place; a queued nullopt replaces it and so
        // means cancel.
        if (!m_destinationAnswers.empty())
        {
            chosen.path = m_destinationAnswers.front();
            m_destinationAnswers.pop_front();
        }
    }
    Platform::MainThreadQueue::Get().Post(
        [answer, chosen, dismissed = m_dismissed]
        { answer(*dismissed ? DestinationAnswer{.path = std::nullopt, .appendFolder = chosen.appendFolder} : chosen); });
}

void HeadlessBackend::ShowToggle()
{
    Record({.function = "ShowToggle", .arguments = {}});
}

void HeadlessBackend::NotifyUser(const std::string& title, const std::string& message)
{
    Record({.function = "NotifyUser", .arguments = {title, message}});
}

void HeadlessBackend::QuitRequested(bool accepted)
{
    Record({.function = "Quit", .arguments = {accepted ? "accepted" : "refused"}});
}

void HeadlessBackend::DismissQuestions()
{
    Record({.function = "DismissQuestions", .arguments = {}});
    *m_dismissed = true;
}

void HeadlessBackend::ProgressSheetShow(const std::string& releaseNotesPath)
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back({.function = "ProgressSheetShow", .arguments = {releaseNotesPath}});
        // Copied so that it runs without the lock and may itself read the record, queue answers or
        // replace the hook.
        hook = m_progressShowHook;
    }
    if (hook)
        hook();
}

void HeadlessBackend::ProgressSheetHide()
{
    Record({.function = "ProgressSheetHide", .arguments = {}});
}

void HeadlessBackend::ProgressSheetWaitForOK(std::function<void()> pressed)
{
    Record({.function = "ProgressSheetWaitForOK", .arguments = {}});
    // Runs before this returns, so a caller waiting on the main thread finds its answer already
    // set.
    pressed();
}

// Takes m_lock itself, so it must not be called with the lock held; methods that also read a queue
// push to m_calls directly.
void HeadlessBackend::Record(RecordedCall call)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back(std::move(call));
}

void HeadlessBackend::ProgressSheetUpdateBar(const ProgressEvent& event)
{
    // The two parts are independent: fraction 0.5 with text "Copy" and secondary 0 records "0.5",
    // then "Copy" with "0"; fraction -1 records the status alone.
    if (event.MovesBar())
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", double(event.fraction));
        Record({.function = "ProgressSheetUpdateBar", .arguments = {text}});
    }
    if (!event.text.empty())
    {
        char secondary[32];
        std::snprintf(secondary, sizeof secondary, "%.9g", double(event.secondary));
        Record({.function = "ProgressSheetStatus", .arguments = {event.text, secondary}});
    }
}

void HeadlessBackend::ProgressSheetDisableStop()
{
    Record({.function = "ProgressSheetDisableStop", .arguments = {}});
}

void HeadlessBackend::ProgressSheetSetMessage(const MessageEvent& event)
{
    Record({.function = "ProgressSheetSetMessage", .arguments = {event.message}});
}

} // namespace Velmoran::UI
