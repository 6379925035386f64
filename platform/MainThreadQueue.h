#pragma once
// The main thread's task queue and event loop. Work that must run on the main thread (the
// asynchronous HTTP transfers now, the user interface and the install thread's requests later) is
// posted here from any thread; the main thread turns the loop, either the user interface's own
// main loop or the headless loop below. Posting is safe from every thread; running the loop and
// registering sources happen on the main thread only.

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace Velmoran::Platform
{

// Something the loop waits on besides its tasks: descriptors and a deadline. Lives on the main
// thread; the loop calls it only between AddSource and RemoveSource.
class MainLoopSource
{
public:
    virtual ~MainLoopSource() = default;
    // Appends up to `room` entries to `fds` and returns how many; lowers `timeoutMs` (-1: none) to
    // the source's next deadline.
    virtual size_t Prepare(pollfd* fds, size_t room, int& timeoutMs) = 0;
    // Called after each wait with the entries this source added, their revents filled (also when
    // none is ready, so a deadline can be served).
    virtual void Dispatch(const pollfd* fds, size_t count) = 0;
};

class MainThreadQueue
{
public:
    // The process's queue. Its main thread is the process's initial thread until
    // BindToCurrentThread names another one.
    static MainThreadQueue& Get();

    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    bool IsMainThread() const;
    // Makes the calling thread the main thread (a loop driven by a test thread, say).
    void BindToCurrentThread();

    // Queues the task for the main thread and returns at once, also on the main thread.
    void Post(std::function<void()> task);
    // Queues the task as Post does, for updates that follow each other fast and only show a state
    // (a progress bar's): while they keep coming the main thread takes them in turns that end at
    // most k_unhurriedMs later, instead of being woken for each one. They run in the posting order
    // with every other task; a task posted with Post after them still wakes the thread at once.
    void PostUnhurried(std::function<void()> task);
    static constexpr int k_unhurriedMs = 16;
    // Runs the task on the main thread: inline when called there, else posted and, with `wait`,
    // the caller blocks until the task has run.
    void Perform(std::function<void()> task, bool wait);

    // Main thread only. A source is never owned by the queue.
    void AddSource(MainLoopSource* source);
    void RemoveSource(MainLoopSource* source);

    // Main thread only: waits at most `timeoutMs` (-1: until something happens) for a task or a
    // source, then runs the tasks queued so far and dispatches the sources. A task may turn the
    // loop again inside its run (a modal question does): the nested turns go on with the tasks
    // that follow it, so tasks always run in the order they were posted.
    void RunOnce(int timeoutMs);
    // Main thread only: turns the loop until `done` answers true (checked after every turn) or
    // `timeoutMs` milliseconds have passed; returns whether `done` was reached.
    bool RunUntil(const std::function<bool()>& done, uint32_t timeoutMs);
    // Main thread only: turns the loop until Quit is called (from any thread).
    void Run();
    void Quit();

    // One turn taken apart for a loop of another library (the toolkit's): PrepareTurn gives what to
    // wait on (the wake-up and every source's entries) and for how long; the loop waits, fills the
    // entries' revents and hands the turn to DispatchTurn. Main thread only.
    struct Turn
    {
        std::vector<pollfd> fds;
        int timeoutMs = -1;
        std::vector<MainLoopSource*> sources;
        std::vector<std::pair<size_t, size_t>> spans; // each source's first entry and count
    };
    // `timeoutMs` (-1: none) is lowered to the sources' deadlines, to 0 while tasks wait, and to
    // what is left of the innermost RunOnce that turns a foreign loop.
    Turn PrepareTurn(int timeoutMs);
    // True when a task waits or the queue's wake-up or one of the turn's entries is ready.
    bool HasWork(const Turn& turn);
    void DispatchTurn(const Turn& turn);

    // Makes RunOnce (and RunUntil and Run with it) turn another library's loop, which must drive
    // PrepareTurn and DispatchTurn (for instance from a source of its own): `iterate` waits once
    // and dispatches what is ready. Null puts back the queue's own poll. Main thread only, while
    // the loop does not turn.
    void SetForeignLoop(std::function<void()> iterate);

    // Starts a detached thread running `body` (a thread started "with a selector").
    static bool StartThread(std::function<void()> body);

private:
    MainThreadQueue();
    ~MainThreadQueue();
    struct State;
    State* m_state;
};

} // namespace Velmoran::Platform
