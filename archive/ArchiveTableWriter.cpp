/*
 * Works out hash table sizes and packs table images; WriteArchiveChanges places each table after
 * the first by the packed size of the one before it.
 */
#include "archive/ArchiveTableWriterInternal.h"

#include "archive/CompressionInternal.h"
#include "archive/NameHashInternal.h"

namespace Velmoran::Darqa
{

std::uint32_t HashSlotCountForBlocks(std::uint32_t blockCount)
{
    if (blockCount >= 32768 && blockCount <= 65535)
    {
        // The formula below would give 131072 from 49153 blocks up, as 49153 * 4 / 3 is 65537.
        return 65536;
    }
    // Widened first, since four times the count overflows 32 bits from 2^30 blocks; 100 blocks
    // want 133 slots and get 256.
    std::uint64_t wanted = std::uint64_t(blockCount) * 4 / 3;
    std::uint64_t count = 4;
    while (count < wanted)
    {
        count *= 2;
    }
    // A block count near 2^32 cannot be placed anyway; the cap keeps the result a valid count.
    return count > 0x80000000u ? 0x80000000u : std::uint32_t(count);
}

std::uint32_t GrownHashSlotCount(std::uint32_t slotCount)
{
    std::uint64_t doubled = std::uint64_t(slotCount) * 2;
    if (doubled > 0x80000000u)
    {
        return 0x80000000u;
    }
    return doubled > 65536 ? std::uint32_t(doubled) : 65536;
}

void PackTableImage(std::vector<std::uint8_t>* image, bool compress, std::uint32_t key)
{
    std::uint32_t size = std::uint32_t(image->size());
    if (compress && size > 0)
    {
        std::vector<std::uint8_t> packed(size);
        std::uint32_t packedSize = size;
        std::uint32_t checksumWanted = 0;
        const CompressionPair zlib{k_compressZlib, 0};
        if (System_KComp::Compress(packed.data(), &packedSize, &checksumWanted, image->data(), size, 1,
                                   &zlib) &&
            packedSize < size)
        {
            packed.resize(packedSize);
            image->swap(packed);
        }
    }
    // Comes after compression because ReadArchiveTable deciphers the stored bytes before it
    // expands them.
    EncipherWords(image->data(), image->size(), key);
}

} // namespace Velmoran::Darqa
