// The owner of one open file descriptor: it closes what it holds when it ends or takes another,
// so that no path out of a function, early return or not, leaves a descriptor open. Moves hand
// the descriptor on; a copy would close it twice, so there is none. The close's own result is
// not asked for: owners hold folders, locks and read-only files, where nothing is left to flush.
//
// Threading: one owner is used by one thread at a time.
#pragma once

#include <unistd.h>

namespace Velmoran
{

class Descriptor
{
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : m_descriptor(descriptor) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_descriptor(other.Release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    // The descriptor, -1 when none is held.
    int Get() const { return m_descriptor; }
    bool IsOpen() const { return m_descriptor >= 0; }
    // Gives the descriptor up without closing it; the caller owns it from then on.
    int Release()
    {
        const int descriptor = m_descriptor;
        m_descriptor = -1;
        return descriptor;
    }
    // Closes what is held and takes `descriptor` (-1 for nothing).
    void Reset(int descriptor = -1)
    {
        if (m_descriptor >= 0 && m_descriptor != descriptor)
            ::close(m_descriptor);
        m_descriptor = descriptor;
    }

private:
    int m_descriptor = -1;
};

} // namespace Velmoran
