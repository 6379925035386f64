// The installer's archive wrappers over archives made by drqtool: their texts, the enumeration
// with and without delete markers, whole-file reads, and the size limits through a stand-in unit.
#include "archive/IODRQFileUnit.h"
#include "core/Error.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/services/DRQArchive.h"
#include "installer/services/DRQEnumerator.h"
#include "installer/services/DRQFile.h"
#include "installer/services/SymbolTable.h"
#include "tests/app/AppArchives.h"
#include "tests/support/FaultInjectingFileLayer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

namespace
{

using Velmoran::Testing::TempDir;
using VelmoranTest::MakeArchive;
using ::testing::MatchesRegex;

// A file unit whose size, stored size and reads the test decides.
class StandInFileUnit final : public Velmoran::IODarqaUnit
{
public:
    // The constructor's ownsMemory flag is not among the arguments passed here; Construct supplies
    // it, so tests make units through this function and hand the pointer to DRQFile::Adopt.
    static StandInFileUnit* Create(int64_t size, bool sizeWorks, bool readWorks)
    {
        return Velmoran::IOUnitDetail::Construct<StandInFileUnit>(nullptr, size, sizeWorks, readWorks);
    }
    StandInFileUnit(bool ownsMemory, int64_t size, bool sizeWorks, bool readWorks)
        : IODarqaUnit(ownsMemory, nullptr), m_size(size), m_sizeWorks(sizeWorks), m_readWorks(readWorks)
    {
    }
    // Ignores the offset and never writes the count of bytes read. On success exactly size bytes
    // of the buffer become 'x', so the buffer must hold that many; on failure it stays untouched.
    bool Read(void* buffer, int64_t, uint32_t size, uint32_t*) override
    {
        if (!m_readWorks)
        {
            // The 8 comes back in the expected text "MediaError8Reading...", which ties the
            // message to the error this read left behind.
            Velmoran::SetLastErrorCode(8);
            return false;
        }
        std::memset(buffer, 'x', size);
        return true;
    }
    // Writes the size even when it reports failure, so a caller that ignores the return value
    // would take the number for a good one.
    bool GetSize(int64_t* size) override
    {
        *size = m_size;
        return m_sizeWorks;
    }
    Velmoran::Darqa::Archive* GetOwnerArchive() override { return nullptr; }
    // The name has a backslash while the expected texts say "Data/Huge.bin", so the message cases
    // also cover the change of separators.
    const char* GetName() override { return "Data\\Huge.bin"; }
    const char* GetPath() override { return GetName(); }
    // Shares GetSize, so a single 4 GiB unit exercises both the plain and the stored size limit.
    bool GetFileCompressedSize(int64_t* size) override { return GetSize(size); }
    Velmoran::IOUnit* GetOwnerIOUnit() override { return nullptr; }
    uint64_t GetFileOffset() override { return 0; }
    uint64_t GetFileTime() override { return 0; }
    uint32_t GetFileCRC() override { return 0; }
    void GetFileDigest(uint8_t digest[16]) override { std::memset(digest, 0, 16); }
    uint32_t GetDigestFlag() override { return 0; }
    void ClearDigestFlag() override {}
    uint32_t GetFileFlags() override { return 0; }
    bool MarkAsDeleteMarker() override { return false; }
    bool IsEncrypted() override { return false; }

private:
    int64_t m_size;
    bool m_sizeWorks;
    bool m_readWorks;
};

// Makes both archives anew for each test. The first holds three files and a delete marker for
// docs\gone.txt; the second is there for the open that must be refused while the first is held.
class DRQWrappers : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        MakeArchive(m_first, {{"docs\\one.txt", "first"}, {"docs\\two.txt", "second file"}, {"other.bin", "x"}},
                    {"docs\\gone.txt"});
        MakeArchive(m_second, {{"b.txt", "b"}});
    }

    // Must stay above the two paths: members are initialized in order of declaration, and both
    // initializers use the folder.
    TempDir m_dir;
    std::string m_first = m_dir / "first.drq";
    std::string m_second = m_dir / "second.drq";
};

TEST_F(DRQWrappers, FailuresReadAsTheInstallersTexts)
{
    DRQArchive archive;
    ASSERT_EQ(archive.Open(m_first.c_str(), 1000, 0), InstallerStatus());
    const std::string missing = m_dir / "missing.drq";
    DRQArchive other;
    DRQFile hugeFile;
    // 1 << 32 is 4294967296, one more than a uint32_t can hold, so this is the smallest size that
    // must be refused. With no archive handle given, the archive name later reads "<unknown>".
    hugeFile.Adopt(StandInFileUnit::Create(int64_t{1} << 32, true, true), nullptr);
    DRQFile unsized;
    // A size of 10 would fit, so the refusal can come from nothing but the failed GetSize.
    unsized.Adopt(StandInFileUnit::Create(10, false, true), nullptr);
    DRQFile unreadable;
    unreadable.Adopt(StandInFileUnit::Create(10, true, false), archive.GetHandle());
    DRQEnumerator enumerator;
    // Left open on purpose, so that the second Open in the table finds the enumerator in use.
    ASSERT_EQ(enumerator.Open(archive.GetHandle(), "", k_enumerateFiles), InstallerStatus());
    DRQEnumerator refused;
    DRQFile any;
    // A marker value that the refused size calls must leave alone. Its four bytes also serve as
    // the buffer of the failing read.
    uint32_t size = 77;

    struct Case
    {
        // Shown through SCOPED_TRACE, since several cases share almost the same text.
        const char* what;
        InstallerStatus status;
        // A regular expression that must match the whole message: literal parentheses are escaped,
        // and the error number stays open as [0-9]+ where the test does not fix it.
        std::string pattern;
    };
    // The calls run here, in table order, while the array is being initialized; the loop below
    // merely checks the stored results. A new row therefore acts on objects in the state the rows
    // above left them in.
    const Case cases[] = {
        {"open a missing archive", other.Open(missing.c_str(), 1000, 0),
         "<Error[0-9]+Opening" + missing + "> <ContactTechSupport> \\(DRQArchive::Open\\)"},
        {"open through a unit", other.OpenFromUnit(missing.c_str(), 1000, 0),
         "<Error[0-9]+Opening" + missing + "> <ContactTechSupport> \\(DRQArchive::Open\\)"},
        {"open while holding", archive.Open(m_second.c_str(), 1000, 0),
         "<File" + m_second + "AlreadyOpenedAs" + m_first + "> <ContactTechSupport> \\(DRQArchive::Open\\)"},
        {"a file no archive holds", any.Open("docs\\none.txt", nullptr),
         "<Error[0-9]+Openingdocs/none.txtInArchive<any>> <ContactTechSupport> \\(DRQFile::OpenFromArchive\\)"},
        {"a file the archive lacks", any.Open("docs\\none.txt", archive.GetHandle()),
         "<Error[0-9]+Openingdocs/none.txtInArchive" + m_first +
             "> <ContactTechSupport> \\(DRQFile::OpenFromArchive\\)"},
        {"a size of 4 GiB", hugeFile.GetFileSize(size), "<FileData/Huge.binIsOver4GB> \\(DRQFile::GetFileSize\\)"},
        {"a stored size of 4 GiB", hugeFile.GetCompressedFileSize(size),
         "<FileData/Huge.binIsOver4GB> \\(DRQFile::GetCompressedFileSize\\)"},
        {"a size that cannot be read", unsized.GetFileSize(size),
         "<Error[0-9]+GettingSizeOfData/Huge.bin> \\(DRQFile::GetFileSize\\)"},
        {"a read that fails", unreadable.Read(0, 4, &size),
         "<MediaError8ReadingData/Huge.binin" + m_first + "onDisk/> <ContactTechSupport> \\(DRQFile::Read\\)"},
        {"a second enumeration", enumerator.Open(nullptr, "", k_enumerateFiles),
         "<File<any>AlreadyOpenedAs" + m_first + "> <ContactTechSupport> \\(DRQEnumerator::Open\\)"},
        {"an enumeration of neither files nor folders", refused.Open(archive.GetHandle(), "", 8),
         "<ErrorReading" + m_first + "> <ContactTechSupport> \\(DRQEnumerator::Open\\)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.status.m_severity, k_severityError);
        EXPECT_THAT(c.status.m_message, MatchesRegex(c.pattern));
    }
    EXPECT_EQ(size, 77u) << "a refused size is never written";
    EXPECT_TRUE(archive.IsOpen());
    // docs\one.txt exists in the first archive and not in the second, so finding it through the
    // handle shows that the refused open did not replace the archive.
    EXPECT_EQ(KFileHasFile(archive.GetHandle(), "docs\\one.txt", 0, nullptr), k_lookupInArchive)
        << "the archive held stays open";
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(hugeFile.GetArchiveName(), "<unknown>");
}

TEST_F(DRQWrappers, FilesOpenReadAndCloseAsTheArchiveHoldsThem)
{
    DRQArchive archive;
    ASSERT_EQ(archive.OpenFromUnit(m_first.c_str(), 1000, 0), InstallerStatus());
    {
        // The scope ends the wrapper's life well before the archive is closed below.
        DRQFile file;
        ASSERT_EQ(file.Open("docs\\two.txt", archive.GetHandle()), InstallerStatus());
        uint32_t size = 0;
        ASSERT_EQ(file.GetFileSize(size), InstallerStatus());
        // "second file" is 11 characters long.
        EXPECT_EQ(size, 11u);
        char text[6] = {};
        // Offset 7 skips "second " and the four bytes read are "file". The zeroed six-byte array
        // provides the terminator that EXPECT_STREQ needs.
        ASSERT_EQ(file.Read(7, 4, text), InstallerStatus());
        EXPECT_STREQ(text, "file");
        EXPECT_EQ(file.GetArchiveName(), m_first);
        // The name keeps the backslash it was opened with, unlike the error texts, which show
        // forward slashes.
        EXPECT_EQ(file.GetName(), "docs\\two.txt");
    }
    DRQFile searched;
    // A null handle searches the open archives instead of one given archive.
    ASSERT_EQ(searched.Open("docs\\one.txt", nullptr), InstallerStatus());
    EXPECT_EQ(searched.GetArchiveName(), "<unknown>") << "a file found by searching names no archive";
    EXPECT_EQ(searched.Close(), InstallerStatus());
    EXPECT_FALSE(searched.IsOpen());
    EXPECT_EQ(searched.Close(), InstallerStatus()) << "closing an empty wrapper does nothing";

    Velmoran::ByteBuffer buffer;
    ASSERT_EQ(ReadWholeFile("docs\\two.txt", archive.GetHandle(), buffer), InstallerStatus());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data()), buffer.Size()), "second file");
    // Runs while the buffer still holds the 11 bytes of "second file", so the size check after it
    // can tell an untouched buffer from a cleared one.
    EXPECT_EQ(ReadArchivedFile("no such file", buffer).m_severity, k_severityError);
    EXPECT_EQ(buffer.Size(), 11u) << "a failed open leaves the buffer as it was";
    EXPECT_EQ(ReadWholeFile("docs\\gone.txt", archive.GetHandle(), buffer).m_severity, k_severityError)
        << "a delete marker is no file";

    EXPECT_EQ(archive.Close(), InstallerStatus());
    EXPECT_FALSE(archive.IsOpen());
    // As with files, closing an archive wrapper twice is a success.
    EXPECT_EQ(archive.Close(), InstallerStatus());
}

// Counterpart of the failed open, which keeps the old contents: once the file is open and its read
// fails, the buffer must end up empty, so stale or partial bytes cannot pass for the file.
TEST_F(DRQWrappers, AFailedReadLeavesAnEmptyBuffer)
{
    Velmoran::Testing::FaultInjectingFileLayer::Install();
    DRQArchive archive;
    ASSERT_EQ(archive.Open(m_first.c_str(), 1000, 0), InstallerStatus());
    Velmoran::ByteBuffer buffer(5);
    // The first file brings the archive's tables in; the second one's bytes must come from disk.
    ASSERT_EQ(ReadWholeFile("docs\\one.txt", archive.GetHandle(), buffer), InstallerStatus());
    // Armed after the first file was read, so the fault hits the second file's read and not the
    // opening of the archive.
    Velmoran::Testing::FaultInjectingFileLayer::FailNth(Velmoran::File::k_opReadAt, 1, 8, true);
    const InstallerStatus result = ReadWholeFile("docs\\two.txt", archive.GetHandle(), buffer);
    // Disarmed before the checks, so that the fault cannot reach later file operations, even when
    // a check fails.
    Velmoran::Testing::FaultInjectingFileLayer::Disarm();
    EXPECT_EQ(result.m_severity, k_severityError);
    // Naming DRQFile::Read proves that the failure came from the read stage; a failed open would
    // name another function and leave the buffer alone.
    EXPECT_THAT(result.m_message, ::testing::HasSubstr("(DRQFile::Read)")) << result;
    EXPECT_EQ(buffer.Size(), 0u);
}

TEST_F(DRQWrappers, EnumerationReportsDeleteMarkersOnlyWhenAsked)
{
    DRQArchive archive;
    ASSERT_EQ(archive.Open(m_first.c_str(), 1000, 0), InstallerStatus());
    struct Case
    {
        uint32_t flags;
        // Maps each name, relative to the enumerated folder, to whether it is a delete marker.
        // other.bin lies outside docs and must not turn up.
        std::map<std::string, bool> expected;
    };
    const Case cases[] = {
        {k_enumerateFiles, {{"one.txt", false}, {"two.txt", false}}},
        {k_enumerateFilesAndDeleteMarkers, {{"one.txt", false}, {"two.txt", false}, {"gone.txt", true}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.flags);
        // A new enumerator for each case, because one that is already open refuses a second Open.
        DRQEnumerator enumerator;
        ASSERT_EQ(enumerator.Open(archive.GetHandle(), "docs\\", c.flags), InstallerStatus());
        std::map<std::string, bool> seen;
        std::string name;
        // Starts as true so that the first plain file passes only if Enumerate really writes
        // false.
        bool deleted = true;
        for (;;)
        {
            ASSERT_EQ(enumerator.Enumerate(name, deleted), InstallerStatus());
            // The end is a success with an empty name, not an error, so the loop has to test the
            // name.
            if (name.empty())
            {
                break;
            }
            // Collecting into a map keeps the test independent of the order in which entries
            // arrive.
            seen[name] = deleted;
        }
        EXPECT_EQ(seen, c.expected);
        // Both outputs get values that show what a call past the end does: the name must be
        // cleared again, while the flag must keep its true.
        deleted = true;
        name = "kept";
        EXPECT_EQ(enumerator.Enumerate(name, deleted), InstallerStatus());
        EXPECT_EQ(name, "");
        EXPECT_TRUE(deleted) << "the end leaves the marker flag alone";
    }
}

} // namespace
