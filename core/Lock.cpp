/*
 * Runs a setup function once across threads, and through it prepares the shared recursive
 * attribute before the first mutex is made from it.
 */
#include "core/Lock.h"

#include "core/Thread.h"

namespace Velmoran
{

void CallOnce(OnceState& state, void (*function)(void*), void* argument)
{
    if (state.m_done.load(std::memory_order_acquire) != 0)
    {
        return;
    }
    // Only the caller that reads 0 runs the function; others wait below. The function must not
    // call CallOnce on the same state, or it would wait for itself.
    if (state.m_claim.fetch_add(1, std::memory_order_acq_rel) == 0)
    {
        function(argument);
        state.m_done.store(1, std::memory_order_release);
        return;
    }
    while (state.m_done.load(std::memory_order_acquire) == 0)
    {
        Thread::Sleep(1);
    }
}

namespace
{

pthread_mutexattr_t s_recursiveAttribute;
OnceState s_recursiveAttributeOnce;

void SetUpRecursiveAttribute(void*)
{
    pthread_mutexattr_init(&s_recursiveAttribute);
    pthread_mutexattr_settype(&s_recursiveAttribute, PTHREAD_MUTEX_RECURSIVE);
}

} // namespace

bool InitRecursiveMutex(pthread_mutex_t* mutex)
{
    CallOnce(s_recursiveAttributeOnce, SetUpRecursiveAttribute, nullptr);
    return pthread_mutex_init(mutex, &s_recursiveAttribute) == 0;
}

RecursiveMutex::RecursiveMutex()
{
    InitRecursiveMutex(&m_mutex);
}

RecursiveMutex::~RecursiveMutex()
{
    pthread_mutex_destroy(&m_mutex);
}

} // namespace Velmoran
