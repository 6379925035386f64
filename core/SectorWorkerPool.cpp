/*
 * Worker threads take one job at a time through a single slot, and a pool lends idle workers out
 * and takes them back. Post fills the slot and signals the start event; Run takes the job, empties
 * the slot and signals the done event that WaitDone waits on. A start signal with an empty slot
 * ends the thread. A worker without a thread runs the job inside Post, so its holder keeps the
 * same order of calls.
 */
#include "core/SectorWorkerPool.h"

#include "core/System.h"

#include <algorithm>

namespace Velmoran
{

PoolWorker::PoolWorker()
{
    // The worker has both events or neither; without them no thread is started and Post runs the
    // jobs itself.
    m_eventsMade = Event::Create(&m_start) != nullptr;
    if (m_eventsMade && !Event::Create(&m_done))
    {
        Event::Destroy(&m_start);
        m_eventsMade = false;
    }
    if (m_eventsMade && !Thread::Create(&PoolWorker::Run, this, &m_thread, "", k_stackSize))
    {
        m_thread = nullptr;
    }
}

PoolWorker::~PoolWorker()
{
    Stop();
}

uint32_t PoolWorker::Run(void* argument)
{
    PoolWorker* worker = static_cast<PoolWorker*>(argument);
    for (;;)
    {
        Event::Wait(&worker->m_start);
        PoolJob job = worker->m_job.load(std::memory_order_acquire);
        if (!job)
        {
            return 0;
        }
        job(worker->m_argument.load(std::memory_order_relaxed));
        worker->m_argument.store(0, std::memory_order_relaxed);
        // The slot is emptied before the done signal, so a holder coming back from WaitDone can
        // post again without being refused.
        worker->m_job.store(nullptr, std::memory_order_release);
        Event::Signal(&worker->m_done);
    }
}

bool PoolWorker::Post(PoolJob job, uintptr_t argument)
{
    if (m_job.load(std::memory_order_acquire))
    {
        return false;
    }
    if (!m_thread)
    {
        // No thread to hand it to: the job runs here, and WaitDone has nothing to wait for.
        job(argument);
        m_ranInline = true;
        return true;
    }
    m_argument.store(argument, std::memory_order_relaxed);
    // This release store pairs with the acquire load in Run, which makes the argument stored just
    // before it visible there.
    m_job.store(job, std::memory_order_release);
    Event::Signal(&m_start);
    return true;
}

void PoolWorker::WaitDone()
{
    if (m_ranInline)
    {
        m_ranInline = false;
        return;
    }
    Event::Wait(&m_done);
}

void PoolWorker::AskToStop()
{
    if (m_thread)
    {
        m_job.store(nullptr, std::memory_order_release);
        Event::Signal(&m_start);
    }
}

void PoolWorker::Stop()
{
    if (m_thread)
    {
        // Destroy may have asked already; the events are destroyed only after the join, so a
        // second signal still finds its event.
        AskToStop();
        Thread::Join(m_thread);
        Thread::Release(m_thread);
        m_thread = nullptr;
    }
    if (m_eventsMade)
    {
        Event::Destroy(&m_done);
        Event::Destroy(&m_start);
        m_eventsMade = false;
    }
}

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool()
{
    Destroy();
}

WorkerPool* WorkerPool::GetShared()
{
    static OnceState s_once;
    static WorkerPool* s_pool = nullptr;
    CallOnce(
        s_once, [](void*) { s_pool = new WorkerPool; }, nullptr);
    return s_pool;
}

void WorkerPool::Acquire(uint32_t count, PoolWorker** workers)
{
    ScopedLock lock(m_mutex);
    uint32_t taken = 0;
    for (; taken < count && !m_free.empty(); ++taken)
    {
        workers[taken] = m_free.back();
        m_free.pop_back();
    }
    for (; taken < count; ++taken)
    {
        workers[taken] = new PoolWorker;
    }
}

void WorkerPool::Release(uint32_t count, PoolWorker* const* workers)
{
    ScopedLock lock(m_mutex);
    // The workers must have finished their jobs, since the next holder's Post is refused while the
    // slot is full.
    m_free.insert(m_free.end(), workers, workers + count);
}

void WorkerPool::Destroy()
{
    ScopedLock lock(m_mutex);
    // Joined one after another, each worker's end would wait for the one before it.
    for (PoolWorker* worker : m_free)
    {
        worker->AskToStop();
    }
    for (PoolWorker* worker : m_free)
    {
        delete worker;
    }
    m_free.clear();
}

uint32_t WorkerPool::GetHelperCount(uint32_t sectorCount)
{
    if (sectorCount <= 7)
    {
        return 0;
    }
    // With 16 CPUs, 100 sectors give min(25, 16, 8) = 8 shares and so 7 helpers, while 8 sectors
    // give 2 shares and 1 helper.
    uint32_t jobs = std::min({sectorCount / 4, System::GetCPUCount(), 8u});
    return jobs > 0 ? jobs - 1 : 0;
}

size_t WorkerPool::IdleCount()
{
    ScopedLock lock(m_mutex);
    return m_free.size();
}

} // namespace Velmoran
