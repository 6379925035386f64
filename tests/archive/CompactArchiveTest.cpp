// Archives opened with compact tables answer every lookup as the loaded tables do, and fall
// back to the hash table whenever the listfile cannot name every file exactly once.
#include "ToolRunner.h"
#include "archive/ArchiveInternal.h"
#include "archive/CompactTablesInternal.h"
#include "archive/KFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

using namespace Velmoran::Darqa;

namespace
{

constexpr uint32_t k_keepAll =
    k_openKeepCRCs | k_openKeepDigests | k_openKeepFileTimes | k_openKeepDigestFlags;

class CompactArchiveTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new Velmoran::Testing::TempDir();
        // The archives are generated once and shared by the tests through s_dir, so no test may
        // change them.
        ASSERT_EQ(Velmoran::Testing::RunTool(
                      {"python3", VELMORAN_TEST_DIR "/fixtures/compact_fixtures.py", s_dir->Path(), "100000"},
                      "/dev/null", "/dev/null", 300),
                  0);
    }
    static void TearDownTestSuite() { delete s_dir; }

    static KFileArchiveHandle Open(const std::string& name, uint32_t flags)
    {
        KFileArchiveHandle handle = nullptr;
        // A failed open is recorded but does not stop the test, so the returned handle can be
        // null.
        EXPECT_TRUE(KFileOpenArchive((*s_dir / name).c_str(), 0, flags, &handle)) << name;
        return handle;
    }
    static std::vector<std::string> Lines(const std::string& name)
    {
        std::istringstream in(Velmoran::Testing::ReadTextFile(*s_dir / name));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The lookup status, block index and record of a name in one archive.
    struct Resolved
    {
        uint32_t m_status = 0;
        int32_t m_block = -1;
        BlockInfo m_info{};
    };
    static Resolved Resolve(KFileArchiveHandle handle, const std::string& name)
    {
        Resolved out;
        Archive* found = nullptr;
        int32_t hashIndex = -1;
        char path[260] = "";
        // found comes back with a reference that ReleaseArchive gives up, so the block record has
        // to be read before that call.
        out.m_status = FindFile(handle, name.c_str(), nullptr, 0, &found, &out.m_block, &hashIndex, path);
        if (found)
        {
            if (out.m_block >= 0)
            {
                EXPECT_TRUE(GetBlockInfo(TableArchive(found), uint32_t(out.m_block), &out.m_info)) << name;
            }
            ReleaseArchive(found);
        }
        return out;
    }
    // The plain archive is the reference. Attributes not asked for in kept must read as zero in
    // the compact one: with kept = 0, the expected CRC is 0 whatever the plain archive holds. The
    // two ASSERTs leave only this helper, so a caller's loop goes on with the next name.
    static void ExpectSameResolution(KFileArchiveHandle plain, KFileArchiveHandle compact,
                                     const std::string& name, uint32_t kept)
    {
        Resolved a = Resolve(plain, name), b = Resolve(compact, name);
        ASSERT_EQ(a.m_status, b.m_status) << name;
        ASSERT_EQ(a.m_block, b.m_block) << name;
        EXPECT_EQ(a.m_info.m_position, b.m_info.m_position) << name;
        EXPECT_EQ(a.m_info.m_storedSize, b.m_info.m_storedSize) << name;
        EXPECT_EQ(a.m_info.m_fileSize, b.m_info.m_fileSize) << name;
        EXPECT_EQ(a.m_info.m_flags, b.m_info.m_flags) << name;
        EXPECT_EQ((kept & k_openKeepCRCs) ? a.m_info.m_crc32 : 0u, b.m_info.m_crc32) << name;
        EXPECT_EQ((kept & k_openKeepFileTimes) ? a.m_info.m_fileTime : 0u, b.m_info.m_fileTime) << name;
        uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp((kept & k_openKeepDigests) ? a.m_info.m_md5 : zero, b.m_info.m_md5, 16), 0)
            << name;
    }
    // Both compact parts must exist and both loaded tables must be empty, or the entries would be
    // held twice. Call it after a lookup, since the tables are loaded only then.
    static bool Compacted(KFileArchiveHandle handle)
    {
        Archive* archive = GetArchivePtr(handle, false);
        return archive && archive->m_compactNames && archive->m_compactBlocks &&
               archive->m_hashTable.empty() && archive->m_blockTable.empty();
    }

    static Velmoran::Testing::TempDir* s_dir;
};

Velmoran::Testing::TempDir* CompactArchiveTest::s_dir;

TEST_F(CompactArchiveTest, EveryNameOfALargeArchiveResolvesAsWithoutCompactTables)
{
    const std::vector<std::string> names = Lines("names.txt");
    ASSERT_EQ(names.size(), 100000u);
    // The first round keeps no attributes and the second keeps all of them, so the compact block
    // entries are compared in both forms.
    for (uint32_t kept : {0u, k_keepAll})
    {
        KFileArchiveHandle plain = Open("many.drq", 0);
        KFileArchiveHandle compact = Open("many.drq", k_openCompactTables | kept);
        ASSERT_TRUE(plain && compact);
        // The first lookup loads (and compacts) the tables.
        ExpectSameResolution(plain, compact, names[0], kept);
        ASSERT_TRUE(Compacted(compact));
        ASSERT_FALSE(Compacted(plain));
        // If the plain archive had no CRCs, the attribute comparisons could be matching zeros with
        // zeros.
        ASSERT_NE(Resolve(plain, names[1]).m_info.m_crc32, 0u) << "the attributes were read";
        for (const std::string& name : names)
            ExpectSameResolution(plain, compact, name, kept);
        // Other spellings of a name, and names that are not there.
        for (std::string name : {names[12345], names[99999]})
        {
            // Turns Data\Set into data/set, since neither letter case nor the direction of slashes
            // may matter to a lookup.
            for (char& c : name)
                c = c == '\\' ? '/' : char(std::tolower(static_cast<unsigned char>(c)));
            ExpectSameResolution(plain, compact, name, kept);
            // Agreement alone would also hold if both archives missed the name, so success is
            // checked by itself.
            EXPECT_EQ(Resolve(compact, name).m_status, uint32_t(k_lookupInArchive)) << name;
        }
        // A lookup could also go wrong by giving an absent name some other file's block, so absent
        // names need their own check.
        for (const std::string& name : {std::string("Data\\Set00\\Dir000\\File_100000.txt"), std::string(""),
                                        std::string("(signature)")})
            EXPECT_EQ(Resolve(compact, name).m_status, uint32_t(k_lookupNotFound)) << name;
        ExpectSameResolution(plain, compact, "(listfile)", kept);
        ExpectSameResolution(plain, compact, "(attributes)", kept);
        KFileCloseArchiveQuietly(plain);
        KFileCloseArchiveQuietly(compact);
    }
}

TEST_F(CompactArchiveTest, ListfilesThatCannotNameEveryFileOnceKeepTheHashTable)
{
    for (const char* name : {"duplicate.drq", "blank.drq", "nolistfile.drq"})
    {
        KFileArchiveHandle plain = Open(name, 0);
        KFileArchiveHandle compact = Open(name, k_openCompactTables | k_keepAll);
        ASSERT_TRUE(plain && compact);
        // These lookups also load the tables, which is why the archive's fields are examined after
        // them.
        for (int i = 0; i < 8; ++i)
            ExpectSameResolution(plain, compact, "Art\\Image" + std::to_string(i) + ".bmp", k_keepAll);
        Archive* archive = GetArchivePtr(compact, false);
        // Names and block entries are compacted separately, so the fallback gives up only the
        // compact names and keeps the hash table for finding files.
        EXPECT_EQ(archive->m_compactNames, nullptr) << name;
        EXPECT_FALSE(archive->m_hashTable.empty()) << name;
        EXPECT_NE(archive->m_compactBlocks, nullptr) << name << ": the block entries stay compact";
        KFileCloseArchiveQuietly(plain);
        KFileCloseArchiveQuietly(compact);
    }
}

TEST_F(CompactArchiveTest, CompactTablesKnowOnlyListedNamesAndNeverServeWriters)
{
    const std::string hidden = Lines("unlisted.txt").at(0);
    KFileArchiveHandle compact = Open("unlisted.drq", k_openCompactTables);
    ASSERT_TRUE(compact);
    // The listed name is looked up first, which builds the compact tables. After that the hidden
    // name is missed although the archive holds it, as the plain open below shows.
    EXPECT_EQ(Resolve(compact, "Art\\Image3.bmp").m_status, uint32_t(k_lookupInArchive));
    ASSERT_TRUE(Compacted(compact));
    EXPECT_EQ(Resolve(compact, hidden).m_status, uint32_t(k_lookupNotFound));
    KFileCloseArchiveQuietly(compact);

    KFileArchiveHandle plain = Open("unlisted.drq", 0);
    EXPECT_EQ(Resolve(plain, hidden).m_status, uint32_t(k_lookupInArchive));
    KFileCloseArchiveQuietly(plain);

    // Opening for writing overrides the request for compact tables: the hash table stays and still
    // finds the hidden name, and the block entries are not compacted either.
    KFileArchiveHandle writable = Open("unlisted.drq", k_openCompactTables | k_openForWriting);
    EXPECT_EQ(Resolve(writable, hidden).m_status, uint32_t(k_lookupInArchive));
    EXPECT_FALSE(Compacted(writable));
    EXPECT_EQ(GetArchivePtr(writable, false)->m_compactBlocks, nullptr);
    KFileCloseArchiveQuietly(writable);
}

} // namespace
