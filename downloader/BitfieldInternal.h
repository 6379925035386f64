// The set of pieces one side of a download has, as the bitfield message carries it. One word per
// piece keeps every test and update a single access.
// Threading: none; each set belongs to one owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

class Bitfield
{
public:
    Bitfield() = default;
    explicit Bitfield(int32_t length);

    // A message body with bits beyond the length leaves them unread; an empty body is all clear.
    static Bitfield FromBytes(int32_t length, const uint8_t* bytes, size_t count);

    bool Get(int32_t i) const { return m_bits[static_cast<size_t>(i)] != 0; }
    void Set(int32_t i, bool value);
    int32_t Length() const { return m_nLength; }
    int32_t Missing() const { return m_nMissing; }
    // Eight pieces a byte, the first in the most significant bit, the last byte padded with zeros.
    std::string ToString() const;

private:
    std::vector<uint32_t> m_bits;
    int32_t m_nLength = 0;
    int32_t m_nMissing = 0;
};

} // namespace Velmoran::Downloader
