#include "platform/MainThreadQueue.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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
    struct Task
    {
        std::function<void()> run;
        bool unhurried = false;
    };
    std::mutex lock;
    std::deque<Task> tasks; // under `lock`
    // Under `lock`: the turn the main thread waits in ends by k_unhurriedMs, so an unhurried task
    // needs no wake-up; and one such task was queued with none sent.
    bool unhurriedTurn = false;
    bool unwoken = false;
    std::atomic<bool> quit{false};
    std::vector<MainLoopSource*> sources;
    // Main thread only.
    using Clock = std::chrono::steady_clock;
    std::function<void()> foreignIterate;
    std::vector<Clock::time_point> turnDeadlines; // of the RunOnce calls turning the foreign loop
    uint64_t dispatchedTurns = 0;
    bool ranUnhurried = false; // since the last turn began: unhurried tasks are coming

    void Queue(std::function<void()> task, bool unhurried)
    {
        bool wake = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            // A turn of the loop takes every task queued once it has read its wake-up, so a
            // burst of posts (the progress of a whole install) needs only the wake-up of its
            // first task.
            const bool first = tasks.empty();
            tasks.push_back({std::move(task), unhurried});
            if (unhurried && unhurriedTurn)
            {
                unwoken = true;
            }
            else
            {
                wake = first || unwoken;
                unwoken = false;
            }
        }
        if (wake)
            Wake();
    }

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
    m_state->Queue(std::move(task), false);
}

void MainThreadQueue::PostUnhurried(std::function<void()> task)
{
    m_state->Queue(std::move(task), true);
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

MainThreadQueue::Turn MainThreadQueue::PrepareTurn(int timeoutMs)
{
    State& state = *m_state;
    if (!state.turnDeadlines.empty())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.turnDeadlines.back() -
                                                                                State::Clock::now())
                              .count();
        const int bound = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        if (state.turnDeadlines.back() != State::Clock::time_point::max() &&
            (timeoutMs < 0 || bound < timeoutMs))
            timeoutMs = bound;
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.tasks.empty())
            timeoutMs = 0;
        // While unhurried tasks keep coming, the wait is bounded instead of being cut by a
        // wake-up for each of them.
        state.unhurriedTurn = state.ranUnhurried;
        if (state.unhurriedTurn && (timeoutMs < 0 || timeoutMs > k_unhurriedMs))
            timeoutMs = k_unhurriedMs;
    }

    // Each source's entries are kept apart so that it is handed back exactly what it asked for.
    constexpr size_t k_roomPerSource = 256;
    Turn turn;
    turn.sources = state.sources;
    turn.fds.resize(1 + turn.sources.size() * k_roomPerSource);
    turn.fds[0] = {state.wakeFd, POLLIN, 0};
    size_t used = 1;
    for (MainLoopSource* source : turn.sources)
    {
        size_t count = source->Prepare(turn.fds.data() + used, k_roomPerSource, timeoutMs);
        count = std::min(count, k_roomPerSource);
        turn.spans.emplace_back(used, count);
        used += count;
    }
    turn.fds.resize(used);
    turn.timeoutMs = timeoutMs;
    return turn;
}

bool MainThreadQueue::HasWork(const Turn& turn)
{
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (!m_state->tasks.empty())
            return true;
    }
    return std::any_of(turn.fds.begin(), turn.fds.end(),
                       [](const pollfd& entry) { return entry.revents != 0; });
}

void MainThreadQueue::DispatchTurn(const Turn& turn)
{
    State& state = *m_state;
    ++state.dispatchedTurns;
    uint64_t wakeUps;
    // Non-blocking: nothing to read is the normal case.
    [[maybe_unused]] ssize_t got = read(state.wakeFd, &wakeUps, sizeof wakeUps);

    // Only what was queued before this turn runs, so a task that posts itself again cannot keep
    // the loop from its sources. The tasks are taken one at a time: a task that turns the loop
    // inside its run lets the nested turns take the ones after it, in their order.
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        count = state.tasks.size();
        // The bounded wait is over: a task queued from now on wakes the thread, or is seen by
        // the next turn's PrepareTurn.
        state.unhurriedTurn = false;
        state.unwoken = false;
    }
    state.ranUnhurried = false;
    for (size_t i = 0; i < count; ++i)
    {
        State::Task task;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            if (state.tasks.empty())
                break;
            task = std::move(state.tasks.front());
            state.tasks.pop_front();
        }
        state.ranUnhurried = state.ranUnhurried || task.unhurried;
        task.run();
    }

    for (size_t i = 0; i < turn.sources.size(); ++i)
    {
        // A task or an earlier source may have removed it meanwhile.
        if (std::find(state.sources.begin(), state.sources.end(), turn.sources[i]) == state.sources.end())
            continue;
        turn.sources[i]->Dispatch(turn.fds.data() + turn.spans[i].first, turn.spans[i].second);
    }
}

void MainThreadQueue::SetForeignLoop(std::function<void()> iterate)
{
    m_state->foreignIterate = std::move(iterate);
}

void MainThreadQueue::RunOnce(int timeoutMs)
{
    State& state = *m_state;
    if (state.foreignIterate)
    {
        // The foreign loop serves other sources too: it turns until it has dispatched one turn
        // of this queue, which its source makes ready at the latest when the time-out is over.
        state.turnDeadlines.push_back(timeoutMs < 0
                                          ? State::Clock::time_point::max()
                                          : State::Clock::now() + std::chrono::milliseconds(timeoutMs));
        const uint64_t before = state.dispatchedTurns;
        const std::function<void()> iterate = state.foreignIterate;
        while (state.dispatchedTurns == before)
            iterate();
        state.turnDeadlines.pop_back();
        return;
    }
    Turn turn = PrepareTurn(timeoutMs);
    const int ready = poll(turn.fds.data(), turn.fds.size(), turn.timeoutMs);
    if (ready <= 0)
        for (pollfd& entry : turn.fds)
            entry.revents = 0;
    DispatchTurn(turn);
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
