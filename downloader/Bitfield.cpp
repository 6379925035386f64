/*
 * Converts a piece set between the packed bytes of a bitfield message and one word per piece, and
 * keeps the count of missing pieces in step so that it needs no recount.
 */
#include "downloader/BitfieldInternal.h"

namespace Velmoran::Downloader
{

Bitfield::Bitfield(int32_t length)
    : m_bits(static_cast<size_t>(length > 0 ? length : 0), 0), m_nLength(length > 0 ? length : 0),
      m_nMissing(m_nLength)
{
}

Bitfield Bitfield::FromBytes(int32_t length, const uint8_t* bytes, size_t count)
{
    // Only the piece count is allocated: a peer's oversized body must not cost memory per bit.
    Bitfield field(length);
    size_t limit = static_cast<size_t>(field.m_nLength);
    for (size_t b = 0; b < count && b * 8 < limit; ++b)
    {
        // With length 10 and bytes FF C0, the second byte gives pieces 8 and 9 and its other six
        // bits are skipped.
        for (size_t j = 0; j < 8 && b * 8 + j < limit; ++j)
        {
            if ((bytes[b] & (0x80u >> j)) != 0)
            {
                field.m_bits[b * 8 + j] = 1;
                --field.m_nMissing;
            }
        }
    }
    return field;
}

void Bitfield::Set(int32_t i, bool value)
{
    // The old bit is uncounted before the new one is counted, so setting a piece twice lowers the
    // missing count once.
    uint32_t& word = m_bits[static_cast<size_t>(i)];
    if (word != 0)
    {
        ++m_nMissing;
    }
    if (value)
    {
        --m_nMissing;
    }
    word = value ? 1 : 0;
}

std::string Bitfield::ToString() const
{
    std::string out((static_cast<size_t>(m_nLength) + 7) / 8, '\0');
    for (size_t i = 0; i < static_cast<size_t>(m_nLength); ++i)
    {
        if (m_bits[i] != 0)
        {
            out[i / 8] = static_cast<char>(static_cast<uint8_t>(out[i / 8]) | (0x80u >> (i % 8)));
        }
    }
    return out;
}

} // namespace Velmoran::Downloader
