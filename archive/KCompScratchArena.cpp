#include "archive/KCompScratchArenaInternal.h"

#include "core/Debug.h"
#include "core/Memory.h"

#include <cstdint>

#include <functional>
#include <memory>

namespace Velmoran::Darqa
{

namespace
{
// The format was laid out for a 32-bit host, where 4-byte steps kept pointers aligned; the
// codecs' state holds 8-byte pointers here, so blocks are kept at 16-byte boundaries.
constexpr std::size_t k_alignment = 16;
} // namespace

KCompScratchArena* KCompScratchArena::Get()
{
    thread_local std::unique_ptr<KCompScratchArena> s_arena;
    if (!s_arena)
    {
        s_arena = std::make_unique<KCompScratchArena>();
    }
    return s_arena.get();
}

bool KCompScratchArena::Owns(const void* pointer) const
{
    const std::less<const void*> before;
    return !before(pointer, m_storage) && before(pointer, m_storage + k_size);
}

void* KCompScratchArena::Allocate(KCompScratchArena* arena, std::size_t count, std::size_t size)
{
    std::size_t bytes = 0;
    // Requests beyond what one heap block can hold count as memory exhaustion.
    if (__builtin_mul_overflow(count, size, &bytes) || bytes > UINT32_MAX - k_alignment)
    {
        Debug::FatalError("Out of memory");
    }
    bytes = (bytes + k_alignment - 1) & ~(k_alignment - 1);
    if (bytes >= k_size - arena->m_next)
    {
        return Memory::Allocate(static_cast<std::uint32_t>(bytes));
    }
    void* pointer = arena->m_storage + arena->m_next;
    arena->m_next += bytes;
    return pointer;
}

void KCompScratchArena::Free(KCompScratchArena* arena, void* pointer)
{
    if (pointer != nullptr && !arena->Owns(pointer))
    {
        Memory::Free(pointer);
    }
}

} // namespace Velmoran::Darqa
