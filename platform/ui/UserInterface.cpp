#include "platform/ui/UserInterface.h"

#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Velmoran::UI
{

namespace
{

std::atomic<Backend*> s_backend{nullptr};

Backend& DefaultBackend()
{
    static HeadlessBackend backend;
    return backend;
}

// The answer of one request, handed from the main thread to the waiting caller.
struct PendingAnswer
{
    std::mutex lock;
    std::condition_variable ready;
    bool done = false;
    int32_t answer = 1;

    void Set(int32_t value)
    {
        std::lock_guard<std::mutex> guard(lock);
        answer = value;
        done = true;
        ready.notify_all();
    }
    bool IsDone()
    {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
};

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
    // Shared: a backend may keep its answer function after a caller has stopped waiting.
    auto pending = std::make_shared<PendingAnswer>();
    AnswerFunction answer = [pending](int32_t value) { pending->Set(value); };
    Platform::MainThreadQueue& queue = Platform::MainThreadQueue::Get();
    if (queue.IsMainThread())
    {
        GetBackend().ShowErrorSheet(request, answer);
        while (!pending->IsDone())
            queue.RunUntil([&] { return pending->IsDone(); }, 60000);
    }
    else
    {
        queue.Post([request, answer] { GetBackend().ShowErrorSheet(request, answer); });
        std::unique_lock<std::mutex> guard(pending->lock);
        pending->ready.wait(guard, [&] { return pending->done; });
    }
    std::lock_guard<std::mutex> guard(pending->lock);
    return pending->answer;
}

} // namespace Velmoran::UI
