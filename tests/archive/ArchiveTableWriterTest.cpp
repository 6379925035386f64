/*
 * Checks the pure helpers behind the table rewrite: how many hash slots a block count gets, how a
 * full table grows, and how a table image is packed. The packing test undoes the steps in reverse,
 * first deciphering and then decompressing, and compares with the input.
 */
#include "archive/ArchiveTableWriterInternal.h"

#include "archive/CompressionInternal.h"
#include "archive/FormatConstantsInternal.h"
#include "archive/NameHashInternal.h"

#include <gtest/gtest.h>

#include <random>

using namespace Velmoran::Darqa;

namespace
{

TEST(ArchiveTableWriterTest, HashSlotCountsForBlockCounts)
{
    // A power of two, at least 4 and at most three quarters full: 12 blocks fit 16 slots, 13 need
    // 32. The exception is 65536 slots, which serve up to 65535 blocks.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 4},          {1, 4},          {3, 4},          {4, 8},          {5, 8},
        {10, 16},        {12, 16},        {13, 32},        {24575, 32768},  {24576, 32768},
        {24577, 65536},  {32767, 65536},  {32768, 65536},  {40000, 65536},  {65535, 65536},
        {65536, 131072}, {70000, 131072}, {98304, 131072}, {98305, 262144},
    };
    for (auto [blocks, slots] : cases)
    {
        EXPECT_EQ(HashSlotCountForBlocks(blocks), slots) << blocks << " blocks";
    }
}

TEST(ArchiveTableWriterTest, FullTablesGrowToAtLeast65536)
{
    // Growth doubles the table, but never to less than 65536 slots.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {4, 65536}, {16, 65536}, {65536, 131072}, {131072, 262144}, {1u << 20, 1u << 21},
    };
    for (auto [from, to] : cases)
    {
        EXPECT_EQ(GrownHashSlotCount(from), to) << from << " slots";
    }
}

TEST(ArchiveTableWriterTest, TableImagesAreCompressedOnlyWhenAskedAndSmaller)
{
    std::vector<std::uint8_t> empty(16 * 64, 0xFF); // an empty hash table of 64 slots
    std::vector<std::uint8_t> noise(16 * 64);
    std::mt19937 random(3);
    for (std::uint8_t& byte : noise)
    {
        byte = std::uint8_t(random());
    }
    struct Case
    {
        const std::vector<std::uint8_t>* image;
        bool compress;
        bool expectSmaller;
    };
    const Case cases[] = {{&empty, false, false}, {&empty, true, true}, {&noise, true, false}};
    for (const Case& c : cases)
    {
        std::vector<std::uint8_t> stored = *c.image;
        PackTableImage(&stored, c.compress, k_hashTableKey);
        EXPECT_EQ(stored.size() < c.image->size(), c.expectSmaller);
        DecipherWords(stored.data(), stored.size(), k_hashTableKey);
        std::vector<std::uint8_t> plain(c.image->size());
        // An unchanged size is the only sign that the image was stored uncompressed, so noise that
        // would not shrink must keep its exact length.
        if (stored.size() == c.image->size())
        {
            plain = stored;
        }
        else
        {
            std::uint32_t size = std::uint32_t(plain.size());
            ASSERT_TRUE(
                System_KComp::Decompress(plain.data(), &size, stored.data(), std::uint32_t(stored.size())));
        }
        EXPECT_EQ(plain, *c.image);
    }
}

} // namespace
