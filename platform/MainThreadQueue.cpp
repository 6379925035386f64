#include "platform/MainThreadQueue.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Velmoran::Platform
{

namespace
{
pid_t CurrentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}
} // namespace

struct MainThreadQueue::State
{
    std::atomic<pid_t> mainThread{getpid()};
    int wakeFd = -1;
    std::mutex lock;
    std::deque<std::function<void()>> tasks;
    std::atomic<bool> quit{false};
    std::vector<MainLoopSource*> sources;
    std::vector<pollfd> fds;

    void Wake()
    {
        uint64_t one = 1;
        // A full counter already means a wake-up is pending, so a failed write loses nothing.
        [[maybe_unused]] ssize_t written = write(wakeFd, &one, sizeof one);
    }
};

MainThreadQueue& MainThreadQueue::Get()
{
    // Never destroyed: detached threads may still post while the process exits.
    static MainThreadQueue* s_queue = new MainThreadQueue;
    return *s_queue;
}

MainThreadQueue::MainThreadQueue() : m_state(new State)
{
    m_state->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MainThreadQueue::~MainThreadQueue()
{
    if (m_state->wakeFd >= 0)
        close(m_state->wakeFd);
    delete m_state;
}

bool MainThreadQueue::IsMainThread() const
{
    return CurrentThreadId() == m_state->mainThread.load();
}

void MainThreadQueue::BindToCurrentThread()
{
    m_state->mainThread = CurrentThreadId();
}

void MainThreadQueue::Post(std::function<void()> task)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        first = m_state->tasks.empty();
        m_state->tasks.push_back(std::move(task));
    }
    // A turn of the loop takes every task queued once it has read its wake-up, so a burst of posts
    // (the progress of a whole install) needs only the wake-up of its first task.
    if (first)
        m_state->Wake();
}

void MainThreadQueue::Perform(std::function<void()> task, bool wait)
{
    if (IsMainThread())
    {
        task();
        return;
    }
    if (!wait)
    {
        Post(std::move(task));
        return;
    }
    struct Done
    {
        std::mutex lock;
        std::condition_variable signal;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    Post(
        [task = std::move(task), done]
        {
            task();
            std::lock_guard<std::mutex> guard(done->lock);
            done->done = true;
            done->signal.notify_all();
        });
    std::unique_lock<std::mutex> guard(done->lock);
    done->signal.wait(guard, [&] { return done->done; });
}

void MainThreadQueue::AddSource(MainLoopSource* source)
{
    if (std::find(m_state->sources.begin(), m_state->sources.end(), source) == m_state->sources.end())
        m_state->sources.push_back(source);
}

void MainThreadQueue::RemoveSource(MainLoopSource* source)
{
    std::erase(m_state->sources, source);
}

void MainThreadQueue::RunOnce(int timeoutMs)
{
    State& state = *m_state;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.tasks.empty())
            timeoutMs = 0;
    }

    // Each source's entries are kept apart so that it is handed back exactly what it asked for.
    constexpr size_t k_roomPerSource = 256;
    const std::vector<MainLoopSource*> sources = state.sources;
    state.fds.resize(1 + sources.size() * k_roomPerSource);
    state.fds[0] = {state.wakeFd, POLLIN, 0};
    std::vector<std::pair<size_t, size_t>> spans;
    size_t used = 1;
    for (MainLoopSource* source : sources)
    {
        size_t count = source->Prepare(state.fds.data() + used, k_roomPerSource, timeoutMs);
        count = std::min(count, k_roomPerSource);
        spans.emplace_back(used, count);
        used += count;
    }

    int ready = poll(state.fds.data(), used, timeoutMs);
    if (ready < 0 && errno != EINTR)
        ready = 0;
    if (state.fds[0].revents & POLLIN)
    {
        uint64_t count;
        [[maybe_unused]] ssize_t got = read(state.wakeFd, &count, sizeof count);
    }

    // Only what was queued before this turn runs, so a task that posts itself again cannot keep
    // the loop from its sources.
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        tasks.swap(state.tasks);
    }
    for (auto& task : tasks)
        task();

    for (size_t i = 0; i < sources.size(); ++i)
    {
        // A task or an earlier source may have removed it meanwhile.
        if (std::find(state.sources.begin(), state.sources.end(), sources[i]) == state.sources.end())
            continue;
        if (ready <= 0)
            for (size_t j = 0; j < spans[i].second; ++j)
                state.fds[spans[i].first + j].revents = 0;
        sources[i]->Dispatch(state.fds.data() + spans[i].first, spans[i].second);
    }
}

bool MainThreadQueue::RunUntil(const std::function<bool()>& done, uint32_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return done();
        // Short turns: `done` may be changed by another thread without a wake-up.
        RunOnce(static_cast<int>(std::min<long long>(left, 10)));
    }
    return true;
}

void MainThreadQueue::Run()
{
    while (!m_state->quit.exchange(false))
        RunOnce(-1);
}

void MainThreadQueue::Quit()
{
    m_state->quit = true;
    m_state->Wake();
}

bool MainThreadQueue::StartThread(std::function<void()> body)
{
    try
    {
        std::thread(std::move(body)).detach();
        return true;
    }
    catch (const std::system_error&)
    {
        return false;
    }
}

} // namespace Velmoran::Platform
