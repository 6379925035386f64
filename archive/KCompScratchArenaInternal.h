// Per-thread scratch memory of the zlib and LZMA codecs: 300000 bytes handed out front to
// back with no locking and reset at the start of each codec call; larger requests go to the
// heap. Each thread has its own arena, made on first use and deleted when the thread ends,
// so an arena is only ever touched by its own thread.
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

    // The calling thread's arena.
    static KCompScratchArena* Get();

    // count x size bytes, aligned for any object; never null (exhaustion ends the process).
    static void* Allocate(KCompScratchArena* arena, std::size_t count, std::size_t size);
    // Pointers inside the arena are ignored; others go back to the heap.
    static void Free(KCompScratchArena* arena, void* pointer);

    void Reset() { m_next = 0; }
    bool Owns(const void* pointer) const;

private:
    alignas(16) std::uint8_t m_storage[k_size];
    std::size_t m_next = 0;
};

} // namespace Velmoran::Darqa
