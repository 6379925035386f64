#include "archive/KCompScratchArenaInternal.h"

#include "core/Memory.h"
#include "core/ThreadLocalStorage.h"

#include <cstdint>

#include <functional>
#include <new>

namespace Velmoran::Darqa
{

namespace
{
// The format was laid out for a 32-bit host, where 4-byte steps kept pointers aligned; the
// codecs' state holds 8-byte pointers here, so blocks are kept at 16-byte boundaries.
constexpr std::size_t k_alignment = 16;

// Not a C++ thread_local: its destructor's registration with the C library, at a thread's first
// use, ends the process outright when memory is short, and the codecs run on pool threads.
ThreadLocalStorage::Key s_arenaSlot;

void* MakeArena(void*)
{
    return new (std::nothrow) KCompScratchArena;
}

void DeleteArena(void* arena)
{
    delete static_cast<KCompScratchArena*>(arena);
}
} // namespace

KCompScratchArena* KCompScratchArena::Get()
{
    return static_cast<KCompScratchArena*>(
        ThreadLocalStorage::GetOrCreate(s_arenaSlot, MakeArena, nullptr, DeleteArena));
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
        return nullptr;
    }
    bytes = (bytes + k_alignment - 1) & ~(k_alignment - 1);
    if (arena == nullptr || bytes >= k_size - arena->m_next)
    {
        return Memory::TryAllocate(static_cast<std::uint32_t>(bytes));
    }
    void* pointer = arena->m_storage + arena->m_next;
    arena->m_next += bytes;
    return pointer;
}

void KCompScratchArena::Free(KCompScratchArena* arena, void* pointer)
{
    if (pointer != nullptr && (arena == nullptr || !arena->Owns(pointer)))
    {
        Memory::Free(pointer);
    }
}

} // namespace Velmoran::Darqa
