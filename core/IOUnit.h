// The random-access byte stream every file, archive and parser reads and writes through. Units
// stack: each holds the unit below it and forwards every operation it does not change, so a unit
// that only alters Read costs nothing on the rest. Units are reference-counted; releasing the top
// of a stack closes and then destroys, top-down, every unit whose count reaches zero.
//
// Threading: use counts change atomically, so references may be taken and dropped on any thread.
// The units themselves take no lock; a stack used by several threads carries a lock unit near its
// top (IOLockUnit).
#pragma once

#include "platform/ByteOrder.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

namespace Velmoran
{
namespace File
{
struct FileHandle;
}

// The operation numbers of a unit, in the order callers and fault-injecting units refer to them.
enum IOUnitOperation : uint32_t
{
    k_ioGetIdentifier = 0,
    k_ioRead = 1,
    k_ioWrite = 2,
    k_ioFlush = 3,
    k_ioGetSize = 4,
    k_ioSetSize = 5,
    k_ioGetFile = 6,
    k_ioDestructor = 7,
    k_ioDeletingDestructor = 8,
    k_ioClose = 9,
};

// Error code of a transfer whose buffer could not be allocated.
constexpr int32_t k_ioOutOfMemory = 8;
// Error code of an operation that has no unit below to carry it out.
constexpr int32_t k_ioUnsupported = 9;
// Error code of a request outside a unit's range.
constexpr int32_t k_ioRangeError = 10;

// Records a range error (code, and message in the file domain) for the calling thread; false.
bool FailWithRangeError(const char* message);

// The 32-bit identifier whose bytes, most significant first, are the four characters.
constexpr uint32_t MakeUnitIdentifier(const char (&chars)[5])
{
    return FourCharCode(chars);
}

class IOUnit
{
public:
    IOUnit(const IOUnit&) = delete;
    IOUnit& operator=(const IOUnit&) = delete;

    [[nodiscard]] virtual uint32_t GetIdentifier() const = 0;
    // With bytesRead the unit may deliver fewer bytes than asked (at the end of its data) and
    // reports the count; without it, success means exactly size bytes were delivered.
    [[nodiscard]] virtual bool Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead);
    // Success means every byte was taken.
    [[nodiscard]] virtual bool Write(const void* buffer, int64_t offset, uint32_t size);
    [[nodiscard]] virtual bool Flush();
    [[nodiscard]] virtual bool GetSize(int64_t* size);
    [[nodiscard]] virtual bool SetSize(int64_t size);
    virtual File::FileHandle* GetFile();
    virtual ~IOUnit() = default;
    // Called once by Release before the unit is destroyed; the units below are still alive.
    [[nodiscard]] virtual bool Close() { return true; }

    IOUnit* Below() const { return m_below; }
    int32_t UseCount() const { return m_useCount.load(std::memory_order_acquire); }

    // Takes one more reference. A unit placed on top of another takes over the caller's reference
    // to it; a caller that wants to keep using the lower unit on its own acquires it first.
    static void Acquire(IOUnit* unit);
    // Gives up one reference to unit and, transitively, to the units below it. Every unit whose
    // count reaches zero is closed (top-down) and then destroyed (top-down) and its memory freed.
    // False when a Close failed; the release goes on regardless. A null unit is ignored.
    [[nodiscard]] static bool Release(IOUnit* unit);
    // Release for a unit that only read, a reference given up while another keeps the unit, or a
    // unit abandoned after a failure already reported: nothing a Close could say would change what
    // the caller does.
    static void ReleaseQuietly(IOUnit* unit);

protected:
    IOUnit(bool ownsMemory, IOUnit* below) : m_below(below), m_ownsMemory(ownsMemory ? 1 : 0) {}

private:
    IOUnit* m_below;
    uint32_t m_ownsMemory;
    std::atomic<int32_t> m_useCount{1};
};

template <uint32_t Identifier>
class IOUnitWithIdentifier : public IOUnit
{
public:
    static constexpr uint32_t k_identifier = Identifier;
    [[nodiscard]] uint32_t GetIdentifier() const override { return Identifier; }

protected:
    IOUnitWithIdentifier(bool ownsMemory, IOUnit* below) : IOUnit(ownsMemory, below) {}
};

// One zero-filled allocation from which all units of a stack are carved, so a stack costs one
// allocation. The first unit carved owns the block and frees it when it is destroyed; stacks are
// built bottom-up and released top-down, so the owner goes last. Used by one thread while the
// stack is built; not copyable.
class IOUnitContainer
{
public:
    // Sizes of the units that will be carved (their order does not matter, only the total); a 0
    // ends the list early.
    IOUnitContainer(std::initializer_list<uint32_t> sizes);
    // Frees the block only when no unit was ever carved from it.
    ~IOUnitContainer();
    IOUnitContainer(const IOUnitContainer&) = delete;
    IOUnitContainer& operator=(const IOUnitContainer&) = delete;

    // Memory for one unit: from the container when given (the first carve owns the block), else
    // a fresh zero-filled block that the unit owns. Never null.
    static void* Allocate(IOUnitContainer* container, uint32_t size, bool* owns);
    // Gives back what Allocate returned when constructing the unit failed before it took it.
    static void FreeUnused(void* memory, bool owns);

    // Every carve is rounded to this, so each unit in the block is aligned for any member.
    static constexpr size_t k_alignment = alignof(std::max_align_t);
    static constexpr size_t RoundSize(size_t size) { return (size + k_alignment - 1) & ~(k_alignment - 1); }

    size_t TotalSize() const { return m_total; }
    const void* Block() const { return m_block; }

private:
    uint8_t* m_next;
    uint32_t m_first;
    uint8_t* m_block;
    size_t m_total;
};

namespace IOUnitDetail
{
// Constructs a unit of type T in memory carved from the container (or a fresh block); the unit
// owns its memory when the carve says so.
template <class T, class... Args>
T* Construct(IOUnitContainer* container, Args&&... args)
{
    static_assert(alignof(T) <= IOUnitContainer::k_alignment);
    bool owns = false;
    void* memory = IOUnitContainer::Allocate(container, sizeof(T), &owns);
    return new (memory) T(owns, static_cast<Args&&>(args)...);
}
} // namespace IOUnitDetail

} // namespace Velmoran
