// The core's memory facility: allocation entry points that never return null (running
// out of memory throws std::bad_alloc, as new does, so that the run ends with its error and
// its undo rather than the process), a reserve given back when memory runs out, byte copy and
// fill helpers, and
// AutoBuffer, a scratch buffer that lives inline and reaches the heap only above its
// capacity. The entry points keep no state and are safe from any thread; an AutoBuffer
// belongs to one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Velmoran::Memory
{

// Flag bit 0 of Allocate: the block is zero-filled.
inline constexpr uint32_t k_zeroFill = 1;

// A block of `size` bytes, zero-filled when flag bit 0 is set, else uninitialised.
// The tags (source file, line, operation name) are accepted for diagnostics and unused.
// Never returns null: throws std::bad_alloc when the system allocator fails. Release with Free.
void* Allocate(uint32_t size, uint32_t flags, const char* file, int32_t line, const char* name);
// Allocate(size, 0, <this facility>, ...).
void* Allocate(uint32_t size);

// Resizes a block of Allocate (null allocates), keeping the contents up to the smaller
// size; returns the new address. The flags are not consulted. Never returns null (throws
// std::bad_alloc, the block left as it was).
void* Reallocate(void* pointer, uint32_t size, uint32_t flags, const char* file, int32_t line,
                 const char* name);

// An uninitialised block, or null when the system allocator fails. Release with Free.
void* TryAllocate(uint32_t size);

// Releases a block of Allocate, Reallocate or TryAllocate; null is ignored.
void Free(void* pointer);

// Copies `size` bytes (overlapping ranges allowed) and returns dest.
void* Copy(void* dest, const void* source, uint32_t size);

// Sets `size` bytes to the low byte of `value` and returns dest.
void* Fill(void* dest, uint32_t size, int32_t value);

// Allocators with the plain (size, file, line) shape, for libraries that take them.
void* TaggedMalloc(uint32_t size, const char* file, int32_t line);
// count × size zeroed bytes; a product above 32 bits throws std::bad_alloc like exhaustion.
void* TaggedCalloc(uint32_t count, uint32_t size, const char* file, int32_t line);
void* TaggedRealloc(void* pointer, uint32_t size, const char* file, int32_t line);
void TaggedFree(void* pointer, const char* file, int32_t line);

// Sets aside `bytes` of address space (once; a later call changes nothing). When memory runs
// out, ReleaseReserve gives it back, so that what a failed run still has to do (undo its
// changes, say why) finds room even under a capped address space. Main thread, at start-up.
void HoldReserve(size_t bytes);
// Gives the reserve back; true when there was one. Any thread, any number of times.
bool ReleaseReserve();

} // namespace Velmoran::Memory

namespace Velmoran
{

// Releases a buffer returned by the archive library's load-whole-file call; null is
// ignored. Always true, so it fits as the release function of scoped buffers.
bool FreeLoadedFile(void* pointer);

// A scratch array of `count` elements with inline room for N of them. Requests up to N
// (inclusive) use the inline storage; larger ones an array from new[]. The contents of
// new storage are undefined. Not copyable: the inline storage cannot be shared.
template <typename T, uint32_t N>
class AutoBuffer
{
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                  "AutoBuffer holds plain data only");
    static_assert(N > 0, "AutoBuffer needs inline room");

public:
    explicit AutoBuffer(uint32_t count = 0) : m_count(count), m_data(count <= N ? m_inline : new T[count]) {}
    ~AutoBuffer() { ReleaseHeap(); }

    AutoBuffer(const AutoBuffer&) = delete;
    AutoBuffer& operator=(const AutoBuffer&) = delete;

    // Changes the number of elements keeping the leading ones. Moving back under the
    // capacity returns to the inline storage; the same count above it costs nothing.
    void Resize(uint32_t newCount)
    {
        if (newCount > N)
        {
            if (newCount == m_count)
                return;
            T* grown = new T[newCount];
            std::copy_n(m_data, std::min(m_count, newCount), grown);
            ReleaseHeap();
            m_data = grown;
        }
        else if (m_data != m_inline)
        {
            std::copy_n(m_data, std::min(m_count, newCount), m_inline);
            ReleaseHeap();
            m_data = m_inline;
        }
        m_count = newCount;
    }

    // Holds a copy of a C string with its terminator (an empty string for null).
    void Assign(const char* text) requires(sizeof(T) == 1)
    {
        uint32_t length = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
        Resize(length + 1);
        if (length)
            std::memcpy(m_data, text, length);
        m_data[length] = T(0);
    }

    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    uint32_t Count() const { return m_count; }
    static constexpr uint32_t Capacity() { return N; }
    bool IsInline() const { return m_data == m_inline; }
    T& operator[](uint32_t index) { return m_data[index]; }
    const T& operator[](uint32_t index) const { return m_data[index]; }

private:
    void ReleaseHeap()
    {
        if (m_data != m_inline)
            delete[] m_data;
    }

    uint32_t m_count;
    T* m_data;
    T m_inline[N];
};

} // namespace Velmoran
