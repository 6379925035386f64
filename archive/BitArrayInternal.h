// A fixed-length run of bits in a byte buffer, holding fields of up to 64 bits at any bit
// position: the storage of the compact tables. Bit i is bit (i mod 8) of byte i / 8, and a
// field's least significant bit comes first, so a field of width w at position p occupies
// bits p to p + w - 1.
// Threading: no locking; one writer at a time, any number of readers when nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmoran::Darqa
{

class BitArray
{
public:
    BitArray() = default;

    // Replaces the contents by bitCount bits, every byte set to fill.
    void Create(uint64_t bitCount, uint8_t fill);
    void Clear();
    bool IsEmpty() const { return m_bytes.empty(); }
    uint64_t BitCount() const { return m_bitCount; }
    size_t ByteCount() const { return m_bytes.size(); }

    // Stores the low width bits of value at bit position; false, with nothing written, when the
    // field would pass the end of the array or width is above 64.
    bool Write(uint64_t position, uint32_t width, uint64_t value);
    // The field of width bits at position; false when it would pass the end.
    bool Read(uint64_t position, uint32_t width, uint64_t* value) const;

private:
    std::vector<uint8_t> m_bytes;
    uint64_t m_bitCount = 0;
};

// The number of bits value needs: the position of its highest set bit plus one, 0 for 0.
uint32_t BitLength(uint64_t value);

} // namespace Velmoran::Darqa
