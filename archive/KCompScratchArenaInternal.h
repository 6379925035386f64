// Per-thread scratch memory of the zlib and LZMA codecs: 300000 bytes handed out front to
// back with no locking and reset at the start of each codec call; larger requests go to the
// heap. Each thread has its own arena, made on first use and deleted when the thread ends,
// so an arena is only ever touched by its own thread. Memory that runs out is the codec's
// failure (both codecs answer a null block with an error), never the end of the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmoran::Darqa
{

class KCompScratchArena
{
public:
    static constexpr std::size_t k_size = 300000;

    KCompScratchArena() = default;
    KCompScratchArena(const KCompScratchArena&) = delete;
    KCompScratchArena& operator=(const KCompScratchArena&) = delete;

    // The calling thread's arena; null when there is no memory for one.
    static KCompScratchArena* Get();

    // count x size bytes, aligned for any object, from the heap when the arena is null or full;
    // null when the memory cannot be had.
    static void* Allocate(KCompScratchArena* arena, std::size_t count, std::size_t size);
    // Pointers inside the arena are ignored; others go back to the heap. The arena may be null.
    static void Free(KCompScratchArena* arena, void* pointer);

    void Reset() { m_next = 0; }
    bool Owns(const void* pointer) const;

private:
    alignas(16) std::uint8_t m_storage[k_size];
    std::size_t m_next = 0;
};

} // namespace Velmoran::Darqa
