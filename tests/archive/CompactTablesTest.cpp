// The compact tables' parts: the bit-packed block table and the name table, on records and
// hashes made by the test.
#include "archive/CompactTablesInternal.h"
#include "archive/KFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace Velmoran::Darqa;

namespace
{

// Fills each field from the seeded generator, so a field the table drops or mixes up shows in the
// comparison. The position stays below 2^40 and the file size below 100000, which fits in 17 bits;
// the digest flag is 0 or 1, the values one bit can hold.
BlockInfo MakeBlock(std::mt19937_64& random, uint32_t flags)
{
    BlockInfo block{};
    block.m_position = random() % (uint64_t(1) << 40);
    block.m_storedSize = uint32_t(random());
    block.m_fileSize = uint32_t(random() % 100000);
    block.m_flags = flags;
    block.m_fileTime = random();
    block.m_crc32 = uint32_t(random());
    for (uint8_t& byte : block.m_md5)
        byte = uint8_t(random());
    block.m_digestCheck = uint32_t(random() % 2);
    return block;
}

// Here a is the record read from the table and b the one put in. Position, sizes and flags must
// match whatever the open flags are; an attribute the flags do not keep must read back as zero,
// not as leftover memory.
void ExpectSame(const BlockInfo& a, const BlockInfo& b, uint32_t openFlags, uint32_t index)
{
    EXPECT_EQ(a.m_position, b.m_position) << index;
    EXPECT_EQ(a.m_storedSize, b.m_storedSize) << index;
    EXPECT_EQ(a.m_fileSize, b.m_fileSize) << index;
    EXPECT_EQ(a.m_flags, b.m_flags) << index;
    EXPECT_EQ(a.m_crc32, (openFlags & k_openKeepCRCs) ? b.m_crc32 : 0u) << index;
    EXPECT_EQ(a.m_fileTime, (openFlags & k_openKeepFileTimes) ? b.m_fileTime : 0u) << index;
    uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(a.m_md5, (openFlags & k_openKeepDigests) ? b.m_md5 : zero, 16), 0) << index;
    EXPECT_EQ(a.m_digestCheck, (openFlags & k_openKeepDigestFlags) ? b.m_digestCheck : 0u) << index;
}

// Every record comes back as stored, with exactly the attributes the open flags keep, for
// one, two and three distinct flag values (no flag index, then 2 bits of it).
TEST(CompactBlockTableTest, RecordsRoundTripWithTheKeptAttributes)
{
    const uint32_t flagSets[][3] = {{0x80000200, 0x80000200, 0x80000200},
                                    {0x80000000, 0x81000200, 0x81000200},
                                    {0x80000000, 0x84000200, 0x81000200}};
    const uint32_t openFlagSets[] = {0, k_openKeepCRCs | k_openKeepDigests,
                                     k_openKeepFileTimes | k_openKeepDigestFlags | k_openKeepCRCs |
                                         k_openKeepDigests};
    std::mt19937_64 random(5);
    for (const auto& flags : flagSets)
        for (uint32_t openFlags : openFlagSets)
        {
            std::vector<BlockInfo> blocks;
            for (uint32_t i = 0; i < 500; ++i)
                blocks.push_back(MakeBlock(random, flags[i % 3]));
            CompactBlockTable table;
            table.Init(uint32_t(blocks.size()), openFlags);
            ASSERT_TRUE(table.Build(blocks));
            ASSERT_EQ(table.Count(), 500u);
            for (uint32_t i = 0; i < blocks.size(); ++i)
            {
                BlockInfo back;
                ASSERT_TRUE(table.Get(i, &back));
                ExpectSame(back, blocks[i], openFlags, i);
            }
            BlockInfo outside;
            // Valid indices run from 0 to 499, so 500 is the first one Get must refuse.
            EXPECT_FALSE(table.Get(500, &outside));
        }
}

TEST(CompactBlockTableTest, SetStoresWhatFitsAndRefusesTheRest)
{
    std::mt19937_64 random(9);
    std::vector<BlockInfo> blocks = {MakeBlock(random, 0x80000200), MakeBlock(random, 0x80000000)};
    blocks[0].m_fileSize = 1000;
    // 70000 lies between 65536 and 131072, so the size field needs 17 bits. That leaves room for
    // 65535 in the other record and none for 1 << 17, which takes 18 bits.
    blocks[1].m_fileSize = 70000;
    CompactBlockTable table;
    table.Init(2, k_openKeepDigestFlags);
    ASSERT_TRUE(table.Build(blocks));

    BlockInfo changed = blocks[0];
    changed.m_fileSize = 65535;
    // This flag value belongs to the second record, so the table has known it since Build and
    // record 0 can switch to it.
    changed.m_flags = 0x80000000;
    changed.m_digestCheck = 1;
    ASSERT_TRUE(table.Set(0, changed));
    BlockInfo back;
    ASSERT_TRUE(table.Get(0, &back));
    ExpectSame(back, changed, k_openKeepDigestFlags, 0);

    // Set left this bit at 1, so the 0 read back can come from this call alone.
    table.StoreFlagBit(0, 0);
    ASSERT_TRUE(table.Get(0, &back));
    EXPECT_EQ(back.m_digestCheck, 0u);
    EXPECT_EQ(back.m_fileSize, 65535u) << "the digest bit is the entry's last bit, next to nothing else";
    ASSERT_TRUE(table.Get(1, &back));
    ExpectSame(back, blocks[1], k_openKeepDigestFlags, 1);

    // A size wider than its field, or a flag value the table never saw, cannot be described.
    BlockInfo wide = blocks[1];
    wide.m_fileSize = 1u << 17;
    EXPECT_FALSE(table.Set(1, wide));
    BlockInfo marker = blocks[1];
    // Gives 0x82000000, which is neither of the two values Build saw.
    marker.m_flags |= 0x02000000;
    EXPECT_FALSE(table.Set(1, marker));
    // A refused Set must leave the old entry whole, with no field half written.
    ASSERT_TRUE(table.Get(1, &back));
    ExpectSame(back, blocks[1], k_openKeepDigestFlags, 1);

    CompactBlockTable empty;
    empty.Init(0, 0);
    ASSERT_TRUE(empty.Build({}));
    EXPECT_FALSE(empty.Get(0, &back));
}

class CompactNameTableTest : public ::testing::Test
{
protected:
    // Insert and Find take the block table as well, so it is built and given its name hashes
    // before the names are created for the same number of blocks. The records carry nothing but a
    // flag value, because the name tests compare none of their fields.
    void Make(uint32_t count)
    {
        std::vector<BlockInfo> blocks(count);
        for (BlockInfo& block : blocks)
            block.m_flags = 0x80000000;
        m_blocks.Init(count, 0);
        ASSERT_TRUE(m_blocks.Build(blocks));
        m_blocks.CreateNameHashes(56);
        ASSERT_TRUE(m_names.Create(count));
    }
    CompactBlockTable m_blocks;
    CompactNameTable m_names;
};

TEST_F(CompactNameTableTest, FindsEveryInsertedHashAndNothingElse)
{
    const uint32_t count = 3000;
    Make(count);
    std::mt19937_64 random(3);
    std::vector<uint64_t> hashes;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Every fourth hash lies one capacity (4000 slots) above the one before: same home slot,
        // same tag, different low bits, so the probe has to step past a matching tag.
        uint64_t h = i % 4 == 0 && i > 0 ? hashes.back() + 4000 : random();
        hashes.push_back(h);
        ASSERT_TRUE(m_names.Insert(h, i, m_blocks)) << i;
    }
    // Looked up after the last insert, when the table is at its fullest: 3000 names in 4000 slots,
    // so probes have to pass slots taken by other names.
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(m_names.Find(hashes[i], m_blocks), int32_t(i));
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(m_names.Find(random(), m_blocks), -1);
    // The top bit is always set before use, so it does not tell names apart.
    EXPECT_EQ(m_names.Find(hashes[1] ^ (uint64_t(1) << 63), m_blocks), 1);
}

TEST_F(CompactNameTableTest, DuplicatesSecondNamesAndEmptyArchivesFail)
{
    Make(4);
    EXPECT_TRUE(m_names.Insert(0x1111, 0, m_blocks));
    EXPECT_FALSE(m_names.Insert(0x1111, 1, m_blocks)) << "same hash twice";
    EXPECT_FALSE(m_names.Insert(0x2222, 0, m_blocks)) << "second name for one block";
    EXPECT_FALSE(m_names.Insert(0x3333, 4, m_blocks)) << "block out of range";
    // The three refused inserts must not have touched the first name, which still leads to block
    // 0.
    EXPECT_EQ(m_names.Find(0x1111, m_blocks), 0);

    CompactNameTable empty;
    // A table for no blocks cannot be created, yet it must still answer: Insert refuses and Find
    // gives -1, with no slot to look in.
    EXPECT_FALSE(empty.Create(0));
    EXPECT_FALSE(empty.Insert(0x1111, 0, m_blocks));
    EXPECT_EQ(empty.Find(0x1111, m_blocks), -1);
}

} // namespace
