// Thread-local slots created on demand, each with an optional destroy function that runs when a
// thread holding a value ends (and, for the thread that shuts the facility down, at shutdown).
// Keys are static objects of their users; every function here may be called from any thread.
#pragma once

#include <atomic>
#include <pthread.h>

namespace Velmoran::ThreadLocalStorage
{

using DestroyFunction = void (*)(void* value);
using CreatorFunction = void* (*)(void* argument);

// One slot. Constant-initialised, so a static Key is usable before static constructors run.
struct Key
{
    pthread_key_t m_key{};
    DestroyFunction m_destroy{nullptr};
    std::atomic<bool> m_created{false};
};

// Creates the system key and records the slot in the process-wide key table. False when the
// system refuses a key; the slot then stays not created.
bool CreateKey(Key& key, DestroyFunction destroy);

// CreateKey unless the slot is already created (checked under the key-table lock).
bool CreateKeyOnce(Key& key, DestroyFunction destroy);

// The calling thread's non-null value; otherwise creates the slot if needed (null when that
// fails), stores creator(argument) as this thread's value and returns it, even when it is null.
void* GetOrCreate(Key& key, CreatorFunction creator, void* argument, DestroyFunction destroy);

// The calling thread's value, null when the slot is not created or holds nothing.
void* GetValue(const Key& key);

// Stores the calling thread's value; false when the slot is not created.
bool SetValue(const Key& key, void* value);

// Shutdown of the facility: on the calling thread, runs every slot's destroy function on its
// non-null value in creation order and clears the slot, so later shutdown code never sees a
// freed value.
void DestroyValues();

} // namespace Velmoran::ThreadLocalStorage
