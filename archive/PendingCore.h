// Stand-in for the few core services the codecs use (memory, scratch buffer, error record)
// until core/Memory.h and core/Error.h are available; removed once they are.
// Safe from any thread: the error record is per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace Velmoran::Darqa::PendingCore
{

[[noreturn]] inline void OutOfMemory()
{
    std::fputs("Out of memory\n", stderr);
    std::abort();
}

inline void* Allocate(std::size_t size)
{
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
    {
        OutOfMemory();
    }
    return p;
}

inline void Free(void* p)
{
    std::free(p);
}

inline void Copy(void* destination, const void* source, std::size_t size)
{
    if (size != 0 && destination != source)
    {
        std::memmove(destination, source, size);
    }
}

struct ErrorRecord
{
    std::int32_t code = 0;
    std::int32_t domain = 0;
    std::string message;
};

inline ErrorRecord& LastError()
{
    thread_local ErrorRecord s_record;
    return s_record;
}

inline void SetError(std::int32_t code, const char* message, std::int32_t domain)
{
    LastError() = ErrorRecord{code, domain, message != nullptr ? message : ""};
}

// Scratch bytes on the stack up to InlineSize, on the heap above it.
template <std::size_t InlineSize>
class AutoBuffer
{
public:
    explicit AutoBuffer(std::size_t size)
    {
        if (size > InlineSize)
        {
            m_heap.reset(new std::uint8_t[size]);
        }
    }
    AutoBuffer(const AutoBuffer&) = delete;
    AutoBuffer& operator=(const AutoBuffer&) = delete;

    std::uint8_t* Data() { return m_heap ? m_heap.get() : m_inline; }

private:
    alignas(16) std::uint8_t m_inline[InlineSize];
    std::unique_ptr<std::uint8_t[]> m_heap;
};

} // namespace Velmoran::Darqa::PendingCore
