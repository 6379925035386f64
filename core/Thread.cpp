/*
 * Runs threads whose shared state lives in a heap record reachable from the thread itself through
 * a thread-local slot. Create allocates the record, starts the POSIX thread and then opens a gate
 * in m_state; StartRoutine waits at that gate, runs the entry function, publishes its result and
 * drops the thread's own reference. The creator holds the other reference and gives it up through
 * Release. The facility must be started before a slot or record is used, which a static
 * initialiser and the calls to Initialize ensure.
 */
#include "core/Thread.h"

#include "core/Lock.h"
#include "core/Memory.h"
#include "core/ThreadLocalStorageInternal.h"
#include "core/Using.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace Velmoran
{

namespace
{

OnceState s_initializeOnce;
ThreadLocalStorage::Key s_selfSlot;
ThreadRecord* s_mainRecord = nullptr;

// The record and its name share one block, with the name directly behind the record where Name()
// looks for it. A name of two characters takes sizeof(ThreadRecord) + 3 bytes; a null name becomes
// an empty string.
ThreadRecord* AllocateRecord(const char* name)
{
    const size_t nameLength = name ? std::strlen(name) : 0;
    void* block = Memory::TryAllocate(uint32_t(sizeof(ThreadRecord) + nameLength + 1));
    if (!block)
    {
        return nullptr;
    }
    ThreadRecord* record = new (block) ThreadRecord;
    char* nameStorage = reinterpret_cast<char*>(record + 1);
    if (nameLength)
    {
        std::memcpy(nameStorage, name, nameLength);
    }
    nameStorage[nameLength] = 0;
    return record;
}

void FreeRecord(ThreadRecord* record)
{
    record->~ThreadRecord();
    Memory::Free(record);
}

void StartFacility(void*)
{
    // The lock must exist first because CreateKeyUnstarted takes it. The plain CreateKey would
    // call Initialize again while this start is still running.
    InitRecursiveMutex(&ThreadLocalStorage::Internal::s_keyTableLock);
    ThreadLocalStorage::Internal::CreateKeyUnstarted(s_selfSlot, nullptr);
    s_mainRecord = AllocateRecord(nullptr);
    if (s_mainRecord)
    {
        s_mainRecord->m_state.store(1);
        s_mainRecord->m_referenceCount.store(1);
        ThreadLocalStorage::SetValue(s_selfSlot, s_mainRecord);
    }
}

void* StartRoutine(void* argument)
{
    ThreadRecord* record = static_cast<ThreadRecord*>(argument);
    ThreadLocalStorage::SetValue(s_selfSlot, record);
    // The creator may still be writing m_handle, m_hasHandle and its own record pointer. The
    // acquire load pairs with the release store at the end of Create, so all of them are in place
    // before the entry function runs.
    while (record->m_state.load(std::memory_order_acquire) == 0)
    {
        Thread::Sleep(1);
    }
    const uint32_t result = record->m_entry(record->m_argument);
    record->m_result = result;
    // Stored after m_result, so whoever reads -1 with acquire also sees the result.
    record->m_state.store(-1, std::memory_order_release);
    // The record may be freed by the release below; nothing running later on this thread
    // (other slots' destroy functions) may reach it through the self slot.
    ThreadLocalStorage::SetValue(s_selfSlot, nullptr);
    Thread::Release(record);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

// The facility starts before main, on the main thread, so that the main thread gets its record.
Using::RegisterWithMemory s_threadModule("Velmoran::Thread", Thread::Shutdown);
[[maybe_unused]] const bool s_startedBeforeMain = (Thread::Initialize(), true);

} // namespace

namespace Thread
{

void Initialize()
{
    CallOnce(s_initializeOnce, StartFacility, nullptr);
}

void Shutdown()
{
    ThreadRecord* record = s_mainRecord;
    if (!record)
    {
        return;
    }
    // Cleared before the record is freed, so a second call returns early. The record is freed
    // directly, whatever its reference count.
    s_mainRecord = nullptr;
    if (ThreadLocalStorage::GetValue(s_selfSlot) == record)
    {
        ThreadLocalStorage::SetValue(s_selfSlot, nullptr);
    }
    FreeRecord(record);
}

bool Create(ThreadEntry entry, void* argument, ThreadRecord** record, const char* name, size_t stackSize)
{
    Initialize();
    *record = nullptr;
    ThreadRecord* created = AllocateRecord(name);
    if (!created)
    {
        return false;
    }
    created->m_entry = entry;
    created->m_argument = argument;
    // One reference is for the creator and one for the thread. Both are counted before the thread
    // starts, so a thread that ends quickly cannot free the record under its creator.
    created->m_referenceCount.store(2);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize > 0)
    {
        pthread_attr_setstacksize(&attributes, stackSize);
    }
    const int status = pthread_create(&created->m_handle, &attributes, StartRoutine, created);
    pthread_attr_destroy(&attributes);
    if (status != 0)
    {
        // No thread exists to drop the second reference, so the record is freed directly instead
        // of through Release.
        FreeRecord(created);
        return false;
    }
    created->m_hasHandle = true;
    *record = created;
    created->m_state.store(1, std::memory_order_release);
    return true;
}

bool Create(ThreadEntry entry, void* argument, ThreadRecord** record, const char* name, uint32_t,
            size_t stackSize)
{
    return Create(entry, argument, record, name, stackSize);
}

bool Create(ThreadEntry entry, void* argument, ThreadRecord** record, size_t stackSize, uint32_t,
            const char* name)
{
    return Create(entry, argument, record, name, stackSize);
}

bool CreateDetached(ThreadEntry entry, void* argument, const char* name)
{
    ThreadRecord* record = nullptr;
    if (!Create(entry, argument, &record, name, size_t{0}))
    {
        return false;
    }
    Release(record);
    return true;
}

void Release(ThreadRecord* record)
{
    if (!record)
    {
        return;
    }
    if (record->m_referenceCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
        // A joined thread is gone already; detaching it again would touch freed thread state.
        if (record->m_hasHandle)
        {
            pthread_detach(record->m_handle);
        }
        FreeRecord(record);
    }
}

bool Join(ThreadRecord* record)
{
    if (!record)
    {
        return false;
    }
    // Returning here leaves m_hasHandle set, so the last Release still detaches the thread.
    if (record->m_state.load(std::memory_order_acquire) == -1)
    {
        return true;
    }
    if (!record->m_hasHandle || pthread_join(record->m_handle, nullptr) != 0)
    {
        return false;
    }
    record->m_hasHandle = false;
    return true;
}

ThreadRecord* GetCurrent()
{
    Initialize();
    return static_cast<ThreadRecord*>(ThreadLocalStorage::GetValue(s_selfSlot));
}

void Sleep(uint32_t milliseconds)
{
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes the time left back
    // into the same variable, so the loop sleeps only for the rest.
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}

} // namespace Thread
} // namespace Velmoran
