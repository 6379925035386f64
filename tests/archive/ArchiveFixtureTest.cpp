// Archives built byte by byte from the format's tables read back through the archive API:
// where the header is found, every header version, every way a file is stored, enciphered
// files, sector checksums, and the order in which several open archives are searched.
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"

#include "ArchiveFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Velmoran::Darqa;
using Velmoran::Testing::ArchiveFixtures;
using Velmoran::Testing::Bytes;
using Velmoran::Testing::ScopedArchive;

namespace
{

// Reads the file through KFileReadFile in pieces of `chunk` bytes, so reads start and end
// inside sectors and cross their borders.
Bytes ReadInChunks(KFileArchiveHandle archive, const std::string& name, std::uint32_t chunk)
{
    // Starts as null because KFileOpenFile fills it in. The unit belongs to this helper from then
    // on and is given back by ReleaseQuietly once the loop has ended.
    Velmoran::IODarqaUnit* unit = nullptr;
    if (!KFileOpenFile(archive, name.c_str(), 0, &unit))
    {
        // The helper returns a value, so it cannot use a fatal ASSERT. It records the failure and
        // returns no bytes, which then also fails the comparison in the caller.
        ADD_FAILURE() << name << ": open failed with " << KFileGetLastError();
        return {};
    }
    Bytes contents;
    std::vector<std::uint8_t> buffer(chunk);
    for (;;)
    {
        // Reset for each call, so a read that fails without setting it appends nothing below.
        std::uint32_t count = 0;
        const bool read = KFileReadFile(unit, buffer.data(), chunk, &count);
        contents.insert(contents.end(), buffer.begin(), buffer.begin() + count);
        // A short read marks the end of the file. A 4096-byte file read by 4096 gives one full
        // piece and then a piece of 0 bytes, which ends the loop. A failed read ends it too and is
        // not reported here: the missing bytes show up when the caller compares.
        if (!read || count < chunk)
        {
            break;
        }
    }
    Velmoran::IOUnit::ReleaseQuietly(unit);
    return contents;
}

// A fixture that lists no files passes this loop without a single check. ExpectFixtureReadsBack,
// which the caller runs first, is what fails on an empty list.
void ExpectChunkedReadsBack(KFileArchiveHandle archive, const std::string& fixture)
{
    for (const auto& [name, expected] : ArchiveFixtures::Get().Files(fixture))
    {
        // By 1000, the fifth read covers bytes 4000 to 4999 and so crosses a border at 4096. By
        // 6007, one read is longer than 4096 bytes and the next starts at an uneven offset.
        for (const std::uint32_t chunk : {1000U, 4096U, 6007U})
        {
            // Compared inside EXPECT_TRUE so that a mismatch prints the fixture, name and piece
            // size instead of the contents.
            EXPECT_TRUE(ReadInChunks(archive, name, chunk) == expected)
                << fixture << ": " << name << " by " << chunk;
        }
    }
}

// Generated() holds only when the script exited with 0, and a path for "header_at_0" shows that
// the manifest was read as well. The set is made by whichever test calls Get() first, so the other
// tests do not depend on this one having run.
TEST(ArchiveFixtures, KitBuildsTheWholeSet)
{
    EXPECT_TRUE(ArchiveFixtures::Get().Generated());
    EXPECT_FALSE(ArchiveFixtures::Get().Path("header_at_0").empty());
}

TEST(ArchiveFixtures, HeaderAtStartOpensWithAnyFlags)
{
    // Both flags narrow or turn the search for a header. For a file whose only archive starts at
    // offset 0, each combination has to end at the same header.
    for (const std::uint32_t flags :
         {0U, k_openHeaderAtStart, k_openLastHeader, k_openHeaderAtStart | k_openLastHeader})
    {
        SCOPED_TRACE(flags);
        // Declared inside the loop, so the archive is closed before the next flags are tried, also
        // when the ASSERT below leaves the test early.
        ScopedArchive archive;
        ASSERT_TRUE(archive.Open("header_at_0", 0, flags)) << KFileGetLastError();
        Velmoran::Testing::ExpectFixtureReadsBack(archive.Get(), "header_at_0");
    }
}

TEST(ArchiveFixtures, UserDataHeaderLeadsToTheHeaderAt512)
{
    // k_openHeaderAtStart must accept this file although the archive's own header lies further in.
    // The appended archive in the next test is refused with the same flag.
    for (const std::uint32_t flags : {0U, k_openHeaderAtStart})
    {
        SCOPED_TRACE(flags);
        ScopedArchive archive;
        ASSERT_TRUE(archive.Open("user_data", 0, flags)) << KFileGetLastError();
        Velmoran::Testing::ExpectFixtureReadsBack(archive.Get(), "user_data");
    }
}

TEST(ArchiveFixtures, AppendedArchiveIsFoundOnA512ByteBoundary)
{
    {
        ScopedArchive archive;
        ASSERT_TRUE(archive.Open("appended_first")) << KFileGetLastError();
        Velmoran::Testing::ExpectFixtureReadsBack(archive.Get(), "appended_first");
        // Reading the first archive's files back would not show that the second one is left out. A
        // name that only the other archive holds does.
        EXPECT_EQ(KFileHasFile(archive.Get(), "last.txt", 0, nullptr), k_lookupNotFound);
    }
    {
        // The last valid header of the file wins, so the first archive is passed over.
        ScopedArchive archive;
        ASSERT_TRUE(archive.Open("appended_first", 0, k_openLastHeader)) << KFileGetLastError();
        // The file opened is that of "appended_first", but the expected contents are listed under
        // "appended_last". Only the list of that name is used here, not its path.
        Velmoran::Testing::ExpectFixtureReadsBack(archive.Get(), "appended_last");
        EXPECT_EQ(KFileHasFile(archive.Get(), "first.txt", 0, nullptr), k_lookupNotFound);
    }
    {
        // The chain belongs to the thread and may still hold entries from earlier opens. Without
        // clearing it, an old entry could satisfy the check for the message below.
        Velmoran::Testing::ClearErrorChain();
        ScopedArchive archive;
        EXPECT_FALSE(archive.Open("appended_first", 0, k_openHeaderAtStart));
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
        EXPECT_TRUE(Velmoran::Testing::ErrorChainHolds("OpenArchive - KFILE_ERROR_NOT_ARCHIVE - "));
    }
}

TEST(ArchiveFixtures, EveryHeaderVersionAndTableStorageReadsBack)
{
    // Each fixture is opened with default flags, so the header alone must tell the reader which
    // version and table storage it faces.
    for (const char* fixture : {"version_0", "version_5", "compressed_tables", "compressed_tables_at_end"})
    {
        SCOPED_TRACE(fixture);
        ScopedArchive archive;
        ASSERT_TRUE(archive.Open(fixture)) << KFileGetLastError();
        Velmoran::Testing::ExpectFixtureReadsBack(archive.Get(), fixture);
    }
}

TEST(ArchiveFixtures, EveryStorageMethodReadsBackWholeAndInPieces)
{
    for (const char* fixture : {"header_at_0", "methods", "enciphered", "checksums"})
    {
        SCOPED_TRACE(fixture);
        ScopedArchive archive;
        ASSERT_TRUE(archive.Open(fixture)) << KFileGetLastError();
        // A fatal failure inside this helper returns from the helper only, so the reads in pieces
        // below still run and report on their own.
        Velmoran::Testing::ExpectFixtureReadsBack(archive.Get(), fixture);
        ExpectChunkedReadsBack(archive.Get(), fixture);
    }
}

TEST(ArchiveFixtures, SectorChecksumMismatchFailsTheRead)
{
    ScopedArchive archive;
    // The open has to succeed: the damage must come to light only when the file's sectors are
    // read.
    ASSERT_TRUE(archive.Open("checksum_mismatch")) << KFileGetLastError();
    // Cleared after the open, so the entry looked for at the end can only come from the load.
    Velmoran::Testing::ClearErrorChain();
    Bytes contents;
    EXPECT_FALSE(Velmoran::Testing::LoadArchivedFile(archive.Get(), "c\\bad.bin", &contents));
    EXPECT_TRUE(Velmoran::Testing::ErrorChainHolds("ReadSectors/DecompressData failed"));
}

TEST(ArchiveFixtures, NeutralEntryIsFoundBesideLocalisedOnes)
{
    ScopedArchive archive;
    ASSERT_TRUE(archive.Open("locales")) << KFileGetLastError();
    // Whichever variant comes first in the probe, the neutral one is read.
    Velmoran::Testing::ExpectFixtureReadsBack(archive.Get(), "locales");
    // With no neutral entry to fall back on, the name must count as missing, although an entry for
    // it is stored.
    EXPECT_EQ(KFileHasFile(archive.Get(), "Text\\french_only.txt", 0, nullptr), k_lookupNotFound);
}

// The tests search with a null archive handle, which covers every archive open in the shared set.
// Each test therefore relies on earlier ones having closed theirs; ScopedArchive sees to that.
// Expected gives the listed bytes and Load the bytes the API returns, so a comparison tells which
// archive answered.
class ArchiveOrder : public ::testing::Test
{
protected:
    // The name must be spelled exactly as in the manifest, since this is a plain string
    // comparison, unlike the lookup in the API. An unlisted name adds a failure and yields empty
    // bytes.
    static Bytes Expected(const std::string& fixture, const std::string& name)
    {
        for (const auto& [listed, bytes] : ArchiveFixtures::Get().Files(fixture))
        {
            if (listed == name)
            {
                return bytes;
            }
        }
        ADD_FAILURE() << fixture << " lists no " << name;
        return {};
    }

    // With a null `archive` the search runs over all open archives in their order. If the load
    // fails, the empty result is returned after the failure has been recorded.
    static Bytes Load(KFileArchiveHandle archive, const std::string& name)
    {
        Bytes contents;
        EXPECT_TRUE(Velmoran::Testing::LoadArchivedFile(archive, name, &contents))
            << name << ": " << KFileGetLastError();
        return contents;
    }
};

TEST_F(ArchiveOrder, HigherPriorityIsSearchedFirstWhateverItsAge)
{
    // When "high" is opened first, "low" is the newer archive, and priority 200 must still beat
    // 100. The other round has age and priority agree.
    for (const bool highFirst : {true, false})
    {
        SCOPED_TRACE(highFirst);
        ScopedArchive low;
        ScopedArchive high;
        if (highFirst)
        {
            ASSERT_TRUE(high.Open("high", 200));
            ASSERT_TRUE(low.Open("low", 100));
        }
        else
        {
            ASSERT_TRUE(low.Open("low", 100));
            ASSERT_TRUE(high.Open("high", 200));
        }
        EXPECT_EQ(Load(nullptr, "shared.txt"), Expected("high", "shared.txt"));
        // A name the higher archive lacks must fall through to the lower one.
        EXPECT_EQ(Load(nullptr, "low_only.txt"), Expected("low", "low_only.txt"));
        KFileArchiveHandle found = nullptr;
        // Asked in other letter case, and the handle is compared too, so the answer is tied to the
        // archive and not just to equal contents.
        EXPECT_EQ(KFileHasFile(nullptr, "SHARED.TXT", 0, &found), k_lookupInArchive);
        EXPECT_EQ(found, high.Get());
    }
}

TEST_F(ArchiveOrder, NewerArchiveIsSearchedFirstAmongEqualPriorities)
{
    ScopedArchive older;
    ScopedArchive newer;
    ASSERT_TRUE(older.Open("older", 50));
    // Both have priority 50, so only the order of opening can decide between them.
    ASSERT_TRUE(newer.Open("newer", 50));
    EXPECT_EQ(Load(nullptr, "same.txt"), Expected("newer", "same.txt"));
    KFileArchiveHandle found = nullptr;
    EXPECT_EQ(KFileHasFile(nullptr, "same.txt", 0, &found), k_lookupInArchive);
    EXPECT_EQ(found, newer.Get());
    // Once the newer one is closed, the older one answers.
    newer.Close();
    EXPECT_EQ(Load(nullptr, "same.txt"), Expected("older", "same.txt"));
}

TEST_F(ArchiveOrder, DeleteMarkerHidesTheNameBelowButNotWhenNamedDirectly)
{
    ScopedArchive low;
    ScopedArchive high;
    ASSERT_TRUE(low.Open("low", 100));
    ASSERT_TRUE(high.Open("high", 200));

    // The marker ends the search at the higher archive. KFileHasFile reports that as not found,
    // and KFileIsDeleteMarker tells it apart from a name that no archive holds.
    EXPECT_EQ(KFileHasFile(nullptr, "hidden.txt", 0, nullptr), k_lookupNotFound);
    EXPECT_TRUE(KFileIsDeleteMarker(nullptr, "hidden.txt"));
    Bytes contents;
    EXPECT_FALSE(Velmoran::Testing::LoadArchivedFile(nullptr, "hidden.txt", &contents));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
    // Asking the marker's own archive gives no file either.
    EXPECT_EQ(KFileHasFile(high.Get(), "hidden.txt", 0, nullptr), k_lookupNotFound);

    // A named handle limits the search to that archive, so the marker in the other one has no say.
    EXPECT_EQ(KFileHasFile(low.Get(), "hidden.txt", 0, nullptr), k_lookupInArchive);
    EXPECT_FALSE(KFileIsDeleteMarker(low.Get(), "hidden.txt"));
    EXPECT_EQ(Load(low.Get(), "hidden.txt"), Expected("low", "hidden.txt"));
}

TEST_F(ArchiveOrder, DeleteMarkerBelowHidesNothingAbove)
{
    ScopedArchive low;
    ScopedArchive high;
    // The archive with the marker now has the lower priority.
    ASSERT_TRUE(high.Open("high", 10));
    ASSERT_TRUE(low.Open("low", 100));
    // The search meets the real file at priority 100 first and stops, so it never reaches the
    // marker at priority 10.
    EXPECT_FALSE(KFileIsDeleteMarker(nullptr, "hidden.txt"));
    EXPECT_EQ(Load(nullptr, "hidden.txt"), Expected("low", "hidden.txt"));
}

} // namespace
