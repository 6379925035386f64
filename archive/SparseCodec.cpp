// The library's own coding of zero runs: a 32-bit big-endian expanded size, then control
// bytes, each a literal stretch (high bit set, 1 to 128 bytes follow) or a zero run
// (3 to 130 zeros). Runs are cut to what remains of the expanded size.
#include "archive/CompressionInternal.h"
#include "platform/ByteOrder.h"

#include <cstring>

namespace Velmoran::Darqa
{

namespace
{

constexpr std::uint32_t k_sizeFieldBytes = 4;
constexpr std::uint32_t k_longestLiteral = 128;
constexpr std::uint32_t k_longestZeroRun = 130;
constexpr std::uint32_t k_shortestZeroRun = 3;

// Appends to a bounded buffer and refuses any write that would leave no byte of room.
class SparseWriter
{
public:
    SparseWriter(std::uint8_t* data, std::uint32_t room) : m_data(data), m_room(room) {}

    bool Control(std::uint8_t control, const std::uint8_t* bytes = nullptr, std::uint32_t count = 0)
    {
        if (!m_ok || 1 + static_cast<std::uint64_t>(count) >= m_room - m_size)
        {
            m_ok = false;
            return false;
        }
        m_data[m_size++] = control;
        if (count != 0)
        {
            std::memcpy(m_data + m_size, bytes, count);
            m_size += count;
        }
        return true;
    }

    bool Literals(const std::uint8_t* bytes, std::uint32_t length)
    {
        while (length >= k_longestLiteral + 2)
        {
            if (!Control(0xFF, bytes, k_longestLiteral))
            {
                return false;
            }
            bytes += k_longestLiteral;
            length -= k_longestLiteral;
        }
        // 129 bytes would not fit one control: split off one so 128 remain.
        if (length == k_longestLiteral + 1)
        {
            if (!Control(0x80, bytes, 1))
            {
                return false;
            }
            ++bytes;
            --length;
        }
        return length == 0 || Control(static_cast<std::uint8_t>(0x80 | (length - 1)), bytes, length);
    }

    bool Zeros(std::uint32_t count)
    {
        while (count >= k_longestZeroRun + 4)
        {
            if (!Control(0x7F))
            {
                return false;
            }
            count -= k_longestZeroRun;
        }
        // 131 to 133 zeros: a short run first, so the rest is one run of at least 128.
        if (count > k_longestZeroRun)
        {
            if (!Control(0x00))
            {
                return false;
            }
            count -= k_shortestZeroRun;
        }
        return count < k_shortestZeroRun || Control(static_cast<std::uint8_t>(count - k_shortestZeroRun));
    }

    std::uint32_t Size() const { return m_size; }
    void Skip(std::uint32_t count) { m_size += count; }

private:
    std::uint8_t* m_data;
    std::uint32_t m_room;
    std::uint32_t m_size = 0;
    bool m_ok = true;
};

} // namespace

void System_KComp::CompressSparse(void* destination, std::uint32_t* size, const void* source,
                                  std::uint32_t sourceSize, std::uint8_t)
{
    const std::uint32_t room = *size;
    if (room <= k_sizeFieldBytes)
    {
        return;
    }
    auto* out = static_cast<std::uint8_t*>(destination);
    const auto* in = static_cast<const std::uint8_t*>(source);
    StoreBig32(out, sourceSize);
    SparseWriter writer(out, room);
    writer.Skip(k_sizeFieldBytes);

    std::uint32_t position = 0;
    while (sourceSize - position > 3)
    {
        // A literal stretch runs until three or more zeros are followed by a nonzero byte
        // or the source ends; shorter zero runs are cheaper as literals.
        std::uint32_t scan = position;
        std::uint32_t zeros = 0;
        while (scan < sourceSize)
        {
            if (in[scan] == 0)
            {
                ++zeros;
            }
            else if (zeros >= k_shortestZeroRun)
            {
                break;
            }
            else
            {
                zeros = 0;
            }
            ++scan;
        }
        const std::uint32_t literalEnd = scan - zeros;
        if (!writer.Literals(in + position, literalEnd - position))
        {
            return;
        }
        if (zeros < k_shortestZeroRun)
        {
            position = literalEnd; // one or two zeros begin the next stretch
            continue;
        }
        if (!writer.Zeros(zeros))
        {
            return;
        }
        position = scan;
    }
    const std::uint32_t tail = sourceSize - position;
    if (tail != 0)
    {
        bool allZero = true;
        for (std::uint32_t i = position; i < sourceSize; ++i)
        {
            allZero = allZero && in[i] == 0;
        }
        // Both controls are cut to the expanded size, so one covers any short tail.
        if (!(allZero ? writer.Control(0x7F) : writer.Control(0xFF, in + position, tail)))
        {
            return;
        }
    }
    *size = writer.Size();
}

bool System_KComp::DecompressSparse(void* destination, std::uint32_t* size, const void* source,
                                    std::uint32_t sourceSize)
{
    if (sourceSize <= k_sizeFieldBytes)
    {
        return false;
    }
    const auto* in = static_cast<const std::uint8_t*>(source);
    auto* out = static_cast<std::uint8_t*>(destination);
    const std::uint32_t expanded = LoadBig32(in);
    if (expanded > *size)
    {
        return false;
    }
    std::uint32_t read = k_sizeFieldBytes;
    std::uint32_t written = 0;
    while (read < sourceSize)
    {
        const std::uint8_t control = in[read++];
        const std::uint32_t remaining = expanded - written;
        if ((control & 0x80) != 0)
        {
            std::uint32_t count = (control & 0x7FU) + 1;
            count = count < remaining ? count : remaining;
            if (count > sourceSize - read)
            {
                return false;
            }
            std::memcpy(out + written, in + read, count);
            read += count;
            written += count;
        }
        else
        {
            std::uint32_t count = (control & 0x7FU) + k_shortestZeroRun;
            count = count < remaining ? count : remaining;
            std::memset(out + written, 0, count);
            written += count;
        }
    }
    // Runs that stop short would hand out whatever the destination held before.
    if (written != expanded)
    {
        return false;
    }
    *size = expanded;
    return true;
}

} // namespace Velmoran::Darqa
