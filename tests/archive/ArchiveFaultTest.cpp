// Damaged archives, as downloads and users' disks deliver them: each must fail cleanly and
// quickly (no hang, no out-of-bounds access, no end of the process), and whatever is sound in
// the same file must still read.
#include "archive/KFile.h"

#include "ArchiveFixtures.h"
#include "tests/core/IOMemoryUnit.h"

#include <gtest/gtest.h>

using namespace Velmoran::Darqa;
using VelmoranTest::ArchiveFixtures;
using VelmoranTest::Bytes;
using VelmoranTest::ScopedArchive;
using VelmoranTest::Watchdog;

namespace
{

const std::string k_good = "good.txt";

void ExpectGoodFileReads(KFileArchiveHandle archive, const std::string& fixture)
{
    Bytes contents;
    ASSERT_TRUE(VelmoranTest::LoadArchivedFile(archive, k_good, &contents)) << fixture << ": " << KFileGetLastError();
    EXPECT_TRUE(contents == ArchiveFixtures::Get().Files(fixture).at(0).second) << fixture;
}

TEST(ArchiveFaults, InvalidCandidatesAreSteppedOver)
{
    // A user-data header that points at itself, sector size shifts that leave 32 bits, and a
    // hash table past the archive's end: the search goes on to the sound archive at 512, and
    // with the header required at the start it fails.
    for (const char* fixture :
         {"fault_user_data_offset_0", "fault_sector_shift_23", "fault_sector_shift_65535", "hash_offset_past_end"})
    {
        SCOPED_TRACE(fixture);
        Watchdog watchdog(fixture);
        {
            ScopedArchive archive;
            ASSERT_TRUE(archive.Open(fixture)) << KFileGetLastError();
            ExpectGoodFileReads(archive.Get(), fixture);
            EXPECT_EQ(KFileHasFile(archive.Get(), "bad.txt", 0, nullptr), k_lookupNotFound);
        }
        ScopedArchive archive;
        EXPECT_FALSE(archive.Open(fixture, 0, k_openHeaderAtStart));
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
    }
}

TEST(ArchiveFaults, UnitNoLongerThanAHeaderHoldsNoArchive)
{
    ScopedArchive archive;
    EXPECT_FALSE(archive.Open("only_44_bytes"));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
}

TEST(ArchiveFaults, SectorStoredLongerThanItsPlainLengthFailsTheRead)
{
    Watchdog watchdog("overlong sectors");
    ScopedArchive archive;
    ASSERT_TRUE(archive.Open("fault_sector_overlong")) << KFileGetLastError();
    for (const char* name : {"long_first.bin", "long_last.bin"})
    {
        VelmoranTest::ClearErrorChain();
        Bytes contents;
        EXPECT_FALSE(VelmoranTest::LoadArchivedFile(archive.Get(), name, &contents)) << name;
        EXPECT_TRUE(VelmoranTest::ErrorChainHolds("LoadSectorTable failed")) << name;
    }
    ExpectGoodFileReads(archive.Get(), "fault_sector_overlong");
}

TEST(ArchiveFaults, HashEntryPastTheBlockTableIsNoEntry)
{
    Watchdog watchdog("block index");
    ScopedArchive archive;
    ASSERT_TRUE(archive.Open("fault_block_index")) << KFileGetLastError();
    for (const char* name : {"ghost.txt", "far_ghost.txt", "near_ghost.txt"})
    {
        EXPECT_EQ(KFileHasFile(archive.Get(), name, 0, nullptr), k_lookupNotFound) << name;
        EXPECT_FALSE(KFileIsDeleteMarker(archive.Get(), name)) << name;
        Bytes contents;
        EXPECT_FALSE(VelmoranTest::LoadArchivedFile(archive.Get(), name, &contents)) << name;
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND) << name;
    }
    ExpectGoodFileReads(archive.Get(), "fault_block_index");
}

TEST(ArchiveFaults, OversizedOrShortTablesLeaveAnEmptyArchive)
{
    struct Case
    {
        const char* fixture;
        const char* message;
    };
    const Case cases[] = {
        {"fault_raw_block_table_outside", "Unable to read archive block table: \""},
        {"fault_hash_count_2g", "Unable to read archive hash table: \""},
        {"fault_hash_count_4g", "Unable to read archive hash table: \""},
        {"fault_block_count_wraps", "Unable to read archive block table: \""},
        {"fault_hash_count_0", "Unable to read archive hash table: \""},
        {"fault_short_hash_table", "Unable to read archive hash table: \""},
        {"fault_short_block_table", "Unable to read archive block table: \""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fixture);
        Watchdog watchdog(c.fixture);
        ScopedArchive archive;
        ASSERT_TRUE(archive.Open(c.fixture)) << KFileGetLastError();
        ::testing::internal::CaptureStderr();
        const std::uint32_t first = KFileHasFile(archive.Get(), k_good.c_str(), 0, nullptr);
        const std::uint32_t again = KFileHasFile(archive.Get(), "(listfile)", 0, nullptr);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(first, k_lookupNotFound);
        EXPECT_EQ(again, k_lookupNotFound);
        const std::string line = std::string(c.message) + ArchiveFixtures::Get().Path(c.fixture) + "\"\n";
        EXPECT_NE(said.find(line), std::string::npos) << said;
        // Reported once: the archive stays loaded, only empty.
        EXPECT_EQ(said.find(line), said.rfind(line)) << said;
    }
}

TEST(ArchiveFaults, NameOverTheLimitIsNotCutToFindAnother)
{
    ScopedArchive archive;
    ASSERT_TRUE(archive.Open("long_name")) << KFileGetLastError();
    const std::string& stored = ArchiveFixtures::Get().Files("long_name").at(0).first;
    ASSERT_EQ(stored.size(), 259U);
    VelmoranTest::ExpectFixtureReadsBack(archive.Get(), "long_name");
    for (const std::string& longer : {stored + "X", stored + std::string(41, 'n')})
    {
        EXPECT_EQ(KFileHasFile(archive.Get(), longer.c_str(), 0, nullptr), k_lookupNotFound) << longer.size();
        Bytes contents;
        EXPECT_FALSE(VelmoranTest::LoadArchivedFile(archive.Get(), longer, &contents)) << longer.size();
    }
}

TEST(ArchiveFaults, UnitOfUnknownSizeClearsTheLastError)
{
    // Leave another error behind first: the installer reads 0 after this failure.
    static int s_notAnArchive = 0;
    EXPECT_EQ(KFileGetArchiveUserData(reinterpret_cast<KFileArchiveHandle>(&s_notAnArchive)), 0U);
    ASSERT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_HANDLE);
    auto* unit = Velmoran::Testing::IOMemoryUnit::Create(
        VelmoranTest::ReadBytes(ArchiveFixtures::Get().Path("header_at_0")));
    unit->FailOn(Velmoran::k_ioGetSize);
    KFileArchiveHandle archive = nullptr;
    EXPECT_FALSE(KFileOpenArchiveFromIOUnit(unit, "unsized", 0, 0, &archive));
    EXPECT_EQ(archive, nullptr);
    EXPECT_EQ(KFileGetLastError(), 0U);
    Velmoran::IOUnit::Release(unit);
}

} // namespace
