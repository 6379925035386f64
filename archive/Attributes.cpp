/*
 * Turns a raw "(attributes)" file into typed lookups and builds the arrays of a new one.
 * ParseAttributes copies nothing: it points AttributesLayout into the caller's bytes, so those
 * must outlive the layout, and the accessors then decode single values on request. AttributesImage
 * goes the other way, starting zeroed and taking one entry per Set.
 */
#include "archive/AttributesInternal.h"

#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace Velmoran::Darqa
{

// Neither the index nor a missing array is checked here: block must be below the count given to
// ParseAttributes, and crcs must not be null.
std::uint32_t AttributesLayout::CRC(std::uint32_t block) const
{
    return LoadLittle32(crcs + 4 * static_cast<std::size_t>(block));
}

std::uint64_t AttributesLayout::Time(std::uint32_t block) const
{
    return LoadLittle64(times + 8 * static_cast<std::size_t>(block));
}

std::uint64_t AttributesSizeLimit(std::uint32_t blockCount)
{
    // Counted in 64 bits: a block count from a damaged header must not wrap the limit round.
    return std::uint64_t{blockCount} * 512 + k_attributesHeaderSize;
}

bool ParseAttributes(const std::uint8_t* data, std::uint64_t size, std::uint32_t blockCount,
                     AttributesLayout* out)
{
    *out = AttributesLayout{};
    // The layout was reset just before, so a refused file leaves all arrays null.
    if (!data || size < k_attributesHeaderSize || size > AttributesSizeLimit(blockCount))
        return false;
    const std::uint32_t version = LoadLittle32(data);
    const std::uint32_t flags = LoadLittle32(data + 4);
    const std::uint64_t n = blockCount;
    std::uint64_t expected = 0;
    if (flags & k_attributesCRC32)
        expected += 4 * n;
    if (flags & k_attributesFileTime)
        expected += 8 * n;
    if (flags & k_attributesMD5)
        expected += 16 * n;
    const std::uint64_t available = size - k_attributesHeaderSize;
    // Three blocks with flags 7 need 12 + 24 + 48 = 84 bytes, a file of 92 with its header. An
    // unknown flag may announce further arrays, so then surplus bytes are accepted, but never
    // missing ones.
    if (expected > available || ((flags & ~k_attributesAll) == 0 && expected != available))
        return false;

    out->version = version;
    out->flags = flags;
    const std::uint8_t* array = data + k_attributesHeaderSize;
    if (flags & k_attributesCRC32)
    {
        out->crcs = array;
        array += 4 * n;
    }
    if (flags & k_attributesFileTime)
    {
        out->times = array;
        array += 8 * n;
    }
    if (flags & k_attributesMD5)
        out->digests = array;
    return true;
}

AttributesImage::AttributesImage(std::uint32_t count)
    : m_count(count), m_crcs(4 * count), m_times(8 * count), m_digests(16 * count)
{
    StoreLittle32(m_header, k_attributesVersion);
    StoreLittle32(m_header + 4, k_attributesAll);
    std::fill_n(m_crcs.Data(), m_crcs.Size(), std::uint8_t{0});
    std::fill_n(m_times.Data(), m_times.Size(), std::uint8_t{0});
    std::fill_n(m_digests.Data(), m_digests.Size(), std::uint8_t{0});
}

void AttributesImage::Set(std::uint32_t index, std::uint32_t crc, std::uint64_t time,
                          const std::uint8_t digest[16])
{
    // An index past the end is dropped silently, leaving the other entries as they were.
    if (index >= m_count)
        return;
    StoreLittle32(m_crcs.Data() + 4 * static_cast<std::size_t>(index), crc);
    StoreLittle64(m_times.Data() + 8 * static_cast<std::size_t>(index), time);
    std::memcpy(m_digests.Data() + 16 * static_cast<std::size_t>(index), digest, 16);
}

} // namespace Velmoran::Darqa
