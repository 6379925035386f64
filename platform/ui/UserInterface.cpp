#include "platform/ui/UserInterface.h"

#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace Velmoran::UI
{

namespace
{

std::atomic<Backend*> s_backend{nullptr};
// Read and written on the main thread only; atomic so a test thread may look at it.
std::atomic<int32_t> s_quitDisabled{0};
std::atomic<int32_t> s_lastErrorAnswer{0};

Backend& DefaultBackend()
{
    static HeadlessBackend s_backendStandIn;
    return s_backendStandIn;
}

// The answer of one request, handed from the main thread to the waiting caller.
template <typename Answer> struct PendingAnswer
{
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    Answer answer{};

    void Set(Answer value)
    {
        std::lock_guard<std::mutex> guard(lock);
        answer = std::move(value);
        done = true;
        ready.notify_all();
    }
    bool IsDone()
    {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
};

// One kind of question: whether one is open (from its posting until its answer).
struct QuestionKind
{
    std::mutex lock;
    std::condition_variable answered;
    bool open = false;

    bool IsOpen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return open;
    }
    void Close()
    {
        std::lock_guard<std::mutex> guard(lock);
        open = false;
        answered.notify_all();
    }
};

QuestionKind s_errorSheets;
QuestionKind s_discRequests;
QuestionKind s_okWaits;

constexpr uint32_t k_turnSliceMs = 60000;

// Runs `show` (which hands the backend the request and the answer function) on the main thread and
// returns the answer, once no other question of its kind is open. On the main thread itself the
// loop turns until the open one is answered, then the request is shown inline and the loop turns
// until its answer comes, so posted work and transfers go on; posting and waiting there would
// never end.
template <typename Answer, typename Show>
Answer AskAndWait(QuestionKind& kind, Show show)
{
    // Shared: a backend may keep its answer function after a caller has stopped waiting.
    auto pending = std::make_shared<PendingAnswer<Answer>>();
    std::function<void(Answer)> answer = [pending, &kind](Answer value)
    {
        kind.Close();
        pending->Set(std::move(value));
    };
    Platform::MainThreadQueue& queue = Platform::MainThreadQueue::Get();
    if (queue.IsMainThread())
    {
        // A worker marks its question open from its own thread before posting it, so the look and
        // the mark are one step under the lock: apart, a worker could mark between them and two
        // questions of one kind would be shown at once.
        for (;;)
        {
            {
                std::lock_guard<std::mutex> guard(kind.lock);
                if (!kind.open)
                {
                    kind.open = true;
                    break;
                }
            }
            queue.RunUntil([&] { return !kind.IsOpen(); }, k_turnSliceMs);
        }
        show(answer);
        while (!pending->IsDone())
            queue.RunUntil([&] { return pending->IsDone(); }, k_turnSliceMs);
    }
    else
    {
        {
            std::unique_lock<std::mutex> guard(kind.lock);
            kind.answered.wait(guard, [&] { return !kind.open; });
            kind.open = true;
        }
        queue.Post([show, answer] { show(answer); });
        std::unique_lock<std::mutex> guard(pending->lock);
        pending->ready.wait(guard, [&] { return pending->done; });
    }
    std::lock_guard<std::mutex> guard(pending->lock);
    return pending->answer;
}

std::atomic<const UserInterfaceHooks*> s_hooks{nullptr};

} // namespace

void SetBackend(Backend* backend)
{
    s_backend = backend;
}

Backend& GetBackend()
{
    Backend* backend = s_backend;
    return backend != nullptr ? *backend : DefaultBackend();
}

void SetUserInterfaceHooks(const UserInterfaceHooks* hooks)
{
    s_hooks = hooks;
}

void RequestQuit()
{
    const UserInterfaceHooks* hooks = s_hooks;
    if (hooks != nullptr && hooks->quit != nullptr)
    {
        hooks->quit(nullptr);
        return;
    }
    GetBackend().QuitRequested(true);
    Platform::MainThreadQueue::Get().Quit();
}

bool CanQuit()
{
    const UserInterfaceHooks* hooks = s_hooks;
    return hooks == nullptr || hooks->canQuit == nullptr || hooks->canQuit();
}

int32_t ShowErrorSheet(const ErrorSheetRequest& request)
{
    return AskAndWait<int32_t>(
        s_errorSheets,
        [request](const std::function<void(int32_t)>& answer)
        {
            BeginSheet();
            GetBackend().ShowErrorSheet(request,
                                        [answer](int32_t value)
                                        {
                                            EndSheet();
                                            s_lastErrorAnswer = value;
                                            answer(value);
                                        });
        });
}

int32_t LastErrorSheetAnswer()
{
    return s_lastErrorAnswer;
}

void ProgressSheetWaitForOK()
{
    AskAndWait<int32_t>(s_okWaits, [](const std::function<void(int32_t)>& answer)
                        { GetBackend().ProgressSheetWaitForOK([answer] { answer(1); }); });
}

void PostProgressEvent(ProgressEvent event)
{
    if (!event.MovesBar() && event.text.empty())
        return;
    Platform::MainThreadQueue::Get().PostUnhurried([event = std::move(event)]
                                                   { GetBackend().ProgressSheetUpdateBar(event); });
}

void PostMessageEvent(MessageEvent event)
{
    Platform::MainThreadQueue::Get().Post([event = std::move(event)] { GetBackend().ProgressSheetSetMessage(event); });
}

void ShowAgreementSheet(const AgreementSheetRequest& request, AnswerFunction answer)
{
    BeginSheet();
    GetBackend().ShowAgreementSheet(request,
                                    [answer](int32_t value)
                                    {
                                        EndSheet();
                                        answer(value);
                                    });
}

void ShowWebSheet(const WebSheetRequest& request, std::function<void()> closed)
{
    BeginSheet();
    GetBackend().ShowWebSheet(request,
                              [closed]
                              {
                                  EndSheet();
                                  if (closed)
                                      closed();
                              });
}

void ShowDestinationSheet(const DestinationSheetRequest& request, DestinationAnswerFunction answer)
{
    BeginSheet();
    GetBackend().ShowDestinationSheet(request,
                                      [answer](const DestinationAnswer& value)
                                      {
                                          EndSheet();
                                          answer(value);
                                      });
}

void BeginSheet()
{
    ++s_quitDisabled;
}

void EndSheet()
{
    if (--s_quitDisabled < 0)
    {
        // Below every library that has the assertion facility; the same text and the same end.
        std::fprintf(stderr, "Assertion failed: s_quitDisabled >= 0\n");
        std::abort();
    }
}

int32_t GetOpenSheetCount()
{
    return s_quitDisabled;
}

std::string RequestDisc(const DiscDialogRequest& request)
{
    return AskAndWait<std::string>(
        s_discRequests, [request](const std::function<void(std::string)>& answer)
        { GetBackend().RequestDisc(request, [answer](const std::string& path) { answer(path); }); });
}

} // namespace Velmoran::UI
