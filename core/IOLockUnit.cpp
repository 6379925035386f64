/*
 * Holds a mutex around each stream operation and passes it to the unit below with arguments and
 * result unchanged. The lock lasts until the lower call has returned, so everything beneath runs
 * under it. The base class works through a mutex pointer, and the derived class, which Create
 * builds, supplies the mutex itself.
 */
#include "core/IOLockUnit.h"

#include "core/Lock.h"

namespace Velmoran
{

namespace
{

// Serialises the calls on a mutex that it does not own.
class IOLockUnitInternal : public IOLockUnit
{
public:
    IOLockUnitInternal(bool ownsMemory, IOUnit* below, RecursiveMutex* mutex)
        : IOLockUnit(ownsMemory, below), m_mutex(mutex)
    {
    }

    bool Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        ScopedLock lock(*m_mutex);
        return Below()->Read(buffer, offset, size, bytesRead);
    }
    bool Write(const void* buffer, int64_t offset, uint32_t size) override
    {
        ScopedLock lock(*m_mutex);
        return Below()->Write(buffer, offset, size);
    }
    bool Flush() override
    {
        ScopedLock lock(*m_mutex);
        return Below()->Flush();
    }
    bool GetSize(int64_t* size) override
    {
        ScopedLock lock(*m_mutex);
        return Below()->GetSize(size);
    }
    bool SetSize(int64_t size) override
    {
        ScopedLock lock(*m_mutex);
        return Below()->SetSize(size);
    }
    File::FileHandle* GetFile() override
    {
        // The mutex covers only the lookup; work done directly on the returned handle afterwards
        // is not serialised here.
        ScopedLock lock(*m_mutex);
        return Below()->GetFile();
    }

private:
    RecursiveMutex* m_mutex;
};

// The kind this program creates: the mutex lives and dies with the unit.
class IOOwnedLockUnitInternal final : public IOLockUnitInternal
{
public:
    // The base is constructed before m_ownMutex, so its constructor may only store this address
    // and must not lock it.
    IOOwnedLockUnitInternal(bool ownsMemory, IOUnit* below)
        : IOLockUnitInternal(ownsMemory, below, &m_ownMutex)
    {
    }

private:
    RecursiveMutex m_ownMutex;
};

} // namespace

IOUnit* IOLockUnit::Create(IOUnitContainer* container, uint32_t /*reserved*/, IOUnit* inner)
{
    if (!inner)
    {
        return nullptr;
    }
    return IOUnitDetail::Construct<IOOwnedLockUnitInternal>(container, inner);
}

uint32_t IOLockUnit::GetUnitSize()
{
    return sizeof(IOOwnedLockUnitInternal);
}

} // namespace Velmoran
