// The process-wide pool of worker threads that spreads the work of one large read or write over
// the CPUs without starting threads per request. A user takes idle workers, posts each one job,
// does a share of the work itself, waits for every worker's done signal and gives the workers
// back. Workers are made on demand, kept for reuse and stopped only when the pool is destroyed.
//
// Threading: Acquire and Release may be called from any thread (the free list is under the
// pool's mutex, which is never held while a job runs). A worker belongs to one holder between
// Acquire and Release; only the holder posts to it and waits for it.
#pragma once

#include "core/Event.h"
#include "core/Lock.h"
#include "core/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmoran
{

using PoolJob = void (*)(uintptr_t argument);

class PoolWorker
{
public:
    // A job touches a few dozen KiB of stack; a pool holds a few dozen workers.
    static constexpr size_t k_stackSize = Thread::k_shallowStackSize;

    // Creates the two events and starts the thread, which waits for its first job. When the
    // thread cannot be started the worker runs its jobs on the posting thread instead.
    PoolWorker();
    // Stops the thread (see Stop).
    ~PoolWorker();
    PoolWorker(const PoolWorker&) = delete;
    PoolWorker& operator=(const PoolWorker&) = delete;

    // Hands the worker a job; false, leaving the job in place, when it already holds one.
    bool Post(PoolJob job, uintptr_t argument);
    // Waits until the posted job has returned.
    void WaitDone();
    // Signalled each time a job has finished; WaitDone waits on it.
    REvent* DoneEvent() { return &m_done; }

    // Wakes the thread with no job so that it ends, joins it and destroys the events.
    void Stop();
    // Only the first half of Stop: wakes the thread with no job, so that several workers can end
    // at once before each is joined.
    void AskToStop();

    bool HasThread() const { return m_thread != nullptr; }

private:
    static uint32_t Run(void* worker);

    ThreadRecord* m_thread = nullptr;
    REvent m_start{};
    REvent m_done{};
    bool m_eventsMade = false;
    bool m_ranInline = false;
    std::atomic<PoolJob> m_job{nullptr};
    std::atomic<uintptr_t> m_argument{0};
};

class WorkerPool
{
public:
    WorkerPool();
    // Destroy.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The pool shared by the whole process, made on first use. The archive library destroys it
    // when it shuts down.
    static WorkerPool* GetShared();

    // Fills workers[0 .. count - 1]: the workers given back last come first, new ones make up the
    // rest. Nothing happens for count 0.
    void Acquire(uint32_t count, PoolWorker** workers);
    // Puts the workers back on the free list in the order given.
    void Release(uint32_t count, PoolWorker* const* workers);
    // Stops and frees every idle worker, all asked to end before the first is joined. Workers still
    // held are not touched.
    void Destroy();

    // How many workers a request of sectorCount sectors uses beside the calling thread: none up to
    // 7 sectors, else one less than min(sectors / 4, CPUs, 8).
    static uint32_t GetHelperCount(uint32_t sectorCount);

    size_t IdleCount();

private:
    RecursiveMutex m_mutex;
    std::vector<PoolWorker*> m_free;
};

} // namespace Velmoran
