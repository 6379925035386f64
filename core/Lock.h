// Run-once and recursive mutexes: the locking primitives every core facility uses.
// Every mutex of the core is recursive, so code that already holds a lock may call back into
// code that takes it again. All functions here are safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace Velmoran
{

// State of one run-once call site; zero-initialised (and constant-initialised) so it can be a
// static that is usable before any constructor runs.
struct OnceState
{
    std::atomic<uint32_t> m_done{0};
    std::atomic<uint32_t> m_claim{0};
};

// The first caller to claim the state runs function(argument) and then marks it done; callers
// that find it claimed but not yet done sleep 1 ms at a time until it is.
void CallOnce(OnceState& state, void (*function)(void*), void* argument);

// Initialises a POSIX mutex with the process-wide recursive attribute. Returns false when the
// system refuses the mutex.
bool InitRecursiveMutex(pthread_mutex_t* mutex);

// A recursive mutex owned by one object. Not copyable or movable: threads may be waiting on it.
class RecursiveMutex
{
public:
    RecursiveMutex();
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void Lock() { pthread_mutex_lock(&m_mutex); }
    void Unlock() { pthread_mutex_unlock(&m_mutex); }
    bool TryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    pthread_mutex_t* Native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

// Holds a POSIX mutex (or a RecursiveMutex) for the lifetime of a scope.
class ScopedLock
{
public:
    explicit ScopedLock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
    explicit ScopedLock(RecursiveMutex& mutex) : ScopedLock(mutex.Native()) {}
    ~ScopedLock() { pthread_mutex_unlock(m_mutex); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t* m_mutex;
};

} // namespace Velmoran
