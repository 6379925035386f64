/*
 * Wraps POSIX thread-specific keys in static Key objects that are created on first need and listed
 * in a process-wide table. Creation goes through the key-table lock, while reads and writes of
 * values check only the atomic m_created flag. POSIX runs the destroy functions when a thread
 * exits; DestroyValues walks the table to do the same for the thread that performs the shutdown.
 */
#include "core/ThreadLocalStorage.h"
#include "core/ThreadLocalStorageInternal.h"

#include "core/Lock.h"
#include "core/Thread.h"
#include "core/Using.h"

#include <cstddef>

namespace Velmoran::ThreadLocalStorage
{

namespace Internal
{
// Initialised (recursive) by Thread::Initialize before any key is created.
pthread_mutex_t s_keyTableLock;
} // namespace Internal

namespace
{

constexpr size_t k_maximumKeys = 128;

// Slots in creation order. Past 128 slots a key still works; only its shutdown-time destroy is
// left to the system's own thread-exit handling.
Key* s_keyTable[k_maximumKeys];
size_t s_keyCount = 0;

// Shut down before the thread facility: values of the exiting thread go first.
struct ModuleRegistration
{
    Using::RegisterWithMemory m_module{"Velmoran::ThreadLocalStorage", DestroyValues};
    ModuleRegistration() { Using::AddDependency("Velmoran::ThreadLocalStorage", "Velmoran::Thread"); }
} s_moduleRegistration;

} // namespace

bool Internal::CreateKeyUnstarted(Key& key, DestroyFunction destroy)
{
    if (pthread_key_create(&key.m_key, destroy) != 0)
    {
        return false;
    }
    key.m_destroy = destroy;
    ScopedLock lock(&Internal::s_keyTableLock);
    // Set after m_key and m_destroy, so a thread that sees the flag with acquire can use both
    // without the lock.
    key.m_created.store(true, std::memory_order_release);
    if (s_keyCount < k_maximumKeys)
    {
        s_keyTable[s_keyCount++] = &key;
    }
    return true;
}

bool CreateKey(Key& key, DestroyFunction destroy)
{
    Thread::Initialize();
    return Internal::CreateKeyUnstarted(key, destroy);
}

bool CreateKeyOnce(Key& key, DestroyFunction destroy)
{
    Thread::Initialize();
    // CreateKey takes this lock again further down, so the mutex has to be recursive. Holding it
    // across check and creation stops two threads from creating the same slot twice.
    ScopedLock lock(&Internal::s_keyTableLock);
    if (key.m_created.load(std::memory_order_acquire))
    {
        return true;
    }
    return CreateKey(key, destroy);
}

void* GetOrCreate(Key& key, CreatorFunction creator, void* argument, DestroyFunction destroy)
{
    if (key.m_created.load(std::memory_order_acquire))
    {
        if (void* value = pthread_getspecific(key.m_key))
        {
            return value;
        }
    }
    else if (!CreateKeyOnce(key, destroy))
    {
        return nullptr;
    }
    void* value = creator(argument);
    pthread_setspecific(key.m_key, value);
    return value;
}

void* GetValue(const Key& key)
{
    // An uncreated Key holds a zeroed m_key, which could be the number of some other live key, so
    // it must not reach pthread_getspecific.
    if (!key.m_created.load(std::memory_order_acquire))
    {
        return nullptr;
    }
    return pthread_getspecific(key.m_key);
}

bool SetValue(const Key& key, void* value)
{
    if (!key.m_created.load(std::memory_order_acquire))
    {
        return false;
    }
    return pthread_setspecific(key.m_key, value) == 0;
}

void DestroyValues()
{
    Thread::Initialize();
    ScopedLock lock(&Internal::s_keyTableLock);
    // The count is read again on each pass, so a slot added by a destroy function is visited too.
    for (size_t i = 0; i < s_keyCount; ++i)
    {
        Key* key = s_keyTable[i];
        if (!key->m_destroy)
        {
            continue;
        }
        if (void* value = pthread_getspecific(key->m_key))
        {
            // Emptied before the destroy call, so a destroy function that looks up its own slot
            // finds null instead of the value being destroyed.
            pthread_setspecific(key->m_key, nullptr);
            key->m_destroy(value);
        }
    }
}

} // namespace Velmoran::ThreadLocalStorage
