// Copying archived files between archives: stored bytes moved as they are when the target
// reads them the same way, the plain content rewritten otherwise, and nothing left behind
// when a copy fails.
#include "ArchiveFixtures.h"
#include "ToolRunner.h"
#include "archive/ArchiveInternal.h"
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace Velmoran::Darqa;
using Velmoran::Testing::IOMemoryUnit;
using Velmoran::Testing::Bytes;

namespace
{

constexpr uint32_t k_compressed = 0x200;

// An archive kept in memory; the test holds its own use of the unit so the bytes outlive the
// archive.
struct MemoryArchive
{
    IOMemoryUnit* m_unit = nullptr;
    KFileArchiveHandle m_handle = nullptr;

    ~MemoryArchive()
    {
        Close();
        Velmoran::IOUnit::ReleaseQuietly(m_unit);
    }
    void Close()
    {
        if (m_handle)
            KFileCloseArchiveQuietly(m_handle);
        m_handle = nullptr;
    }
    void Open(Bytes bytes)
    {
        m_unit = IOMemoryUnit::Create(std::move(bytes));
        ASSERT_TRUE(KFileOpenArchiveFromIOUnit(m_unit, "source.drq", 0, 0, &m_handle));
    }
    void Create(uint32_t sectorSize)
    {
        m_unit = IOMemoryUnit::Create();
        m_unit->SetLogging(false);
        KFileCreateParameters parameters{sectorSize, 0, 0};
        ASSERT_TRUE(KFileCreateArchive(m_unit, "target.drq", 0, 0, &m_handle, &parameters, 0));
    }
    // Writes the changes (the last release rewrites the tables) and opens the result again.
    void Reopen()
    {
        Close();
        ASSERT_TRUE(KFileOpenArchiveFromIOUnit(m_unit, "target.drq", 0, 0, &m_handle));
    }
};

struct Entry
{
    BlockInfo m_info{};
    Bytes m_stored;
};

Entry Lookup(KFileArchiveHandle handle, const std::string& name)
{
    Entry entry;
    Archive* found = nullptr;
    int32_t block = -1, hash = -1;
    char path[260];
    EXPECT_EQ(FindFile(handle, name.c_str(), nullptr, 0, &found, &block, &hash, path), k_lookupInArchive)
        << name;
    if (!found)
        return entry;
    EXPECT_TRUE(GetBlockInfo(found, uint32_t(block), &entry.m_info));
    entry.m_stored.resize(entry.m_info.m_storedSize);
    EXPECT_TRUE(
        ReadArchiveBytes(found, entry.m_info.m_position, entry.m_stored.data(), entry.m_info.m_storedSize));
    ReleaseArchive(found);
    return entry;
}

Bytes Load(KFileArchiveHandle handle, const std::string& name)
{
    Bytes bytes;
    if (!Velmoran::Testing::LoadArchivedFile(handle, name, &bytes))
    {
        ADD_FAILURE() << "cannot read " << name << " back, error " << KFileGetLastError();
        return {};
    }
    return bytes;
}

class ArchiveCopyTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new Velmoran::Testing::TempDir();
        ASSERT_EQ(
            Velmoran::Testing::RunTool({"python3", VELMORAN_TEST_DIR "/fixtures/copy_fixtures.py", s_dir->Path()}),
            0);
    }
    static void TearDownTestSuite() { delete s_dir; }

    void SetUp() override { m_source.Open(Velmoran::Testing::ReadBytes(*s_dir / "source.drq")); }

    bool Copy(const std::string& name, MemoryArchive& target, const std::string& as,
              uint32_t flags = k_compressed)
    {
        Velmoran::IODarqaUnit* file = nullptr;
        EXPECT_TRUE(KFileOpenFile(m_source.m_handle, name.c_str(), 0, &file)) << name;
        bool copied = file && KFileCopyFile(file, target.m_handle, as.c_str(), flags);
        Velmoran::IOUnit::ReleaseQuietly(file);
        return copied;
    }
    static Bytes Content(const std::string& name) { return Velmoran::Testing::ReadBytes(*s_dir / name); }

    static Velmoran::Testing::TempDir* s_dir;
    MemoryArchive m_source;
};

Velmoran::Testing::TempDir* ArchiveCopyTest::s_dir;

// Files the target reads the same way: plain and single-unit files whatever its sector size,
// sectored files when the sector sizes agree. The copy is the stored bytes and the record.
TEST_F(ArchiveCopyTest, FastCopyKeepsStoredBytesFlagsAndAttributes)
{
    struct Case
    {
        const char* name;
        uint32_t targetSectorSize;
    };
    const Case cases[] = {{"plain128k1.bin", 4096},
                          {"single.txt", 4096},
                          {"sectors.txt", 4096},
                          {"plain128k.bin", 1024},
                          {"single.txt", 1024}};
    for (const Case& c : cases)
    {
        MemoryArchive target;
        target.Create(c.targetSectorSize);
        ASSERT_TRUE(Copy(c.name, target, std::string("Copies\\") + c.name)) << c.name;
        target.Reopen();
        Entry source = Lookup(m_source.m_handle, c.name);
        Entry copy = Lookup(target.m_handle, std::string("copies/") + c.name);
        ASSERT_NE(source.m_info.m_crc32, 0u) << "the source's attributes were read";
        EXPECT_EQ(copy.m_stored, source.m_stored) << c.name;
        EXPECT_EQ(copy.m_info.m_flags, source.m_info.m_flags) << c.name;
        EXPECT_EQ(copy.m_info.m_fileSize, source.m_info.m_fileSize) << c.name;
        EXPECT_EQ(copy.m_info.m_crc32, source.m_info.m_crc32) << c.name;
        EXPECT_EQ(copy.m_info.m_fileTime, source.m_info.m_fileTime) << c.name;
        EXPECT_EQ(std::memcmp(copy.m_info.m_md5, source.m_info.m_md5, 16), 0) << c.name;
        EXPECT_EQ(Load(target.m_handle, std::string("Copies\\") + c.name), Content(c.name)) << c.name;
    }
}

// A view writes into its parent's tables: the copy made through it must carry the source's
// checksum, not one of the stored bytes, or it would not read back.
TEST_F(ArchiveCopyTest, FastCopyIntoAViewKeepsTheSourcesCRC)
{
    for (const char* name : {"plain128k1.bin", "single.txt", "sectors.txt"})
    {
        SCOPED_TRACE(name);
        MemoryArchive target;
        target.Create(4096);
        KFileArchiveHandle view = nullptr;
        ASSERT_TRUE(KFileOpenArchiveView(target.m_handle, "Views", 0, &view));
        Velmoran::IODarqaUnit* file = nullptr;
        ASSERT_TRUE(KFileOpenFile(m_source.m_handle, name, 0, &file));
        EXPECT_TRUE(KFileCopyFile(file, view, name, k_compressed));
        Velmoran::IOUnit::ReleaseQuietly(file);
        uint32_t flags = 0;
        EXPECT_TRUE(KFileGetChecksumFlags(target.m_handle, &flags));
        EXPECT_EQ(flags, 1u) << "the parent's checksum flags were not restored";
        EXPECT_EQ(Load(view, name), Content(name));
        KFileCloseArchiveQuietly(view);
        target.Reopen();
        EXPECT_EQ(Lookup(target.m_handle, std::string("Views\\") + name).m_info.m_crc32,
                  Lookup(m_source.m_handle, name).m_info.m_crc32);
        EXPECT_EQ(Load(target.m_handle, std::string("Views\\") + name), Content(name));
    }
}

// An enciphered file's key depends on where it lies, and sectors of another size would be cut
// differently: both are read and written again, and the copy reads back.
TEST_F(ArchiveCopyTest, EncipheredFilesAndOtherSectorSizesAreRewritten)
{
    struct Case
    {
        const char* name;
        uint32_t targetSectorSize;
    };
    const Case cases[] = {{"secret.txt", 4096}, {"sectors.txt", 1024}, {"sectors.txt", 65536}};
    for (const Case& c : cases)
    {
        MemoryArchive target;
        target.Create(c.targetSectorSize);
        ASSERT_TRUE(Copy(c.name, target, c.name)) << c.name;
        target.Reopen();
        Entry source = Lookup(m_source.m_handle, c.name);
        Entry copy = Lookup(target.m_handle, c.name);
        EXPECT_NE(copy.m_stored, source.m_stored) << c.name;
        EXPECT_EQ(copy.m_info.m_flags & 0x000F0000u, 0u) << c.name << ": the writer never enciphers";
        EXPECT_EQ(copy.m_info.m_fileTime, source.m_info.m_fileTime) << c.name;
        EXPECT_EQ(Load(target.m_handle, c.name), Content(c.name)) << c.name;
    }
}

TEST_F(ArchiveCopyTest, CopiesMoveAtMost128KiBAtATime)
{
    for (const char* name : {"plain128k.bin", "plain128k1.bin"})
    {
        MemoryArchive target;
        target.Create(4096);
        Entry source = Lookup(m_source.m_handle, name);
        m_source.m_unit->Calls().clear();
        ASSERT_TRUE(Copy(name, target, name));
        std::vector<int64_t> pieces;
        for (const Velmoran::Testing::IOCall& call : m_source.m_unit->Transfers())
            if (call.m_operation == Velmoran::k_ioRead &&
                uint64_t(call.m_offset) >= source.m_info.m_position &&
                uint64_t(call.m_offset) < source.m_info.m_position + source.m_info.m_storedSize)
                pieces.push_back(call.m_size);
        if (source.m_info.m_storedSize == 131072)
            EXPECT_EQ(pieces, (std::vector<int64_t>{131072})) << name;
        else
            EXPECT_EQ(pieces, (std::vector<int64_t>{131072, 1})) << name;
        target.Reopen();
        EXPECT_EQ(Load(target.m_handle, name), Content(name));
    }
}

TEST_F(ArchiveCopyTest, FailedCopiesLeaveNothingBehind)
{
    MemoryArchive target;
    target.Create(4096);
    uint32_t checksums = 0;
    ASSERT_TRUE(KFileSetChecksumFlags(target.m_handle, 5));
    Velmoran::IODarqaUnit* file = nullptr;
    ASSERT_TRUE(KFileOpenFile(m_source.m_handle, "plain128k1.bin", 0, &file));
    // The second piece of the stored bytes fails to read.
    m_source.m_unit->FailOn(Velmoran::k_ioRead, 1);
    EXPECT_FALSE(KFileCopyFile(file, target.m_handle, "broken.bin", k_compressed));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_COPY_READ_FAILED);
    Velmoran::IOUnit::ReleaseQuietly(file);
    EXPECT_EQ(KFileHasFile(target.m_handle, "broken.bin", 0, nullptr), k_lookupNotFound);
    ASSERT_TRUE(KFileGetChecksumFlags(target.m_handle, &checksums));
    EXPECT_EQ(checksums, 5u) << "the target's checksum flags come back after a fast copy";

    // The target can still take the file afterwards.
    m_source.m_unit->ClearFailure();
    ASSERT_TRUE(Copy("plain128k1.bin", target, "broken.bin"));
    target.Reopen();
    EXPECT_EQ(Load(target.m_handle, "broken.bin"), Content("plain128k1.bin"));
}

} // namespace

namespace
{

// Flag 0x2 copies the plain content into a new file on disk, and a failed copy deletes it.
TEST_F(ArchiveCopyTest, CopyToDiskWritesThePlainContentAndCleansUpAfterFailure)
{
    constexpr uint32_t k_toDisk = 0x2;
    MemoryArchive target;
    target.Create(4096);
    Velmoran::Testing::TempDir out;
    const std::string copied = out / "Copied/sectors.txt";
    ASSERT_TRUE(Copy("sectors.txt", target, copied, k_toDisk));
    EXPECT_EQ(Velmoran::Testing::ReadBytes(copied), Content("sectors.txt"));
    EXPECT_EQ(KFileHasFile(target.m_handle, copied.c_str(), 0, nullptr), k_lookupNotFound)
        << "nothing went into the archive";

    const std::string broken = out / "broken.bin";
    Velmoran::IODarqaUnit* file = nullptr;
    ASSERT_TRUE(KFileOpenFile(m_source.m_handle, "plain128k1.bin", 0, &file));
    m_source.m_unit->FailOn(Velmoran::k_ioRead, 1);
    EXPECT_FALSE(KFileCopyFile(file, target.m_handle, broken.c_str(), k_toDisk));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_COPY_READ_FAILED);
    Velmoran::IOUnit::ReleaseQuietly(file);
    EXPECT_NE(::access(broken.c_str(), F_OK), 0) << "the partial disk file is deleted";
}

} // namespace

namespace
{

// A loose file of a folder opened as an archive has no stored bytes to move: it is read and
// written again.
TEST_F(ArchiveCopyTest, LooseFilesAreRewritten)
{
    KFileArchiveHandle folder = nullptr;
    ASSERT_TRUE(KFileOpenArchive(s_dir->Path().c_str(), 0, 0, &folder));
    MemoryArchive target;
    target.Create(4096);
    Velmoran::IODarqaUnit* file = nullptr;
    ASSERT_TRUE(KFileOpenFile(folder, "single.txt", 0, &file));
    EXPECT_TRUE(KFileCopyFile(file, target.m_handle, "single.txt", k_compressed));
    Velmoran::IOUnit::ReleaseQuietly(file);
    KFileCloseArchiveQuietly(folder);
    target.Reopen();
    EXPECT_EQ(Lookup(target.m_handle, "single.txt").m_info.m_flags & k_compressed, k_compressed);
    EXPECT_EQ(Load(target.m_handle, "single.txt"), Content("single.txt"));
}

} // namespace
