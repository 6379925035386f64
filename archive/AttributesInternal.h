// The layout of "(attributes)": an 8-byte header {version, flags} and, per block entry in
// block order, a CRC-32 array (flag 1), a 64-bit file time array (flag 2) and an MD5 array
// (flag 4), one after the other in that order, all little-endian.
// AttributesLayout checks a file read from an archive before any value is taken from it;
// AttributesImage builds the arrays the writer stores.
//
// Threading: plain data; one thread at a time per object.
#pragma once

#include "core/ByteBuffer.h"

#include <cstdint>

namespace Velmoran::Darqa
{

inline constexpr std::uint32_t k_attributesVersion = 100;
inline constexpr std::uint32_t k_attributesCRC32 = 1;
inline constexpr std::uint32_t k_attributesFileTime = 2;
inline constexpr std::uint32_t k_attributesMD5 = 4;
inline constexpr std::uint32_t k_attributesAll = k_attributesCRC32 | k_attributesFileTime | k_attributesMD5;
inline constexpr std::uint32_t k_attributesHeaderSize = 8;

// Where the arrays of a checked "(attributes)" lie; a missing array is null.
struct AttributesLayout
{
    std::uint32_t version = 0;
    std::uint32_t flags = 0;
    const std::uint8_t* crcs = nullptr;
    const std::uint8_t* times = nullptr;
    const std::uint8_t* digests = nullptr;

    std::uint32_t CRC(std::uint32_t block) const;
    std::uint64_t Time(std::uint32_t block) const;
    const std::uint8_t* Digest(std::uint32_t block) const
    {
        return digests + 16 * static_cast<std::size_t>(block);
    }
};

// Largest "(attributes)" taken for an archive of this many blocks; a larger one is ignored.
std::uint64_t AttributesSizeLimit(std::uint32_t blockCount);

// True when size bytes at data are an "(attributes)" for blockCount blocks: at least the
// header and at most AttributesSizeLimit, with the arrays its flags announce inside the file,
// and filling it exactly when no unknown flag leaves room for more. The version is not
// checked. The layout points into data.
bool ParseAttributes(const std::uint8_t* data, std::uint64_t size, std::uint32_t blockCount,
                     AttributesLayout* out);

// The three arrays of a new "(attributes)" (version 100, flags 7) for count entries, all zero
// until set.
class AttributesImage
{
public:
    explicit AttributesImage(std::uint32_t count);
    AttributesImage(const AttributesImage&) = delete;
    AttributesImage& operator=(const AttributesImage&) = delete;

    void Set(std::uint32_t index, std::uint32_t crc, std::uint64_t time, const std::uint8_t digest[16]);

    std::uint32_t Count() const { return m_count; }
    // Total bytes of the file: header and the three arrays.
    std::uint32_t FileSize() const { return k_attributesHeaderSize + 28 * m_count; }
    const std::uint8_t* Header() const { return m_header; }
    const ByteBuffer& CRCs() const { return m_crcs; }
    const ByteBuffer& Times() const { return m_times; }
    const ByteBuffer& Digests() const { return m_digests; }

private:
    std::uint32_t m_count;
    std::uint8_t m_header[k_attributesHeaderSize];
    ByteBuffer m_crcs;
    ByteBuffer m_times;
    ByteBuffer m_digests;
};

} // namespace Velmoran::Darqa
