// The writer and the table rewrite through the archive API: archives made in memory are closed
// (which rewrites their tables) and opened again from the same bytes.
#include "archive/AddFiles.h"
#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNameSetInternal.h"
#include "archive/ArchiveNamesInternal.h"
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "archive/NameHashInternal.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "core/IOUnit.h"
#include "core/FileStack.h"
#include "tests/archive/ArchiveFixtures.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/IOMemoryUnit.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace Velmoran;
using namespace Velmoran::Darqa;
using Velmoran::Testing::IOMemoryUnit;

namespace
{

using Bytes = std::vector<std::uint8_t>;

// prefix + number, built by appending (g++ 12 warns falsely on operator+ with a literal).
std::string Numbered(const char* prefix, std::uint32_t number)
{
    std::string name = prefix;
    name += std::to_string(number);
    return name;
}

// Runs of 700 bytes take turns: repeated text first, then random bytes, so sectors compress in
// part. The result depends only on size and seed, so tests rebuild the expected bytes instead of
// keeping them. Up to 700 bytes there is no random run, and the seed makes no difference.
Bytes Content(std::size_t size, std::uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
    {
        bytes[i] = (i / 700) % 2 ? std::uint8_t(random()) : std::uint8_t("archive "[i % 8]);
    }
    return bytes;
}

// An archive being written on a memory unit that outlives it, so it can be opened again.
class MemoryArchive
{
public:
    // The memory unit is created first and its reference kept here, so the written bytes stay
    // available after the archive is closed.
    explicit MemoryArchive(std::uint32_t sectorSize = 4096, std::uint32_t compressTables = 0)
    {
        m_memory = IOMemoryUnit::Create();
        KFileCreateParameters parameters = {sectorSize, 0, compressTables};
        // A constructor cannot use gtest's ASSERT macros, because they return from the function. A
        // failure is only recorded here.
        EXPECT_TRUE(KFileCreateArchive(m_memory, "memory.drq", 0, 0, &m_archive, &parameters, 0));
    }
    // Closing writes the tables into the memory unit, so the archive has to go before the unit is
    // released. After Close the handle is already null and only the unit is left.
    ~MemoryArchive()
    {
        if (m_archive)
        {
            KFileCloseArchiveQuietly(m_archive);
        }
        IOUnit::ReleaseQuietly(m_memory);
    }
    // The object owns an archive handle and a unit reference, and a copy would give both back
    // twice.
    MemoryArchive(const MemoryArchive&) = delete;
    MemoryArchive& operator=(const MemoryArchive&) = delete;

    KFileArchiveHandle Handle() const { return m_archive; }
    IOMemoryUnit* Memory() const { return m_memory; }

    // Creates, writes and finishes one file in a single step. It returns false if any of the three
    // fails.
    bool Add(const char* name, const Bytes& content, std::uint32_t flags = k_createCompressed)
    {
        IODarqaUnit* file = nullptr;
        if (!KFileCreateFile(m_archive, name, std::uint32_t(content.size()), flags, &file))
        {
            return false;
        }
        // An empty file has nothing to write and is complete as soon as it is created.
        bool written = content.empty() || KFileWriteFile(file, content.data(), std::uint32_t(content.size()));
        // The release stands first in the condition, so the unit is given back even when the write
        // failed. Its own result counts too, since finishing a file can fail.
        return IOUnit::Release(file) && written;
    }

    // Closes the archive, which writes its tables; the result of the rewrite.
    bool Close()
    {
        bool closed = KFileCloseArchive(m_archive);
        // Cleared even when the close failed, so the destructor does not close the handle again.
        m_archive = nullptr;
        return closed;
    }

    // Opens the written bytes again; null with the last error left when that fails.
    KFileArchiveHandle Reopen(std::uint32_t flags = 0)
    {
        // The caller owns the handle and must close it while this object still lives, because the
        // bytes belong to m_memory.
        KFileArchiveHandle archive = nullptr;
        if (!KFileOpenArchiveFromIOUnit(m_memory, "memory.drq", 0, flags, &archive))
        {
            return nullptr;
        }
        return archive;
    }

private:
    IOMemoryUnit* m_memory = nullptr;
    KFileArchiveHandle m_archive = nullptr;
};

Bytes Load(KFileArchiveHandle archive, const char* name)
{
    Bytes bytes;
    if (!Velmoran::Testing::LoadArchivedFile(archive, name, &bytes))
    {
        // A failed load gives two marker bytes rather than an empty vector, which would pass for a
        // correctly loaded empty file.
        return Bytes{0xDE, 0xAD};
    }
    return bytes;
}

TEST(ArchiveWriteTest, FilesOfEveryKindComeBackAfterTheRewrite)
{
    struct Case
    {
        const char* name;
        std::size_t size;
        std::uint32_t flags;
    };
    // The sizes sit around the 4096-byte sector: exactly one sector, two and a rest of 1808 bytes,
    // and 33 sectors followed by a single byte.
    const Case cases[] = {
        {"plain.bin", 5000, 0},
        {"empty.bin", 0, k_createCompressed},
        {"Data\\one sector.bin", 4096, k_createCompressed},
        {"Data/sectors.bin", 10000, k_createCompressed},
        {"single.bin", 10000, k_createCompressed | k_blockSingleUnit},
        {"big.bin", 33 * 4096 + 1, k_createCompressed},
    };
    MemoryArchive writer;
    for (const Case& c : cases)
    {
        ASSERT_TRUE(writer.Add(c.name, Content(c.size, std::uint32_t(c.size)), c.flags)) << c.name;
    }
    ASSERT_TRUE(writer.Close());
    KFileArchiveHandle archive = writer.Reopen(k_openHeaderAtStart);
    ASSERT_NE(archive, nullptr) << KFileGetLastError();
    for (const Case& c : cases)
    {
        EXPECT_EQ(Load(archive, c.name), Content(c.size, std::uint32_t(c.size))) << c.name;
    }
    IODarqaUnit* empty = nullptr;
    ASSERT_TRUE(KFileOpenFile(archive, "empty.bin", 0, &empty));
    EXPECT_EQ(KFileGetCompressedFileSize(empty), 0u)
        << "an empty file is stored as nothing, whatever its flags";
    IOUnit::ReleaseQuietly(empty);
    std::string listfile;
    // The names come back in byte order, capitals before small letters, and the slash of
    // Data/sectors.bin has become a backslash.
    Bytes listed = Load(archive, "(listfile)");
    listfile.assign(listed.begin(), listed.end());
    EXPECT_EQ(
        listfile,
        "Data\\one sector.bin\r\nData\\sectors.bin\r\nbig.bin\r\nempty.bin\r\nplain.bin\r\nsingle.bin\r\n");
    // 6 files, the listfile and the attributes file itself.
    EXPECT_EQ(Load(archive, "(attributes)").size(), 8u + 28u * 8u);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(ArchiveWriteTest, AnOpenedArchiveTakesNewFilesRemovalsAndDeleteMarkers)
{
    MemoryArchive writer;
    ASSERT_TRUE(writer.Add("keep.bin", Content(9000, 20)));
    ASSERT_TRUE(writer.Add("drop.bin", Content(7000, 21)));
    ASSERT_TRUE(writer.Close());

    KFileArchiveHandle archive = writer.Reopen(k_openForWriting);
    ASSERT_NE(archive, nullptr);
    // Names are matched without regard to case, so this removes drop.bin.
    EXPECT_EQ(KFileRemoveFile(archive, "DROP.BIN", 0), 1u);
    ASSERT_TRUE(KFileCreateDeleteMarker(archive, "elsewhere.bin"));
    // The new file is added after a removal and a marker in the same session, so one rewrite has
    // to carry all three changes beside the untouched keep.bin.
    IODarqaUnit* file = nullptr;
    Bytes added = Content(12345, 22);
    ASSERT_TRUE(
        KFileCreateFile(archive, "added.bin", std::uint32_t(added.size()), k_createCompressed, &file));
    ASSERT_TRUE(KFileWriteFile(file, added.data(), std::uint32_t(added.size())));
    ASSERT_TRUE(IOUnit::Release(file));
    ASSERT_TRUE(KFileCloseArchive(archive));

    archive = writer.Reopen();
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(Load(archive, "keep.bin"), Content(9000, 20));
    EXPECT_EQ(Load(archive, "added.bin"), added);
    EXPECT_EQ(KFileHasFile(archive, "drop.bin", 0, nullptr), 0u);
    EXPECT_TRUE(KFileIsDeleteMarker(archive, "elsewhere.bin"));
    // A delete marker keeps its name in the listfile, while the removed file has left it.
    Bytes listed = Load(archive, "(listfile)");
    EXPECT_EQ(std::string(listed.begin(), listed.end()), "added.bin\r\nelsewhere.bin\r\nkeep.bin\r\n");
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(ArchiveWriteTest, DiskFilesThroughFlagTwoAndFolderArchives)
{
    Velmoran::Testing::TempDir dir;
    Bytes content = Content(333, 40);
    // Shared by both parts of the test: the flags, or the kind of archive, decide whether the
    // bytes land on the disk or in an archive.
    auto write = [&](KFileArchiveHandle archive, const std::string& name, std::uint32_t flags)
    {
        IODarqaUnit* file = nullptr;
        if (!KFileCreateFile(archive, name.c_str(), std::uint32_t(content.size()), flags, &file))
        {
            return false;
        }
        bool written = KFileWriteFile(file, content.data(), std::uint32_t(content.size()));
        return IOUnit::Release(file) && written;
    };
    MemoryArchive writer;
    // Flag 0x2 makes the name a path on disk. The folder sub does not exist yet, so it has to be
    // created on the way.
    ASSERT_TRUE(write(writer.Handle(), dir / "sub/flagged.bin", 0x2));
    EXPECT_EQ(Velmoran::Testing::ReadTextFile(dir / "sub/flagged.bin"),
              std::string(content.begin(), content.end()));
    EXPECT_EQ(KFileHasFile(writer.Handle(), (dir / "sub/flagged.bin").c_str(), 0, nullptr), 0u)
        << "nothing enters the archive";

    Velmoran::Testing::MakeFolders(dir / "folder");
    KFileArchiveHandle folder = nullptr;
    ASSERT_TRUE(KFileOpenArchive((dir / "folder").c_str(), 0, 0, &folder));
    // A folder archive turns the backslash into a folder level and creates Deep for it.
    ASSERT_TRUE(write(folder, "Deep\\inside.bin", 0));
    EXPECT_EQ(Velmoran::Testing::ReadTextFile(dir / "folder/Deep/inside.bin"),
              std::string(content.begin(), content.end()));
    // Three ways out of the folder: a leading parent step, one that rises above the root only
    // after entering a, and an absolute path. Each must be refused as a bad parameter.
    for (const char* escaping : {"..\\outside.bin", "a/../../outside.bin", "/abs.bin"})
    {
        EXPECT_FALSE(write(folder, escaping, 0)) << escaping;
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER) << escaping;
    }
    // A folder has no block table in which a marker could be recorded.
    EXPECT_FALSE(KFileCreateDeleteMarker(folder, "marker.bin"));
    KFileCloseArchiveQuietly(folder);
}

TEST(ArchiveWriteTest, FileTimesReachTheAttributes)
{
    MemoryArchive writer;
    const std::uint64_t before = 0x0123456789ABCDEFULL;
    const std::uint64_t after = 0x0FEDCBA987654321ULL;
    // A plain file is complete at its last write, a compressed one only at its release.
    for (auto [name, time, early, flags] : {std::tuple{"early.bin", before, true, k_createCompressed},
                                            std::tuple{"late.bin", after, false, 0u}})
    {
        Bytes content = Content(6000, 50);
        IODarqaUnit* file = nullptr;
        ASSERT_TRUE(KFileCreateFile(writer.Handle(), name, std::uint32_t(content.size()), flags, &file));
        // The compressed file gets its time before any data and the plain one after its last byte.
        // Together they show that the time is kept whether or not the file is already complete.
        if (early)
        {
            ASSERT_TRUE(KFileSetFileTime(file, time));
        }
        ASSERT_TRUE(KFileWriteFile(file, content.data(), std::uint32_t(content.size())));
        if (!early)
        {
            ASSERT_TRUE(KFileSetFileTime(file, time)) << "after the last byte, before the release";
        }
        ASSERT_TRUE(IOUnit::Release(file));
    }
    ASSERT_TRUE(writer.Close());
    KFileArchiveHandle archive = writer.Reopen();
    ASSERT_NE(archive, nullptr);
    for (auto [name, time] : {std::pair{"early.bin", before}, std::pair{"late.bin", after}})
    {
        IODarqaUnit* file = nullptr;
        ASSERT_TRUE(KFileOpenFile(archive, name, 0, &file));
        // The times are read from a fresh handle, so they must have gone through the stored
        // attributes.
        EXPECT_EQ(file->GetFileTime(), time) << name;
        IOUnit::ReleaseQuietly(file);
    }
    KFileCloseArchiveQuietly(archive);

    // A file already in the archive gets its new time through a unit that only reads it.
    const std::uint64_t changed = 0x00000001DEADBEEFULL;
    archive = writer.Reopen(k_openForWriting);
    ASSERT_NE(archive, nullptr);
    IODarqaUnit* file = nullptr;
    ASSERT_TRUE(KFileOpenFile(archive, "late.bin", 0, &file));
    ASSERT_TRUE(KFileSetFileTime(file, changed));
    IOUnit::ReleaseQuietly(file);
    // Closing writes the attributes again, and without this step the new time would exist only in
    // the open handle.
    ASSERT_TRUE(KFileCloseArchive(archive));
    archive = writer.Reopen();
    ASSERT_NE(archive, nullptr);
    // early.bin is checked too, because changing one file's time must leave the others alone.
    for (auto [name, time] : {std::pair{"early.bin", before}, std::pair{"late.bin", changed}})
    {
        ASSERT_TRUE(KFileOpenFile(archive, name, 0, &file));
        EXPECT_EQ(file->GetFileTime(), time) << name;
        IOUnit::ReleaseQuietly(file);
    }
    KFileCloseArchiveQuietly(archive);
}

TEST(ArchiveWriteTest, AViewWritesUnderItsFolderIntoTheParent)
{
    MemoryArchive writer;
    KFileArchiveHandle view = nullptr;
    // The view puts its folder in front of names, so inner.bin becomes Sub\Dir\inner.bin in the
    // parent.
    ASSERT_TRUE(KFileOpenArchiveView(writer.Handle(), "Sub/Dir", 0, &view));
    IODarqaUnit* file = nullptr;
    Bytes content = Content(5000, 60);
    ASSERT_TRUE(KFileCreateFile(view, "inner.bin", std::uint32_t(content.size()), k_createCompressed, &file));
    ASSERT_TRUE(KFileWriteFile(file, content.data(), std::uint32_t(content.size())));
    ASSERT_TRUE(IOUnit::Release(file));
    EXPECT_NE(KFileHasFile(view, "inner.bin", 0, nullptr), 0u);
    // The view goes first. The file is already part of the parent and is written out when the
    // parent closes.
    KFileCloseArchiveQuietly(view);
    ASSERT_TRUE(writer.Close());

    KFileArchiveHandle archive = writer.Reopen();
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(Load(archive, "Sub\\Dir\\inner.bin"), content);
    Bytes listed = Load(archive, "(listfile)");
    // The parent's listfile has the full name, so the file can be found without the view.
    EXPECT_EQ(std::string(listed.begin(), listed.end()), "Sub\\Dir\\inner.bin\r\n");
    KFileCloseArchiveQuietly(archive);
}

TEST(ArchiveWriteTest, AFileReleasedAfterItsArchiveWasClosedIsFinishedBeforeTheRewrite)
{
    // The last short sector reaches the disk only when the file's stack is released, which is
    // now also the archive's last release: the tables must be written after it, with it.
    IOMemoryUnit* memory = IOMemoryUnit::Create();
    KFileArchiveHandle archive = nullptr;
    // No creation parameters are given, so the archive gets the defaults.
    ASSERT_TRUE(KFileCreateArchive(memory, "late.drq", 0, 0, &archive, nullptr, 0));
    IODarqaUnit* file = nullptr;
    Bytes content = Content(10000, 70);
    ASSERT_TRUE(
        KFileCreateFile(archive, "late.bin", std::uint32_t(content.size()), k_createCompressed, &file));
    // Closing succeeds with the new file still open, because the file holds its own use of the
    // archive. Nothing of the file's content has been written at this point.
    ASSERT_TRUE(KFileCloseArchive(archive));
    ASSERT_TRUE(KFileWriteFile(file, content.data(), std::uint32_t(content.size())));
    // This release has to finish the file first and then the archive.
    ASSERT_TRUE(IOUnit::Release(file));

    ASSERT_TRUE(KFileOpenArchiveFromIOUnit(memory, "late.drq", 0, 0, &archive));
    EXPECT_EQ(Load(archive, "late.bin"), content);
    KFileCloseArchiveQuietly(archive);
    IOUnit::ReleaseQuietly(memory);
}

// Compact tables replace the hash and block tables, so a rewrite from them would lose every
// file: each road that changes an archive must refuse before anything is written.
TEST(ArchiveWriteTest, AnArchiveWithCompactTablesTakesNoChange)
{
    MemoryArchive writer;
    const Bytes kept = Content(3000, 80);
    const Bytes other = Content(9000, 81);
    ASSERT_TRUE(writer.Add("kept.bin", kept));
    // The second file is stored plain, and it is the one whose time a change below tries to set.
    ASSERT_TRUE(writer.Add("other.bin", other, 0));
    ASSERT_TRUE(writer.Close());
    MemoryArchive source;
    ASSERT_TRUE(source.Add("copied.bin", Content(2000, 82)));

    struct Change
    {
        const char* what;
        // Runs one change and returns whether it was accepted. The test expects false, so a lambda
        // returns true when its own preparation fails, which makes that failure visible.
        std::function<bool(KFileArchiveHandle)> run;
        std::uint32_t error; // 0: not checked
    };
    const Change changes[] = {
        {"new file",
         [](KFileArchiveHandle archive)
         {
             IODarqaUnit* file = nullptr;
             return KFileCreateFile(archive, "new.bin", 10, 0, &file);
         },
         KFILE_ERROR_FILE_INVALID},
        {"removal", [](KFileArchiveHandle archive) { return KFileRemoveFile(archive, "kept.bin", 0) != 0; },
         KFILE_ERROR_UNIT_FAILED},
        {"delete marker",
         [](KFileArchiveHandle archive) { return KFileCreateDeleteMarker(archive, "marker.bin"); },
         KFILE_ERROR_FILE_INVALID},
        {"file time",
         [](KFileArchiveHandle archive)
         {
             IODarqaUnit* file = nullptr;
             if (!KFileOpenFile(archive, "other.bin", 0, &file))
             {
                 return true; // fails the test: the file must still open
             }
             bool set = KFileSetFileTime(file, 0x0123456789ULL);
             IOUnit::ReleaseQuietly(file);
             return set;
         },
         KFILE_ERROR_UNIT_FAILED},
        {"copy into it",
         [&source](KFileArchiveHandle archive)
         {
             IODarqaUnit* file = nullptr;
             if (!KFileOpenFile(source.Handle(), "copied.bin", 0, &file))
             {
                 return true;
             }
             bool copied = KFileCopyFile(file, archive, "copied.bin", 0);
             IOUnit::ReleaseQuietly(file);
             return copied;
         },
         0},
    };
    for (const Change& change : changes)
    {
        SCOPED_TRACE(change.what);
        // Each change starts from a newly opened archive, so one attempt cannot influence the
        // next.
        KFileArchiveHandle archive = writer.Reopen(k_openCompactTables);
        ASSERT_NE(archive, nullptr);
        // The tables are loaded by a lookup, so it has to come before the check that the compact
        // names are in use.
        ASSERT_NE(KFileHasFile(archive, "kept.bin", 0, nullptr), 0u);
        ASSERT_NE(archive->m_compactNames, nullptr);
        EXPECT_FALSE(change.run(archive));
        if (change.error)
        {
            EXPECT_EQ(KFileGetLastError(), change.error);
        }
        KFileCloseArchiveQuietly(archive);

        // Opened without the compact tables this time, so the ordinary hash and block tables must
        // still be intact in the stored bytes.
        archive = writer.Reopen();
        ASSERT_NE(archive, nullptr) << "the archive on disk was left as it was";
        EXPECT_EQ(Load(archive, "kept.bin"), kept);
        EXPECT_EQ(Load(archive, "other.bin"), other);
        for (const char* added : {"new.bin", "marker.bin", "copied.bin"})
        {
            EXPECT_EQ(KFileHasFile(archive, added, 0, nullptr), 0u) << added;
        }
        IODarqaUnit* file = nullptr;
        ASSERT_TRUE(KFileOpenFile(archive, "other.bin", 0, &file));
        // The time that the refused change tried to set must not have reached the stored
        // attributes.
        EXPECT_NE(file->GetFileTime(), 0x0123456789ULL);
        IOUnit::ReleaseQuietly(file);
        KFileCloseArchiveQuietly(archive);
    }
}

// Tables that cannot be read leave an archive that looks empty; writing its tables back from
// that would lose every file still stored in it, so changes are refused and the bytes kept.
TEST(ArchiveWriteTest, AnArchiveWhoseTablesCannotBeReadTakesNoChange)
{
    MemoryArchive writer;
    ASSERT_TRUE(writer.Add("kept.bin", Content(3000, 90)));
    ASSERT_TRUE(writer.Close());
    Bytes& bytes = writer.Memory()->Bytes();
    const std::uint8_t magic[] = {'D', 'R', 'Q', 0x1A};
    // Finds the header by its signature rather than assuming where it lies. The offsets that
    // follow are counted from there.
    auto header = std::search(bytes.begin(), bytes.end(), std::begin(magic), std::end(magic));
    ASSERT_NE(header, bytes.end());
    // More block entries than the stored table holds: it reads as a damaged compressed table.
    const std::size_t blockCount = std::size_t(header - bytes.begin()) + 28;
    // Adding 4 to the second byte of the little-endian count raises it by 1024: the 3 blocks, one
    // file and the two special files, become 1027.
    bytes[blockCount + 1] = std::uint8_t(bytes[blockCount + 1] + 4);
    // Copied after the damage, so the comparison at the end shows whether anything was written
    // from then on.
    const Bytes damaged = bytes;

    KFileArchiveHandle archive = writer.Reopen();
    // Opening still succeeds. The damage shows only in lookups that find nothing and in changes
    // that are refused.
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(KFileHasFile(archive, "kept.bin", 0, nullptr), 0u);
    EXPECT_EQ(KFileRemoveFile(archive, "kept.bin", 0), 0u);
    IODarqaUnit* file = nullptr;
    EXPECT_FALSE(KFileCreateFile(archive, "new.bin", 10, 0, &file));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_UNIT_FAILED);
    EXPECT_FALSE(KFileCreateDeleteMarker(archive, "marker.bin"));
    KFileCloseArchiveQuietly(archive);
    EXPECT_TRUE(writer.Memory()->Bytes() == damaged) << "the archive's bytes were changed";
}

TEST(ArchiveWriteTest, CreationRulesForNames)
{
    MemoryArchive writer;
    IODarqaUnit* file = nullptr;
    // The listfile puts one name on a line, so a line break inside a name would split it into two.
    EXPECT_FALSE(KFileCreateFile(writer.Handle(), "line\nfeed", 1, 0, &file));
    EXPECT_FALSE(KFileCreateFile(writer.Handle(), "carriage\rreturn", 1, 0, &file));
    EXPECT_EQ(file, nullptr);
    EXPECT_FALSE(KFileCreateFile(writer.Handle(), std::string(260, 'n').c_str(), 1, 0, &file))
        << "a name that would be cut";

    // Encryption and implosion can be read, but new files cannot be created with them. The request
    // fails instead of dropping the flag.
    for (std::uint32_t flags : {k_blockEncrypted, k_blockEncrypted | k_blockKeyAdjusted, k_blockImploded})
    {
        EXPECT_FALSE(KFileCreateFile(writer.Handle(), "coded.bin", 10, k_createCompressed | flags, &file))
            << flags;
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    }

    ASSERT_TRUE(writer.Add("same.txt", Content(10, 1)));
    EXPECT_FALSE(writer.Add("SAME.TXT", Content(20, 2))) << "an existing name without the replace flag";
    // Flag 0x1 allows the replacement. The spelling given here also replaces the old one, as the
    // listfile shows below.
    ASSERT_TRUE(writer.Add("Same.txt", Content(30, 3), k_createCompressed | 0x1));
    ASSERT_TRUE(writer.Close());

    KFileArchiveHandle archive = writer.Reopen();
    ASSERT_NE(archive, nullptr);
    // Found under the first spelling but with the 30 bytes of the last write.
    EXPECT_EQ(Load(archive, "same.txt"), Content(30, 3));
    Bytes listed = Load(archive, "(listfile)");
    EXPECT_EQ(std::string(listed.begin(), listed.end()), "Same.txt\r\n")
        << "the replaced name leaves the listfile";
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(ArchiveWriteTest, OnlyOneNewFileAtATimeAndAnUnfinishedOneIsDropped)
{
    MemoryArchive writer;
    IODarqaUnit* first = nullptr;
    ASSERT_TRUE(KFileCreateFile(writer.Handle(), "first.bin", 10000, k_createCompressed, &first));
    IODarqaUnit* second = nullptr;
    // New data is appended to the archive one file at a time, so a second file is refused while
    // the first is open, however small it is.
    EXPECT_FALSE(KFileCreateFile(writer.Handle(), "second.bin", 10, 0, &second));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
    Bytes part = Content(100, 4);
    ASSERT_TRUE(KFileWriteFile(first, part.data(), std::uint32_t(part.size())));
    IOUnit::ReleaseQuietly(first); // 9900 bytes short

    // The unfinished file is gone at once, without waiting for the archive to be closed.
    EXPECT_EQ(KFileHasFile(writer.Handle(), "first.bin", 0, nullptr), 0u);
    ASSERT_TRUE(writer.Add("second.bin", Content(10, 5), 0))
        << "the next file may come once the first is gone";
    IODarqaUnit* plain = nullptr;
    ASSERT_TRUE(KFileCreateFile(writer.Handle(), "plain.bin", 50, 0, &plain));
    // One byte short of the 50 announced. A plain file is dropped for this just as a compressed
    // one is.
    ASSERT_TRUE(KFileWriteFile(plain, part.data(), 49));
    IOUnit::ReleaseQuietly(plain);
    ASSERT_TRUE(writer.Close());

    KFileArchiveHandle archive = writer.Reopen();
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(KFileHasFile(archive, "first.bin", 0, nullptr), 0u);
    EXPECT_EQ(KFileHasFile(archive, "plain.bin", 0, nullptr), 0u);
    EXPECT_EQ(Load(archive, "second.bin"), Content(10, 5));
    Bytes listed = Load(archive, "(listfile)");
    // Dropped files leave no trace in the listfile either.
    EXPECT_EQ(std::string(listed.begin(), listed.end()), "second.bin\r\n");
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(ArchiveWriteTest, DeleteMarkersHideLowerArchivesAndNeedAnArchiveFile)
{
    MemoryArchive lower;
    ASSERT_TRUE(lower.Add("hidden.txt", Content(100, 6)));
    ASSERT_TRUE(lower.Add("kept.txt", Content(100, 7)));
    ASSERT_TRUE(lower.Close());
    MemoryArchive upper;
    ASSERT_TRUE(KFileCreateDeleteMarker(upper.Handle(), "HIDDEN.TXT"));
    ASSERT_TRUE(upper.Close());

    KFileArchiveHandle low = lower.Reopen();
    ASSERT_NE(low, nullptr);
    KFileArchiveHandle high = nullptr;
    // Priority 10 puts this archive above the other one, which was opened with priority 0. The
    // marker hides files only in archives below it.
    ASSERT_TRUE(KFileOpenArchiveFromIOUnit(upper.Memory(), "upper.drq", 10, 0, &high));
    // A null handle searches the open archives in order of priority. This makes the result depend
    // on what else is open, so tests must close their archives before they end.
    EXPECT_TRUE(KFileIsDeleteMarker(nullptr, "hidden.txt"));
    EXPECT_EQ(KFileHasFile(nullptr, "hidden.txt", 0, nullptr), 0u);
    EXPECT_NE(KFileHasFile(nullptr, "kept.txt", 0, nullptr), 0u);
    EXPECT_NE(KFileHasFile(low, "hidden.txt", 0, nullptr), 0u) << "naming the lower archive still finds it";
    KFileCloseArchiveQuietly(high);
    KFileCloseArchiveQuietly(low);
}

TEST(ArchiveWriteTest, HashTablesGrowWhenFull)
{
    struct Case
    {
        std::uint32_t from;
        std::uint32_t to;
    };
    // The first case grows to the minimum of 65536 slots, the second doubles a table already of
    // that size.
    for (Case c : {Case{4, 65536}, Case{65536, 131072}})
    {
        SCOPED_TRACE(c.from);
        MemoryArchive writer;
        Archive* archive = writer.Handle();
        ResetArchiveTables(archive, c.from);
        // Fill every slot directly: inserting that many names one by one would probe a nearly
        // full table for minutes.
        for (std::uint32_t i = 0; i < c.from; ++i)
        {
            std::string name = Numbered("filler", i);
            std::uint64_t pair = HashArchiveNamePair(name.c_str());
            // Slot i gets name i, not the slot its hash would choose. The high half of the pair
            // comes first and the last field is the block index.
            archive->m_hashTable[i] = HashEntry{std::uint32_t(pair >> 32), std::uint32_t(pair), 0, 0, 0, i};
            // An empty file placed directly behind the 44-byte header, so the fillers need no data
            // in the archive.
            archive->m_blockTable.push_back(
                BlockInfo{archive->m_headerPosition + 44, 0, 0, k_blockExists, 0, 0, {}, 0});
            // The hash entry holds only hashes of the name, so the name itself is recorded
            // separately.
            AddArchiveName(archive, name.c_str());
        }
        // The table was filled directly, so the header's count has to be brought into line by hand
        // before the archive is used again.
        archive->m_header.m_blockCount = c.from;
        // No slot is free, so adding this file has to enlarge the table first.
        ASSERT_TRUE(writer.Add("newcomer.txt", Content(10, 8)));
        EXPECT_EQ(archive->m_hashTable.size(), c.to);
        EXPECT_GE(FindHashEntry(archive, "newcomer.txt", false, nullptr), 0);
        // The first and last filler stand for all of them: entries must still be found by name
        // after they have moved to the larger table.
        EXPECT_GE(FindHashEntry(archive, "filler0", false, nullptr), 0);
        EXPECT_GE(FindHashEntry(archive, Numbered("filler", c.from - 1).c_str(), false, nullptr), 0);
    }
}

TEST(ArchiveWriteTest, RewriteSizesTheHashTableFromTheBlockCount)
{
    struct Case
    {
        std::uint32_t files;
        std::uint32_t slots;
    };
    // Files plus the listfile and the attributes file make the block count.
    for (Case c : {Case{1, 4}, Case{8, 16}, Case{30, 64}})
    {
        MemoryArchive writer;
        for (std::uint32_t i = 0; i < c.files; ++i)
        {
            ASSERT_TRUE(writer.Add(Numbered("f", i).c_str(), Content(3, i), 0));
        }
        ASSERT_TRUE(writer.Close());
        const Bytes& bytes = writer.Memory()->Bytes();
        ArchiveHeader header = ParseArchiveHeader(bytes.data());
        EXPECT_EQ(header.m_hashCount, c.slots) << c.files << " files";
        EXPECT_EQ(header.m_blockCount, c.files + 2);
    }
}

TEST(ArchiveWriteTest, VersionZeroWritesAThirtyTwoByteHeaderAndRawTables)
{
    // Table compression is asked for on purpose: the raw sizes checked below show that version 0
    // ignores the request.
    MemoryArchive writer(4096, 1);
    // The version and the header size belong together and are changed before the first file is
    // added.
    writer.Handle()->m_header.m_version = 0;
    writer.Handle()->m_header.m_headerSize = k_archiveHeaderSizeV0;
    ASSERT_TRUE(writer.Add("a.txt", Content(5000, 9)));
    ASSERT_TRUE(writer.Close());
    const Bytes& bytes = writer.Memory()->Bytes();
    ArchiveHeader header = ParseArchiveHeader(bytes.data());
    EXPECT_EQ(header.m_headerSize, 32u);
    EXPECT_EQ(header.m_version, 0u);
    // The block table follows the hash table, so the distance between them is the stored size of
    // the hash table, 16 bytes a slot when uncompressed.
    EXPECT_EQ(header.m_blockTableOffset - header.m_hashTableOffset, header.m_hashCount * 16u)
        << "hash table raw";
    // The block table is the last thing in the archive, so it reaches to the end of the bytes.
    EXPECT_EQ(bytes.size() - header.m_blockTableOffset, header.m_blockCount * 16u) << "block table raw";
    EXPECT_EQ(header.m_archiveSize, bytes.size());
    KFileArchiveHandle archive = writer.Reopen(k_openHeaderAtStart);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(Load(archive, "a.txt"), Content(5000, 9));
    KFileCloseArchiveQuietly(archive);
}

TEST(ArchiveWriteTest, VersionZeroRefusesFilesThatWouldPassFourGiB)
{
    MemoryArchive writer;
    Archive* archive = writer.Handle();
    archive->m_header.m_version = 0;
    archive->m_header.m_headerSize = k_archiveHeaderSizeV0;
    // Room for the file, its sector table, the 65536-slot hash table (1 MiB) and 64 KiB to spare.
    archive->m_dataEnd = (1ULL << 32) - (2u << 20);
    IODarqaUnit* file = nullptr;
    // Two MiB are left below 4 GiB. This file and the hash table take 1 MiB each, so the sector
    // table and the spare 64 KiB no longer fit. The next file needs only 100000 bytes in place of
    // 1 MiB and leaves ample room.
    EXPECT_FALSE(KFileCreateFile(archive, "too-big.bin", 1u << 20, k_createCompressed, &file));
    ASSERT_TRUE(KFileCreateFile(archive, "fits.bin", 100000, k_createCompressed, &file));
    IOUnit::ReleaseQuietly(file); // never written: it leaves the tables again
}

TEST(ArchiveWriteTest, AFileBeyondFourGiBGetsAnExtendedBlockTable)
{
    // A sparse file: only the header, the one file and the tables take room on the disk.
    Velmoran::Testing::TempDir dir;
    std::string path = dir / "far.drq";
    IOUnit* unit = IOFileUnit::Create(path.c_str(), File::k_modeRead | File::k_modeWrite |
                                                        File::k_modeNoLock | File::k_modeCreateTruncate);
    ASSERT_NE(unit, nullptr);
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileCreateArchive(unit, path.c_str(), 0, 512, &archive, nullptr, 0));
    // The archive keeps its own reference to the unit, so the one from Create can go.
    IOUnit::ReleaseQuietly(unit);
    // The user data ends at byte 524, and the header starts at the next multiple of 512.
    EXPECT_EQ(archive->m_headerPosition, 1024u) << "behind 12 + 512 bytes of user data";
    // Moves the end of the data 5 GiB ahead without writing anything, so the next file is stored
    // beyond the reach of a 32-bit offset.
    archive->m_dataEnd = archive->m_headerPosition + (5ULL << 30);
    Bytes content = Content(10000, 30);
    IODarqaUnit* file = nullptr;
    ASSERT_TRUE(
        KFileCreateFile(archive, "far.bin", std::uint32_t(content.size()), k_createCompressed, &file));
    ASSERT_TRUE(KFileWriteFile(file, content.data(), std::uint32_t(content.size())));
    ASSERT_TRUE(IOUnit::Release(file));
    ASSERT_TRUE(KFileCloseArchive(archive));

    // Only the 44 header bytes are read, since loading the whole file would take more than 5 GiB
    // of memory.
    Bytes header(44);
    {
        std::FILE* in = std::fopen(path.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        std::fseek(in, 1024, SEEK_SET);
        ASSERT_EQ(std::fread(header.data(), 1, header.size(), in), header.size());
        std::fclose(in);
    }
    ArchiveHeader fields = ParseArchiveHeader(header.data());
    // Relative to the header: behind the far file's data, beyond 4 GiB.
    EXPECT_GT(fields.m_extendedBlockTableOffset, 5ULL << 30);
    // 5 GiB is 0x140000000, so the part above the low 32 bits is 1.
    EXPECT_EQ(fields.m_hashTableOffsetHigh, 1u);
    // The extended table directly follows the block table, whose full offset is put together from
    // both halves. No compression was asked for, so each block entry takes 16 bytes.
    EXPECT_EQ(fields.m_extendedBlockTableOffset,
              (std::uint64_t(fields.m_blockTableOffsetHigh) << 32 | fields.m_blockTableOffset) +
                  fields.m_blockCount * 16u);

    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    EXPECT_EQ(Load(archive, "far.bin"), content);
    KFileCloseArchiveQuietly(archive);
}

TEST(ArchiveWriteTest, CompressedTablesAreWrittenCompressedAndReadBack)
{
    MemoryArchive writer(4096, 1);
    ASSERT_TRUE(writer.Add("a.txt", Content(5000, 10)));
    ASSERT_TRUE(writer.Close());
    const Bytes& bytes = writer.Memory()->Bytes();
    ArchiveHeader header = ParseArchiveHeader(bytes.data());
    // Compressed, the hash table takes less than its 16 bytes a slot.
    EXPECT_LT(header.m_blockTableOffset - header.m_hashTableOffset, header.m_hashCount * 16u);
    KFileArchiveHandle archive = writer.Reopen();
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(Load(archive, "a.txt"), Content(5000, 10));
    KFileCloseArchiveQuietly(archive);
}

TEST(ArchiveWriteTest, AFailedWriteDuringTheRewriteLeavesNoValidHeader)
{
    // The same two files each time, so the rewrites make the same writes and a number found in the
    // first run names the same write in the later ones.
    auto build = [](MemoryArchive& writer)
    {
        ASSERT_TRUE(writer.Add("one.bin", Content(20000, 11)));
        ASSERT_TRUE(writer.Add("two.bin", Content(300, 12), 0));
    };
    std::size_t rewriteWrites = 0;
    {
        MemoryArchive writer;
        build(writer);
        // Calls made while the files were added are left out. Only writes made by Close are
        // counted.
        std::size_t before = writer.Memory()->Calls().size();
        ASSERT_TRUE(writer.Close());
        for (std::size_t i = before; i < writer.Memory()->Calls().size(); ++i)
        {
            rewriteWrites += writer.Memory()->Calls()[i].m_operation == k_ioWrite;
        }
    }
    // Guards the loop below, which would test almost nothing if the rewrite made no separate
    // writes.
    ASSERT_GT(rewriteWrites, 4u);
    for (std::size_t n = 0; n < rewriteWrites; ++n)
    {
        SCOPED_TRACE(n);
        MemoryArchive writer;
        build(writer);
        // Lets write number n of the rewrite fail, so each stage is interrupted once, from the
        // first write to the last.
        writer.Memory()->FailOn(k_ioWrite, std::int32_t(n));
        EXPECT_FALSE(writer.Close());
        // Without this, opening could fail because of the injected error and would say nothing
        // about the bytes left behind.
        writer.Memory()->ClearFailure();
        EXPECT_EQ(writer.Reopen(), nullptr);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
    }
}

TEST(ArchiveWriteTest, CreatingWhileAnotherThreadLooksNamesUpDoesNotDeadlock)
{
    // Each round reopens a written archive and changes it: the first new file loads its tables
    // and collects its names (which opens its special files) while the other thread's lookups
    // load the tables of every open archive.
    MemoryArchive writer;
    ASSERT_TRUE(writer.Add("first.txt", Content(10, 13)));
    ASSERT_TRUE(writer.Close());
    // Ends the lookup thread. Each way out of the writing loop must reach the line that sets it,
    // or the join below would wait forever.
    std::atomic<bool> stop{false};
    std::thread lookups(
        [&]
        {
            while (!stop)
            {
                (void)KFileHasFile(nullptr, "first.txt", 0, nullptr);
            }
        });
    // Runs apart from the test's own thread, so that thread can wait with a time limit.
    auto finished = std::async(std::launch::async,
                               [&]
                               {
                                   for (std::uint32_t round = 0; round < 200; ++round)
                                   {
                                       KFileArchiveHandle archive = writer.Reopen(k_openForWriting);
                                       if (!archive)
                                       {
                                           ADD_FAILURE() << "round " << round << ": " << KFileGetLastError();
                                           // Leaves only the loop, so stop is still set.
                                           break;
                                       }
                                       IODarqaUnit* file = nullptr;
                                       std::string name = Numbered("w", round);
                                       // A recorded failure is enough here; an ASSERT would return
                                       // from the lambda before stop is set.
                                       EXPECT_TRUE(KFileCreateFile(archive, name.c_str(), 3, 0, &file));
                                       EXPECT_TRUE(KFileWriteFile(file, "abc", 3));
                                       IOUnit::ReleaseQuietly(file);
                                       KFileCloseArchiveQuietly(archive);
                                       // A lookup may still hold a use; the last release writes the archive,
                                       // then it goes.
                                       while (KFileFindOpenArchive("memory.drq"))
                                       {
                                           // The next round opens the same bytes, so it must not
                                           // begin before this archive has written its tables.
                                           std::this_thread::yield();
                                       }
                                   }
                                   stop = true;
                               });
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        // A deadlock cannot be undone from here; end the run rather than hang it.
        ADD_FAILURE() << "creating files and looking names up deadlocked";
        // Ends the process without destructors. Leaving the function normally would block in the
        // future's destructor, which waits for the stuck thread.
        std::_Exit(1);
    }
    lookups.join();
    KFileArchiveHandle archive = writer.Reopen();
    ASSERT_NE(archive, nullptr);
    // The file of the last round shows that its tables were written after the change.
    EXPECT_EQ(Load(archive, "w199"), (Bytes{'a', 'b', 'c'}));
    KFileCloseArchiveQuietly(archive);
}

} // namespace

// Files on disk for AddFilesInOrder, and the caller's road it hands files back to: the usual
// KFileCreateFile and KFileWriteFile of the whole file, or a chosen status for one file.
struct DiskFiles
{
    Velmoran::Testing::TempDir m_dir;
    std::vector<std::string> m_names;
    std::vector<std::string> m_paths;
    // Holds bare pointers into m_names and m_paths, so those vectors must not change once this one
    // is filled.
    std::vector<FileToAdd> m_files;
    std::vector<std::size_t> m_direct; // indexes handed back, in the order they came
    // Must be set before the object is passed as the context, because AddDirectly writes through
    // it.
    MemoryArchive* m_writer = nullptr;
    std::uint32_t m_flags = k_createCompressed;
    // Index for which AddDirectly reports a failure. The largest value stands for no file.
    std::size_t m_failing = ~std::size_t(0);

    explicit DiskFiles(const std::vector<std::size_t>& sizes)
    {
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            m_names.push_back(Numbered("Data\\file", std::uint32_t(i)));
            m_paths.push_back(m_dir / Numbered("in-", std::uint32_t(i)));
            Velmoran::Testing::WriteBytes(m_paths.back(), Content(sizes[i], std::uint32_t(i + 3)));
        }
        // A second loop, because adding to the vectors above can move the strings, and pointers
        // taken earlier would then dangle.
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            m_files.push_back({.m_name = m_names[i].c_str(), .m_path = m_paths[i].c_str()});
        }
    }

    // The context is the DiskFiles object itself. It returns 0 for success, 1 when the archive
    // refuses the file and 3 for the chosen failure. The test checks that AddFilesInOrder passes
    // that 3 on unchanged.
    static int AddDirectly(void* context, std::size_t index)
    {
        auto* self = static_cast<DiskFiles*>(context);
        // Noted before the failure is decided, so a failing file appears in the list as well.
        self->m_direct.push_back(index);
        if (index == self->m_failing)
        {
            return 3;
        }
        Bytes content = Velmoran::Testing::ReadBytes(self->m_paths[index]);
        return self->m_writer->Add(self->m_names[index].c_str(), content, self->m_flags) ? 0 : 1;
    }
};

// Applied to both the reference and the tested archive before any file is added. With different
// methods or checksums their bytes could not be equal.
void SetLayout(KFileArchiveHandle archive)
{
    // Two methods, so each sector keeps the smaller of two; zlib at its fastest keeps tests quick.
    const CompressionPair methods[] = {{k_compressZlib, 2}, {k_compressSparse, 0}};
    ASSERT_TRUE(KFileSetCompressionMethods(archive, 2, methods));
    ASSERT_TRUE(KFileSetChecksumFlags(archive, k_checksumCRC32 | k_checksumMD5));
}

// The files after the one being written are read and compressed on other threads; the archive
// is still byte for byte the one written a file at a time, whatever the threads and the room
// ahead, with the files too large for the room (and the empty one) taken by the caller's road.
TEST(ArchiveWriteTest, FilesAddedWhileLaterOnesAreCompressedAreWhatOneAtATimeWrites)
{
    // Fixed sizes around one sector and two large files of 1 MiB and a little over 2 MiB, followed
    // by 24 random sizes below 100000. The fixed seed gives the same list in every run.
    std::vector<std::size_t> sizes = {0, 1, 4095, 4096, 4097, 70000, 1 << 20, (2 << 20) + 5};
    std::mt19937 random(5);
    for (int i = 0; i < 24; ++i)
    {
        sizes.push_back(random() % 100000);
    }
    DiskFiles disk(sizes);
    struct Case
    {
        const char* name;
        AddFilesSettings settings;
        std::uint32_t flags;
    };
    // The settings vary threads and room, which must not show in the result. The flags vary the
    // stored form, so each case needs a reference of its own.
    const Case cases[] = {
        {"one thread", {.m_threads = 1}, k_createCompressed},
        {"every CPU", {}, k_createCompressed},
        {"room for one file at a time", {.m_threads = 3, .m_bytesAhead = 1}, k_createCompressed},
        {"small files only, little room",
         {.m_threads = 8, .m_bytesAhead = 300000, .m_largestAhead = 100000},
         k_createCompressed},
        {"single units", {.m_threads = 4}, k_createCompressed | k_createSingleUnit},
        {"plain", {.m_threads = 4}, 0},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        MemoryArchive reference;
        SetLayout(reference.Handle());
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            ASSERT_TRUE(reference.Add(disk.m_names[i].c_str(), Velmoran::Testing::ReadBytes(disk.m_paths[i]),
                                      test.flags));
        }
        ASSERT_TRUE(reference.Close());

        MemoryArchive writer;
        SetLayout(writer.Handle());
        disk.m_writer = &writer;
        disk.m_flags = test.flags;
        // The object is shared by all cases, so the indexes of the previous one have to go.
        disk.m_direct.clear();
        EXPECT_EQ(AddFilesInOrder(writer.Handle(), disk.m_files.data(), disk.m_files.size(), test.flags,
                                  test.settings, DiskFiles::AddDirectly, &disk),
                  0);
        ASSERT_TRUE(writer.Close());
        // Compared inside EXPECT_TRUE, so that a difference does not print megabytes of bytes.
        EXPECT_TRUE(writer.Memory()->Bytes() == reference.Memory()->Bytes());
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            // With a limit of 100000 these are the empty file at index 0 and the two large ones at
            // 6 and 7. The random sizes all stay below that limit.
            if (sizes[i] == 0 || sizes[i] > test.settings.m_largestAhead)
            {
                expected.push_back(i);
            }
        }
        EXPECT_EQ(disk.m_direct, expected);
    }
}

// A file that cannot be read ahead goes to the caller's road in its turn; when that fails too,
// the files before it are in the archive and none after it, and every thread has ended.
TEST(ArchiveWriteTest, AFileThatCannotBeReadAheadGoesToTheCallerInItsTurn)
{
    // File 5 is the one that fails. Its size occurs nowhere else in the list, so the hook can
    // recognise its read by the byte count alone.
    std::vector<std::size_t> sizes = {5000, 100000, 3, 4096, 60000, 77777, 9000, 120000, 1, 50000};
    Velmoran::Testing::FaultInjectingFileLayer::Install();
    for (bool missing : {false, true})
    {
        SCOPED_TRACE(missing ? "the file is missing" : "its read fails");
        DiskFiles disk(sizes);
        if (missing)
        {
            // Removed after DiskFiles has written it, so the file is still listed for adding but
            // can no longer be opened.
            std::remove(disk.m_paths[5].c_str());
        }
        else
        {
            // The one read of 77,777 bytes is the read of file 5.
            Velmoran::Testing::FaultInjectingFileLayer::SetHook(
                [](const File::FileStackRequest& request, std::int32_t* code)
                {
                    *code = 5;
                    return request.operation == File::k_opReadAt && request.count && *request.count == 77777;
                });
        }
        // Read outside the file layer, the caller's road gets the file where the read ahead could
        // not; a missing file it would refuse, so that one is only the failing case.
        for (bool failing : {false, true})
        {
            if (missing && !failing)
            {
                continue;
            }
            MemoryArchive writer;
            SetLayout(writer.Handle());
            disk.m_writer = &writer;
            disk.m_direct.clear();
            // Three runs result: a failed read that the caller makes good, a failed read where the
            // caller fails as well, and a missing file where the caller fails.
            disk.m_failing = failing ? 5 : ~std::size_t(0);
            // The room of 150000 bytes is less than the files need together, so reading ahead has
            // to pause and go on around the failing one.
            int status = AddFilesInOrder(writer.Handle(), disk.m_files.data(), disk.m_files.size(),
                                         k_createCompressed, {.m_threads = 4, .m_bytesAhead = 150000},
                                         DiskFiles::AddDirectly, &disk);
            EXPECT_EQ(status, failing ? 3 : 0);
            EXPECT_EQ(disk.m_direct, std::vector<std::size_t>{5});
            for (std::size_t i = 0; i < sizes.size(); ++i)
            {
                // After a failure files 0 to 4 are present and 5 to 9 are not, even if some of the
                // later ones were already compressed. Without one, all ten are there.
                EXPECT_EQ(KFileHasFile(writer.Handle(), disk.m_names[i].c_str(), 0, nullptr) != k_lookupNotFound,
                          !failing || i < 5)
                    << i;
            }
            if (!failing)
            {
                // Checks that the caller's copy of file 5 is complete, while the archive is still
                // open for writing.
                EXPECT_EQ(Load(writer.Handle(), disk.m_names[5].c_str()), Velmoran::Testing::ReadBytes(disk.m_paths[5]));
            }
        }
        // The hook would otherwise stay in place for the next round and for other tests in the
        // same process.
        Velmoran::Testing::FaultInjectingFileLayer::Disarm();
    }
}
