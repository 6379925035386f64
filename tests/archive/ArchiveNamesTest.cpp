/*
 * Builds small archives in memory and checks how the tables load, how the hash table is resized
 * and how the collected names are shared. ArchiveWithAttributes and Attributes make the input
 * bytes, OpenBytes turns them into a handle, and BlockOf and ExpectEveryNameFound read results
 * back by block number. Those numbers follow the order of the Add calls, so helpers and
 * expectations must change together. Several tests capture standard error, because the messages
 * written there are part of what is checked.
 */
#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNameSetInternal.h"
#include "archive/ArchiveNamesInternal.h"
#include "archive/KFile.h"
#include "archive/NameHashInternal.h"
#include "core/IOUnit.h"
#include "platform/ByteOrder.h"
#include "tests/archive/ArchiveBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Velmoran;
using namespace Velmoran::Darqa;
using Velmoran::Testing::ArchiveBuilder;

namespace
{

KFileArchiveHandle OpenBytes(std::vector<std::uint8_t> bytes, const char* name = "names.drq")
{
    return Velmoran::Testing::OpenArchiveBytes(std::move(bytes), name);
}

const char* const k_names[] = {"one.txt", "Two\\two.txt", "three"};

// Three files and a listfile naming them, then "(attributes)" as given (none when empty).
std::vector<std::uint8_t> ArchiveWithAttributes(const std::string& attributes, std::uint32_t hashCount = 16)
{
    // The order of the Add calls fixes the block numbers: 0 to 2 for k_names, 3 for the listfile
    // and 4 for the attributes file. With empty attributes the archive has four blocks instead of
    // five.
    ArchiveBuilder builder;
    builder.m_hashCount = hashCount;
    builder.Add(k_names[0], "first").Add(k_names[1], "second").Add(k_names[2], "third");
    builder.Add("(listfile)", "one.txt\r\nTwo\\two.txt\r\nthree\r\n");
    if (!attributes.empty())
        builder.Add("(attributes)", attributes);
    return builder.Build();
}

// An "(attributes)" for n blocks with the given flags: block i gets CRC 0x100 + i, time
// 0x0102030400000000 + i and an MD5 of bytes 0x40 + i; `extra` bytes follow the arrays.
std::string Attributes(std::uint32_t n, std::uint32_t flags, std::uint32_t extra = 0)
{
    // The first eight bytes are two little-endian words, 100 and the flags. The arrays selected by
    // flag bits 1, 2 and 4 follow in that order, at 4, 8 and 16 bytes a block. For five blocks,
    // flags 7 give 8 + 28 * 5 = 148 bytes and flags 5 give 108.
    std::string out(8, '\0');
    StoreLittle32(reinterpret_cast<std::uint8_t*>(out.data()), 100);
    StoreLittle32(reinterpret_cast<std::uint8_t*>(out.data()) + 4, flags);
    std::uint8_t word[8];
    if (flags & 1)
        for (std::uint32_t i = 0; i < n; ++i)
        {
            StoreLittle32(word, 0x100 + i);
            out.append(reinterpret_cast<char*>(word), 4);
        }
    if (flags & 2)
        for (std::uint32_t i = 0; i < n; ++i)
        {
            StoreLittle64(word, 0x0102030400000000ull + i);
            out.append(reinterpret_cast<char*>(word), 8);
        }
    if (flags & 4)
        for (std::uint32_t i = 0; i < n; ++i)
            out.append(16, static_cast<char>(0x40 + i));
    out.append(extra, '\x5A');
    return out;
}

struct Loaded
{
    std::uint32_t crc;
    std::uint64_t time;
    // One byte is enough to identify the MD5, since Attributes fills all 16 bytes of a block's MD5
    // with the same value.
    std::uint8_t md5First;
};

Loaded BlockOf(KFileArchiveHandle archive, std::uint32_t block)
{
    BlockInfo info{};
    // EXPECT is used because the ASSERT macros need a function returning void. If the call fails,
    // the comparison still runs on a zeroed BlockInfo.
    EXPECT_TRUE(GetBlockInfo(archive, block, &info));
    return {info.m_crc32, info.m_fileTime, info.m_md5[0]};
}

TEST(ArchiveAttributes, LoadedWithTheTablesWhenTheirSizeIsRight)
{
    const std::uint32_t n = 5; // three files, the listfile and the attributes file
    struct Case
    {
        const char* what;
        std::string attributes;
        bool taken;
        bool times;
    };
    // For n = 5 the sizes are 148, 108, 112, 120, 147 and 2577 bytes. The 112 bytes fail and the
    // 120 pass because only the latter's flags have 0x10 set. That bit does not lift the upper
    // limit of 5 * 512 + 8 = 2568, so the last case is refused.
    const Case cases[] = {
        {"flags 7", Attributes(n, 7), true, true},
        {"flags 5, exactly 8 + 20n", Attributes(n, 5), true, false},
        {"flags 5, longer", Attributes(n, 5, 4), false, false},
        {"flags 0x15 may be longer", Attributes(n, 0x15, 12), true, false},
        {"flags 7, too short", Attributes(n, 7).substr(0, 8 + 28 * n - 1), false, false},
        {"beyond n x 512 + 8", Attributes(n, 0x17, 512 * n + 8 - 28 * n + 1), false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        KFileArchiveHandle archive = OpenBytes(ArchiveWithAttributes(c.attributes));
        ASSERT_NE(archive, nullptr);
        // Capturing has to start before the first lookup, as that is when the tables are loaded
        // and the message about the attributes can appear.
        testing::internal::CaptureStderr();
        EXPECT_EQ(KFileHasFile(archive, "three", 0, nullptr), k_lookupInArchive);
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(messages.find("Unable to read extra attributes") == std::string::npos, c.taken) << messages;
        for (std::uint32_t block = 0; block < n; ++block)
        {
            const Loaded loaded = BlockOf(archive, block);
            // A refused attributes file leaves zeros in each block, with no partial result. When
            // taken, block 3 has CRC 0x103 and MD5 byte 0x43; its time stays 0 unless flag 2 was
            // set.
            EXPECT_EQ(loaded.crc, c.taken ? 0x100 + block : 0) << block;
            EXPECT_EQ(loaded.time, c.times ? 0x0102030400000000ull + block : 0) << block;
            EXPECT_EQ(loaded.md5First, c.taken ? 0x40 + block : 0) << block;
        }
        EXPECT_TRUE(KFileCloseArchive(archive));
    }

    // No "(attributes)" at all: said on standard error, the tables still load.
    KFileArchiveHandle archive = OpenBytes(ArchiveWithAttributes(""), "bare.drq");
    ASSERT_NE(archive, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(KFileHasFile(archive, "one.txt", 0, nullptr), k_lookupInArchive);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to read extra attributes: \"bare.drq\""),
              std::string::npos);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// Every name of the archive still finds its own block.
void ExpectEveryNameFound(Archive* archive)
{
    // The position in this array is the expected block index, so it must match the order in
    // ArchiveWithAttributes.
    const char* const all[] = {k_names[0], k_names[1], k_names[2], "(listfile)"};
    for (std::uint32_t block = 0; block < 4; ++block)
    {
        const std::int32_t slot = FindHashEntry(archive, all[block], true, nullptr);
        // Stops a negative slot from being used as an index below. The ASSERT leaves only this
        // helper, and the calling test goes on.
        ASSERT_GE(slot, 0) << all[block];
        EXPECT_EQ(archive->m_hashTable[slot].m_blockIndex, block) << all[block];
    }
}

TEST(ArchiveHashTable, ResizeRehashesEveryNamedEntry)
{
    KFileArchiveHandle archive = OpenBytes(ArchiveWithAttributes("", 16));
    ASSERT_NE(archive, nullptr);
    // This archive has no attributes file, so loading its tables writes a message; it is captured
    // and discarded here.
    testing::internal::CaptureStderr();
    LoadArchiveTables(archive);
    testing::internal::GetCapturedStderr();
    {
        // The inner scope ends the lock's lifetime before the archive is closed.
        ArchiveLock lock(archive);
        ASSERT_TRUE(ResizeHashTable(archive, 4)); // four entries, four slots
        EXPECT_EQ(archive->m_hashTable.size(), 4u);
        EXPECT_EQ(archive->m_header.m_hashCount, 4u);
        ExpectEveryNameFound(archive);
        EXPECT_TRUE(ResizeHashTable(archive, 64));
        EXPECT_EQ(archive->m_header.m_hashCount, 64u);
        ExpectEveryNameFound(archive);

        // Two slots are a power of two but too few for four entries, while 48 would hold them but
        // is not a power of two, so each call tests one condition.
        EXPECT_FALSE(ResizeHashTable(archive, 2)) << "no room for four entries";
        EXPECT_FALSE(ResizeHashTable(archive, 48)) << "not a power of two";
        EXPECT_FALSE(ResizeHashTable(archive, 0));
        EXPECT_EQ(archive->m_header.m_hashCount, 64u) << "a failed resize keeps the table";
        ExpectEveryNameFound(archive);
        EXPECT_EQ(GetArchiveNameUsers(archive), 0u) << "every resize gives its user back";
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(ArchiveHashTable, ResizeNeedsANameForEveryEntry)
{
    ArchiveBuilder builder;
    // The listfile leaves out "unnamed", so one entry has no known name to rehash it by and the
    // resize must fail.
    builder.Add("named", "1").Add("unnamed", "2").Add("(listfile)", "named\r\n");
    KFileArchiveHandle archive = OpenBytes(builder.Build(), "partial.drq");
    ASSERT_NE(archive, nullptr);
    testing::internal::CaptureStderr();
    {
        ArchiveLock lock(archive);
        EXPECT_FALSE(ResizeHashTable(archive, 64));
        EXPECT_EQ(archive->m_header.m_hashCount, 16u);
        // The failed resize must also give back the user it took on the names.
        EXPECT_EQ(GetArchiveNameUsers(archive), 0u);
    }
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("Archive \"partial.drq\" has an incomplete listfile!"),
        std::string::npos);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(ArchiveNames, CollectionCountsUsersAndRemovalDropsEverySpelling)
{
    // An "(attributes)" without arrays: CRCs made up here would fail the reads of the listfile.
    KFileArchiveHandle archive = OpenBytes(ArchiveWithAttributes(Attributes(5, 0x10)));
    ASSERT_NE(archive, nullptr);
    ArchiveLock lock(archive);
    ASSERT_TRUE(CollectArchiveNames(archive));
    ASSERT_TRUE(CollectArchiveNames(archive)) << "the cached result";
    EXPECT_EQ(GetArchiveNameUsers(archive), 2u);
    const ArchiveNameSet& names = *archive->m_nameSet;
    // The value is 1 for a name listed in the listfile and 0 for the special files, which its text
    // does not mention.
    EXPECT_EQ(names.Names().at("Two\\two.txt"), 1);
    EXPECT_EQ(names.Names().at("(listfile)"), 0);
    EXPECT_EQ(names.Names().at("(attributes)"), 0);
    EXPECT_FALSE(names.Contains("(signature)")) << "only special files the archive holds";

    // Both the slash and the letter case differ from the stored spelling, and the name must still
    // be dropped.
    DropArchiveName(archive, "two/TWO.TXT");
    EXPECT_FALSE(names.Contains("Two\\two.txt"));
    AddArchiveName(archive, "New\\file");
    // The names come out sorted, not in the order they were added, and the special ones with value
    // 0 are left out.
    EXPECT_EQ(BuildListfileText(names), "New\\file\r\none.txt\r\nthree\r\n");
    DropArchiveName(archive, "NEW/File");
    EXPECT_FALSE(names.Contains("New\\file")) << "a name added after the first removal, dropped by another spelling";

    ReleaseArchiveNames(archive);
    // Five names were collected, one was dropped, and one was added and dropped again, which
    // leaves "one.txt", "three" and the two special files.
    EXPECT_EQ(names.Size(), 4u) << "still held by one user";
    ReleaseArchiveNames(archive);
    EXPECT_EQ(archive->m_nameSet->Size(), 0u) << "the last user empties the set";
    ReleaseArchiveNames(archive); // one release too many does nothing
    EXPECT_EQ(GetArchiveNameUsers(archive), 0u);
}

} // namespace
