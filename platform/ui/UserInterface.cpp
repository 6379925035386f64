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

// Runs `show` (which hands the backend the request and the answer function) on the main thread and
// returns the answer. On the main thread itself the request is shown inline and the loop turns
// until the answer comes, so posted work and transfers go on; posting and waiting there would
// never end.
template <typename Answer, typename Show> Answer AskAndWait(Show show)
{
    // Shared: a backend may keep its answer function after a caller has stopped waiting.
    auto pending = std::make_shared<PendingAnswer<Answer>>();
    std::function<void(Answer)> answer = [pending](Answer value) { pending->Set(std::move(value)); };
    Platform::MainThreadQueue& queue = Platform::MainThreadQueue::Get();
    if (queue.IsMainThread())
    {
        show(answer);
        while (!pending->IsDone())
            queue.RunUntil([&] { return pending->IsDone(); }, 60000);
    }
    else
    {
        queue.Post([show, answer] { show(answer); });
        std::unique_lock<std::mutex> guard(pending->lock);
        pending->ready.wait(guard, [&] { return pending->done; });
    }
    std::lock_guard<std::mutex> guard(pending->lock);
    return pending->answer;
}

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

int32_t ShowErrorSheet(const ErrorSheetRequest& request)
{
    return AskAndWait<int32_t>(
        [request](const std::function<void(int32_t)>& answer)
        {
            BeginSheet();
            GetBackend().ShowErrorSheet(request,
                                        [answer](int32_t value)
                                        {
                                            EndSheet();
                                            answer(value);
                                        });
        });
}

void ProgressSheetWaitForOK()
{
    AskAndWait<int32_t>([](const std::function<void(int32_t)>& answer)
                        { GetBackend().ProgressSheetWaitForOK([answer] { answer(1); }); });
}

void PostProgressEvent(ProgressEvent event)
{
    Platform::MainThreadQueue::Get().Post([event = std::move(event)] { GetBackend().ProgressSheetUpdateBar(event); });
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
        [request](const std::function<void(std::string)>& answer)
        { GetBackend().RequestDisc(request, [answer](const std::string& path) { answer(path); }); });
}

} // namespace Velmoran::UI
