#pragma once
// The backend without a screen: every request is recorded as a call with its texts, and answered
// from a script of answers queued beforehand for that kind of request, or with the default once
// the script is used up (button 1, the offered folder). The error sheet and the disc dialog answer
// at once; the agreement and destination sheets answer from a later turn of the main loop, as a
// user would. Tests install one to see what the program showed and to choose the user's answers;
// hidden runs use the process's default instance.
//
// Threading: requests arrive on the main thread; scripting and reading the record are safe from
// any thread (one lock).

#include "platform/ui/UserInterface.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Velmoran::UI
{

// One request as it reached the backend: the function's name and its texts in a fixed order,
// given with each function below.
struct RecordedCall
{
    std::string function;
    std::vector<std::string> arguments;

    bool operator==(const RecordedCall&) const = default;
};

class HeadlessBackend final : public Backend
{
public:
    HeadlessBackend() = default;
    HeadlessBackend(const HeadlessBackend&) = delete;
    HeadlessBackend& operator=(const HeadlessBackend&) = delete;

    // The answer of the next request that takes one; queued answers are used in order.
    void QueueAnswer(int32_t answer);

    // What the next disc request does, used in order: the script runs on the main thread and its
    // result is the answer ("" cancels). It may mount the disc and then look with the request's
    // `findVolume`. Once the script is used up, a request looks once and answers what it found.
    using DiscScript = std::function<std::string(const DiscDialogRequest& request)>;
    void QueueDiscScript(DiscScript script);

    // The agreement sheet's next answer (1 agrees).
    void QueueAgreementAnswer(int32_t answer);
    // The destination sheet's next answer: the folder chosen, none to cancel.
    void QueueDestinationAnswer(std::optional<std::string> path);
    // Runs on the main thread inside every ProgressSheetShow, after it was recorded: the user
    // acting on the sheet (pressing Stop, say). Null: nothing.
    void SetProgressShowHook(std::function<void()> hook);

    // Every call so far, oldest first.
    std::vector<RecordedCall> Calls() const;
    // Forgets the calls and the answers not yet used, and a dismissal.
    void Reset();

    // Recorded as "ShowErrorSheet" with the title, button 1, button 2 ("" when none), then the
    // severity (decimal) and the text of each message.
    void ShowErrorSheet(const ErrorSheetRequest& request, AnswerFunction answer) override;
    // Recorded as "RequestDisc" with the volume name, the required file, the display name and the
    // prompt.
    void RequestDisc(const DiscDialogRequest& request, PathAnswerFunction answer) override;
    // Recorded as "ShowAgreementSheet" with the page, the title and the two buttons.
    void ShowAgreementSheet(const AgreementSheetRequest& request, AnswerFunction answer) override;
    // Recorded as "ShowDestinationSheet" with the default folder, the product, the folder to
    // append, the size and the shortcut flag (decimal) and the folder requirement.
    void ShowDestinationSheet(const DestinationSheetRequest& request, DestinationAnswerFunction answer) override;
    // Recorded as "ShowToggle" without arguments.
    void ShowToggle() override;
    // Recorded as "NotifyUser" with the title and the message.
    void NotifyUser(const std::string& title, const std::string& message) override;
    // Recorded as "Quit" with "accepted" or "refused".
    void QuitRequested(bool accepted) override;
    // Recorded as "DismissQuestions" without arguments. From then on the script is passed over:
    // each request takes its dismissing answer, also an agreement or destination answer still on
    // its way to a later turn.
    void DismissQuestions() override;
    // Recorded as "ProgressSheetShow" with the page, "ProgressSheetHide" and
    // "ProgressSheetWaitForOK" without arguments; OK is pressed at once.
    void ProgressSheetShow(const std::string& releaseNotesPath) override;
    void ProgressSheetHide() override;
    void ProgressSheetWaitForOK(std::function<void()> pressed) override;
    // Recorded as "ProgressSheetUpdateBar" with the fraction ("%.9g", which reads back as the same
    // float) when the event moves the bar, then as "ProgressSheetStatus" with the text and the
    // secondary value ("%.9g") when it has a text.
    void ProgressSheetUpdateBar(const ProgressEvent& event) override;
    // Recorded as "ProgressSheetDisableStop" without arguments.
    void ProgressSheetDisableStop() override;
    // Recorded as "ProgressSheetSetMessage" with the message.
    void ProgressSheetSetMessage(const MessageEvent& event) override;

private:
    int32_t NextAnswer();
    void Record(RecordedCall call);

    mutable std::mutex m_lock;
    std::vector<RecordedCall> m_calls;
    std::deque<int32_t> m_answers;
    std::deque<DiscScript> m_discScripts;
    std::deque<int32_t> m_agreementAnswers;
    std::deque<std::optional<std::string>> m_destinationAnswers;
    std::function<void()> m_progressShowHook;
    // Shared with the answers posted to a later turn, which look at it when they run.
    std::shared_ptr<std::atomic<bool>> m_dismissed = std::make_shared<std::atomic<bool>>(false);
};

} // namespace Velmoran::UI
