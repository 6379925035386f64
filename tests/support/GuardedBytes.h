// Room for bytes that end where a page that may not be read begins. A read past their end faults
// at once, where in the heap it would read whatever lies next: the only way to see such a read
// by a library that the sanitizers do not instrument.
// Threading: one thread at a time.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace Velmoran::Testing
{

class GuardedBytes
{
public:
    explicit GuardedBytes(size_t capacity)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_room = (capacity + page - 1) / page * page;
        m_mapped = mmap(nullptr, m_room + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m_mapped == MAP_FAILED || mprotect(static_cast<char*>(m_mapped) + m_room, page, PROT_NONE) != 0)
            std::abort();
        m_mappedSize = m_room + page;
    }
    ~GuardedBytes() { munmap(m_mapped, m_mappedSize); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // Copies the bytes to the end of the room (at most its capacity) and returns where they begin.
    const char* Place(const void* bytes, size_t size)
    {
        if (size > m_room)
            std::abort();
        char* at = static_cast<char*>(m_mapped) + m_room - size;
        if (size > 0)
            std::memcpy(at, bytes, size);
        return at;
    }

private:
    void* m_mapped = nullptr;
    size_t m_mappedSize = 0;
    size_t m_room = 0;
};

} // namespace Velmoran::Testing
