/*
 * Stores and fetches fields of up to 64 bits in a byte vector, lowest bits first, by splitting
 * each field at byte boundaries.
 */
#include "archive/BitArrayInternal.h"

#include <algorithm>
#include <bit>

namespace Velmoran::Darqa
{

void BitArray::Create(uint64_t bitCount, uint8_t fill)
{
    m_bitCount = bitCount;
    m_bytes.assign(size_t((bitCount + 7) / 8), fill);
}

void BitArray::Clear()
{
    m_bytes.clear();
    m_bytes.shrink_to_fit();
    m_bitCount = 0;
}

bool BitArray::Write(uint64_t position, uint32_t width, uint64_t value)
{
    // Testing position first keeps m_bitCount - position from wrapping below zero.
    if (width > 64 || position > m_bitCount || width > m_bitCount - position)
        return false;
    // A shift by 64 would be undefined, so a full-width value skips the mask.
    if (width < 64)
        value &= (uint64_t(1) << width) - 1;
    // Byte by byte: at most nine bytes, each taking the field's next bits.
    uint64_t bit = position;
    uint32_t done = 0;
    while (done < width)
    {
        uint32_t offset = uint32_t(bit % 8);
        uint32_t take = std::min<uint32_t>(8 - offset, width - done);
        // For position 6 and width 5, the first round takes 2 bits with mask 0xC0 and the second
        // takes 3 bits of the next byte with mask 0x07; neighbouring bits keep their values.
        uint8_t mask = uint8_t(((1u << take) - 1) << offset);
        uint8_t& byte = m_bytes[size_t(bit / 8)];
        byte = uint8_t((byte & ~mask) | ((uint8_t(value >> done) << offset) & mask));
        bit += take;
        done += take;
    }
    return true;
}

bool BitArray::Read(uint64_t position, uint32_t width, uint64_t* value) const
{
    if (width > 64 || position > m_bitCount || width > m_bitCount - position)
        return false;
    uint64_t out = 0;
    uint64_t bit = position;
    uint32_t done = 0;
    while (done < width)
    {
        uint32_t offset = uint32_t(bit % 8);
        uint32_t take = std::min<uint32_t>(8 - offset, width - done);
        uint64_t part = (m_bytes[size_t(bit / 8)] >> offset) & ((1u << take) - 1);
        out |= part << done;
        bit += take;
        done += take;
    }
    *value = out;
    return true;
}

uint32_t BitLength(uint64_t value)
{
    return uint32_t(64 - std::countl_zero(value));
}

} // namespace Velmoran::Darqa
