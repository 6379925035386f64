// Damaged archives, as downloads and users' disks deliver them: each must fail cleanly and
// quickly (no hang, no out-of-bounds access, no end of the process), and whatever is sound in
// the same file must still read.
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"

#include "ArchiveFixtures.h"
#include "tests/support/IOMemoryUnit.h"
#include "tests/support/Sanitized.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <unistd.h>

using namespace Velmoran::Darqa;
using Velmoran::Testing::ArchiveFixtures;
using Velmoran::Testing::Bytes;
using Velmoran::Testing::ScopedArchive;
using Velmoran::Testing::Watchdog;

namespace
{

const std::string k_good = "good.txt";

void ExpectGoodFileReads(KFileArchiveHandle archive, const std::string& fixture)
{
    Bytes contents;
    ASSERT_TRUE(Velmoran::Testing::LoadArchivedFile(archive, k_good, &contents))
        << fixture << ": " << KFileGetLastError();
    EXPECT_TRUE(contents == ArchiveFixtures::Get().Files(fixture).at(0).second) << fixture;
}

TEST(ArchiveFaults, InvalidCandidatesAreSteppedOver)
{
    // A user-data header that points at itself, sector size shifts that leave 32 bits, and a
    // hash table past the archive's end: the search goes on to the sound archive at 512, and
    // with the header required at the start it fails.
    for (const char* fixture : {"fault_user_data_offset_0", "fault_sector_shift_23",
                                "fault_sector_shift_65535", "hash_offset_past_end"})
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
        Velmoran::Testing::ClearErrorChain();
        Bytes contents;
        EXPECT_FALSE(Velmoran::Testing::LoadArchivedFile(archive.Get(), name, &contents)) << name;
        EXPECT_TRUE(Velmoran::Testing::ErrorChainHolds("LoadSectorTable failed")) << name;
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
        EXPECT_FALSE(Velmoran::Testing::LoadArchivedFile(archive.Get(), name, &contents)) << name;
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

// Piece names of the single-piece fixture whose records claim a plain size near 4 GiB.
const char* const k_hugePieces[] = {"huge.bin", "huge_long.bin"};

// A read of the file's head and a whole-file load of a piece that claims near 4 GiB: both
// must fail and leave the handle usable. True when they did.
bool HugePieceFailsToRead(KFileArchiveHandle archive, const char* name, std::uint32_t* loadError)
{
    Velmoran::IODarqaUnit* file = nullptr;
    if (!KFileOpenFile(archive, name, 0, &file))
    {
        return false;
    }
    std::uint8_t head[64];
    std::uint32_t count = 1;
    const bool read = KFileReadFile(file, head, sizeof head, &count);
    Velmoran::IOUnit::ReleaseQuietly(file);
    void* buffer = nullptr;
    const bool loaded = KFileLoadFile(archive, name, &buffer, nullptr, 0, 0);
    *loadError = KFileGetLastError();
    std::free(buffer);
    return !read && count == 0 && !loaded && buffer == nullptr;
}

TEST(ArchiveFaults, SinglePieceRecordsTheArchiveCannotBackFailCleanly)
{
    // The buffers these records claim are gigabytes; under the sanitizers their allocation alone
    // takes seconds on a loaded machine, so this guard is wider than the others.
    Watchdog watchdog("single-piece sizes", 60);
    ScopedArchive archive;
    ASSERT_TRUE(archive.Open("fault_single_piece_sizes")) << KFileGetLastError();

    Velmoran::Testing::ClearErrorChain();
    Velmoran::IODarqaUnit* file = nullptr;
    EXPECT_FALSE(KFileOpenFile(archive.Get(), "outside.bin", 0, &file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
    EXPECT_TRUE(Velmoran::Testing::ErrorChainHolds("outside.bin is stored past the end of the archive"));

    for (const char* name : k_hugePieces)
    {
        std::uint32_t loadError = 0;
        EXPECT_TRUE(HugePieceFailsToRead(archive.Get(), name, &loadError)) << name;
    }
    ExpectGoodFileReads(archive.Get(), "fault_single_piece_sizes");
}

// Where the buffer a huge piece claims cannot be had at all, the read and the load fail with
// the not-enough-memory error and the process goes on. A child process with its address space
// capped plays the small machine (sanitizers reserve address space and handle failed
// allocations their own way, so only the plain build runs it).
// Room for the process as it stands and a little more, far from the gigabytes a damaged record
// may claim: an allocation sized by such a record then fails instead of quietly succeeding.
[[maybe_unused]] bool CapAddressSpace()
{
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(statm, "%ld", &pages) != 1)
        {
            pages = 0;
        }
        std::fclose(statm);
    }
    const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
    const rlimit limit{cap, cap};
    return pages != 0 && setrlimit(RLIMIT_AS, &limit) == 0;
}

TEST(ArchiveFaults, SinglePieceBufferThatCannotBeHadFailsTheLoadNotTheProcess)
{
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "address space limits do not apply under a sanitizer";
#else
    const std::string path = ArchiveFixtures::Get().Path("fault_single_piece_sizes");
    ASSERT_FALSE(path.empty());
    GTEST_FLAG_SET(death_test_style, "fast");
    auto run = [&path]
    {
        KFileArchiveHandle archive = nullptr;
        if (!KFileOpenArchive(path.c_str(), 0, 0, &archive))
        {
            std::_Exit(2);
        }
        if (!CapAddressSpace())
        {
            std::_Exit(3);
        }
        for (const char* name : k_hugePieces)
        {
            std::uint32_t loadError = 0;
            if (!HugePieceFailsToRead(archive, name, &loadError) ||
                loadError != KFILE_ERROR_NOT_ENOUGH_MEMORY)
            {
                std::fprintf(stderr, "%s: load error %u\n", name, loadError);
                std::_Exit(4);
            }
        }
        std::_Exit(Velmoran::Testing::ErrorChainHolds("IOAlignUnit - Out of memory") ? 0 : 5);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(ArchiveFaults, NameOverTheLimitIsNotCutToFindAnother)
{
    ScopedArchive archive;
    ASSERT_TRUE(archive.Open("long_name")) << KFileGetLastError();
    const std::string& stored = ArchiveFixtures::Get().Files("long_name").at(0).first;
    ASSERT_EQ(stored.size(), 259U);
    Velmoran::Testing::ExpectFixtureReadsBack(archive.Get(), "long_name");
    for (const std::string& longer : {stored + "X", stored + std::string(41, 'n')})
    {
        EXPECT_EQ(KFileHasFile(archive.Get(), longer.c_str(), 0, nullptr), k_lookupNotFound) << longer.size();
        Bytes contents;
        EXPECT_FALSE(Velmoran::Testing::LoadArchivedFile(archive.Get(), longer, &contents)) << longer.size();
    }
}

TEST(ArchiveFaults, UnitOfUnknownSizeClearsTheLastError)
{
    // Leave another error behind first: the installer reads 0 after this failure.
    static int s_notAnArchive = 0;
    EXPECT_EQ(KFileGetArchiveUserData(reinterpret_cast<KFileArchiveHandle>(&s_notAnArchive)), 0U);
    ASSERT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_HANDLE);
    auto* unit = Velmoran::Testing::IOMemoryUnit::Create(
        Velmoran::Testing::ReadBytes(ArchiveFixtures::Get().Path("header_at_0")));
    unit->FailOn(Velmoran::k_ioGetSize);
    KFileArchiveHandle archive = nullptr;
    EXPECT_FALSE(KFileOpenArchiveFromIOUnit(unit, "unsized", 0, 0, &archive));
    EXPECT_EQ(archive, nullptr);
    EXPECT_EQ(KFileGetLastError(), 0U);
    Velmoran::IOUnit::ReleaseQuietly(unit);
}

// The raw block table of 1 GiB that lies outside the unit is refused before anything is
// allocated for it: in a process that could not have the gigabyte, the archive opens empty.
TEST(ArchiveFaults, RawTableOutsideTheUnitIsNeverAllocated)
{
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "address space limits do not apply under a sanitizer";
#else
    const std::string path = ArchiveFixtures::Get().Path("fault_raw_block_table_outside");
    ASSERT_FALSE(path.empty());
    GTEST_FLAG_SET(death_test_style, "fast");
    auto run = [&path]
    {
        if (!CapAddressSpace())
        {
            std::_Exit(3);
        }
        KFileArchiveHandle archive = nullptr;
        if (!KFileOpenArchive(path.c_str(), 0, 0, &archive))
        {
            std::_Exit(2);
        }
        const bool empty = KFileHasFile(archive, k_good.c_str(), 0, nullptr) == k_lookupNotFound;
        KFileCloseArchiveQuietly(archive);
        std::_Exit(empty ? 0 : 4);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
#endif
}

// Damage no sector checksum covers, in files whose "(attributes)" keeps their CRC-32: a stored
// size one byte short, a bit flip that still expands, a raw sector changed where the checksum
// table is empty or skips it, and records whose size says empty where bytes are stored. Each
// read fails; the sound file beside them reads.
TEST(ArchiveFaults, DamageOnlyTheWholeFileCRCSeesFailsTheRead)
{
    ScopedArchive archive;
    ASSERT_TRUE(archive.Open("unchecked_damage")) << KFileGetLastError();
    ExpectGoodFileReads(archive.Get(), "unchecked_damage");
    for (const char* name : {"lzma_short.bin", "lzma_flipped.bin", "raw_unchecked.bin",
                             "raw_partly_checked.bin", "emptied_single.bin", "emptied_plain.txt"})
    {
        SCOPED_TRACE(name);
        Bytes contents;
        EXPECT_FALSE(Velmoran::Testing::LoadArchivedFile(archive.Get(), name, &contents))
            << contents.size() << " bytes read as success";
        const std::string out = ArchiveFixtures::Get().Path("unchecked_damage") + ".out";
        EXPECT_NE(Velmoran::Testing::RunTool({VELMORAN_BINARY_DIR "/tools/drqtool/drqtool", "cat",
                                         ArchiveFixtures::Get().Path("unchecked_damage"), name},
                                        "/dev/null", out),
                  0);
    }
}

// A sector size of 2 GiB from the header and a file of 1 MiB + 1 byte: the read costs about what
// the file holds, not a sector's worth.
TEST(ArchiveFaults, HugeSectorSizeCostsNoMoreThanTheFile)
{
    ScopedArchive archive;
    ASSERT_TRUE(archive.Open("huge_sector")) << KFileGetLastError();
    Velmoran::Testing::ExpectFixtureReadsBack(archive.Get(), "huge_sector");
    const std::string path = ArchiveFixtures::Get().Path("huge_sector");
    ASSERT_EQ(
        Velmoran::Testing::RunTool({VELMORAN_BINARY_DIR "/tools/drqtool/drqtool", "cat", path, "huge_sector.bin"},
                              "/dev/null", path + ".out"),
        0);
    EXPECT_TRUE(Velmoran::Testing::ReadBytes(path + ".out") ==
                ArchiveFixtures::Get().Files("huge_sector").at(0).second);
    // The largest resident size of any child waited for so far (the fixture generator included).
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 256L << 10) << "kilobytes at peak";
}

} // namespace
