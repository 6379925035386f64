#include "core/Memory.h"

#include "core/Using.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace Velmoran::Memory
{

namespace
{

// Everything that outlives a use of the memory module releases it at exit, so the module
// itself is held until the very end of the process.
Using::ScopedUse s_memoryUse("Velmoran::Memory");

struct Reserve
{
    void* address;
    size_t size;
};
std::atomic<Reserve*> s_reserve{nullptr};

} // namespace

void* Allocate(uint32_t size, uint32_t flags, const char*, int32_t, const char*)
{
    void* block = (flags & k_zeroFill) ? std::calloc(1, size) : std::malloc(size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void* Allocate(uint32_t size)
{
    return Allocate(size, 0, __FILE__, __LINE__, nullptr);
}

void* Reallocate(void* pointer, uint32_t size, uint32_t, const char*, int32_t, const char*)
{
    void* block = std::realloc(pointer, size);
    // realloc of size 0 may free the block and answer null; hand back a live block instead
    // so that "never null" holds for every size.
    if (!block && size == 0)
        block = std::malloc(0);
    if (!block)
        throw std::bad_alloc();
    return block;
}

void* TryAllocate(uint32_t size)
{
    return std::malloc(size);
}

void Free(void* pointer)
{
    std::free(pointer);
}

void* Copy(void* dest, const void* source, uint32_t size)
{
    if (size == 0)
        return dest;
    auto to = reinterpret_cast<uintptr_t>(dest);
    auto from = reinterpret_cast<uintptr_t>(source);
    if (from + size <= to || to + size <= from)
        std::memcpy(dest, source, size);
    else
        std::memmove(dest, source, size);
    return dest;
}

void* Fill(void* dest, uint32_t size, int32_t value)
{
    if (size)
        std::memset(dest, static_cast<unsigned char>(value), size);
    return dest;
}

void* TaggedMalloc(uint32_t size, const char* file, int32_t line)
{
    return Allocate(size, 0, file, line, "malloc");
}

void* TaggedCalloc(uint32_t count, uint32_t size, const char* file, int32_t line)
{
    uint64_t total = static_cast<uint64_t>(count) * size;
    if (total > UINT32_MAX)
        throw std::bad_alloc();
    return Allocate(static_cast<uint32_t>(total), k_zeroFill, file, line, "calloc");
}

void* TaggedRealloc(void* pointer, uint32_t size, const char* file, int32_t line)
{
    return Reallocate(pointer, size, 0, file, line, "realloc");
}

void TaggedFree(void* pointer, const char*, int32_t)
{
    Free(pointer);
}

void HoldReserve(size_t bytes)
{
    if (s_reserve.load() != nullptr || bytes == 0)
        return;
    // Mapped, never touched: it takes address space, which is what a cap counts, and no memory.
    void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED)
        return;
    static Reserve s_held;
    s_held = {address, bytes};
    s_reserve.store(&s_held);
}

bool ReleaseReserve()
{
    Reserve* reserve = s_reserve.exchange(nullptr);
    if (!reserve)
        return false;
    munmap(reserve->address, reserve->size);
    return true;
}

} // namespace Velmoran::Memory

namespace Velmoran
{

bool FreeLoadedFile(void* pointer)
{
    Memory::Free(pointer);
    return true;
}

} // namespace Velmoran
