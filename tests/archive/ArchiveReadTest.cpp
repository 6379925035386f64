/*
 * Builds small archives in a temporary folder, opens them by path through the KFile functions and
 * checks contents, sizes, errors and recorded checksums against the bytes that were put in. The
 * fixture ArchiveRead writes one file per row of k_layouts and keeps its plain bytes in m_plain at
 * the same index, so a test finds a file by name and its content by number. ArchiveReadErrors uses
 * the Change hook to add damaged entries before the archive is written. Tests release the units
 * they open, and TearDown closes the handle left in m_archive.
 */
#include "archive/ArchiveInternal.h"
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "core/Error.h"
#include "core/IOUnit.h"
#include "tests/archive/ArchiveBuilder.h"
#include "tests/archive/CodecTestData.h"
#include "tests/archive/SectorStore.h"
#include "tests/archive/ToolRunner.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

using namespace Velmoran;
using namespace Velmoran::Darqa;
using Velmoran::Testing::ArchiveBuilder;
using Velmoran::Testing::Bytes;

namespace
{

constexpr std::uint32_t k_sectored = k_blockExists | k_blockCompressed;
constexpr std::uint32_t k_single = k_blockExists | k_blockCompressed | k_blockSingleUnit;

// Compressible text with a block of noise laid over it, so that one file has parts that shrink
// well and parts that hardly do. The noise starts at a third of the size and is a fifth long: for
// 30000 bytes it covers 10000 to 15999. A third and a fifth stay below the whole, so the copy fits
// for any size.
Bytes Sample(std::size_t size, std::uint64_t seed)
{
    Bytes bytes = Velmoran::Testing::TextBlock(size, seed);
    const Bytes noise = Velmoran::Testing::NoiseBlock(size / 5, seed);
    std::copy(noise.begin(), noise.end(), bytes.begin() + std::ptrdiff_t(size / 3));
    return bytes;
}

struct StoredCase
{
    const char* name;
    std::uint32_t flags;
    // Handed to the builder as the compression method. It is 0 where none is named, even for
    // raw-single.bin, whose flags still say compressed.
    std::uint8_t method;
    bool checksums;
    // Length of the plain content and also its seed, so the three files of 30000 bytes hold the
    // same bytes.
    std::size_t size;
};

// One archive with a file of every layout, written to a real file and opened by path.
const StoredCase k_layouts[] = {
    {"plain.txt", k_blockExists, 0, false, 5000},
    {"Data\\single.bin", k_single | k_blockEncrypted, k_compressZlib, false, 70000},
    {"Data\\raw-single.bin", k_single, 0, false, 3000},
    {"sectors.bin", k_sectored | k_blockEncrypted | k_blockKeyAdjusted | k_blockSectorChecksums,
     k_compressZlib, true, 100001},
    {"bzip2.bin", k_sectored, k_compressBzip2, false, 30000},
    {"lzma.bin", k_sectored | k_blockEncrypted, k_compressLzma, false, 30000},
    {"sparse.bin", k_sectored, k_compressSparse, true, 30000},
    {"imploded.bin", k_blockExists | k_blockImploded | k_blockEncrypted, 0, false, 20000},
    {"empty.bin", k_sectored, k_compressZlib, false, 0},
};

class ArchiveRead : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The order of these steps fixes the layout: the rows in table order, then the listfile,
        // then whatever Change adds. Tests rely on it, for example on plain.txt lying directly
        // behind the header.
        ArchiveBuilder builder;
        for (const StoredCase& c : k_layouts)
        {
            m_plain.push_back(Sample(c.size, c.size));
            Velmoran::Testing::AddStoredFile(builder, c.name, m_plain.back(), c.flags, c.method, c.checksums);
        }
        std::string listfile;
        for (const StoredCase& c : k_layouts)
        {
            listfile += std::string(c.name) + "\r\n";
        }
        builder.Add("(listfile)", listfile);
        // The listfile text is already complete here, so files added by an override are not named
        // in it and must be asked for by name.
        Change(builder);
        m_path = m_folder / "test.drq";
        Velmoran::Testing::WriteBytes(m_path, builder.Build());
        // A fatal failure in SetUp makes gtest skip the test body, so tests may use m_archive
        // without checking it.
        ASSERT_TRUE(KFileOpenArchive(m_path.c_str(), 0, 0, &m_archive)) << KFileGetLastError();
    }
    void TearDown() override { KFileCloseArchiveQuietly(m_archive); }

    // A test may add files before the archive is written.
    virtual void Change(ArchiveBuilder&) {}

    // Returns null after recording a non-fatal failure, which is why callers assert on the result
    // before they use it. The caller owns the unit and must release it.
    IODarqaUnit* Open(const char* name)
    {
        IODarqaUnit* unit = nullptr;
        EXPECT_TRUE(KFileOpenFile(m_archive, name, 0, &unit)) << name << ": " << KFileGetLastError();
        return unit;
    }

    // Sets the recorded CRC-32 as the attributes would.
    void RecordCRC(const char* name, std::uint32_t crc)
    {
        // Lookups load an archive's tables, so this one comes before the direct access to them
        // below.
        ASSERT_EQ(KFileHasFile(m_archive, name, 0, nullptr), k_lookupInArchive);
        // Despite its name the variable holds a slot of the hash table. The block index that
        // StoreFileCRC needs is read from that slot.
        std::int32_t block = FindHashEntry(m_archive, name, false, nullptr);
        ASSERT_GE(block, 0);
        StoreFileCRC(m_archive, m_archive->m_hashTable[std::uint32_t(block)].m_blockIndex, crc);
    }

    Velmoran::Testing::TempDir m_folder;
    std::string m_path;
    // Parallel to k_layouts: index 0 is plain.txt, 3 is sectors.bin, 4 is bzip2.bin and 5 is
    // lzma.bin. Reordering the rows breaks the tests that use these numbers.
    std::vector<Bytes> m_plain;
    // TearDown closes whatever is here, so a test that closes the archive itself must set it back
    // to null.
    KFileArchiveHandle m_archive = nullptr;
};

std::uint32_t Crc(const Bytes& bytes)
{
    return std::uint32_t(crc32(0, bytes.data(), uInt(bytes.size())));
}

TEST_F(ArchiveRead, EveryLayoutReadsBackInPieces)
{
    for (std::size_t i = 0; i < std::size(k_layouts); ++i)
    {
        SCOPED_TRACE(k_layouts[i].name);
        IODarqaUnit* unit = Open(k_layouts[i].name);
        ASSERT_NE(unit, nullptr);
        std::int64_t size = -1;
        EXPECT_TRUE(unit->GetSize(&size));
        EXPECT_EQ(size, std::int64_t(m_plain[i].size()));
        Bytes read(m_plain[i].size() + 100);
        std::uint32_t done = 0;
        // The first read overwrites the starting value of count. For empty.bin the loop does not
        // run at all, and only the size, position, name and encryption checks apply.
        for (std::uint32_t count = 1; done < m_plain[i].size(); done += count)
        {
            // 3333 is no divisor of the 4096-byte sector, so reads start inside sectors and run
            // across their borders: the second one covers 3333 to 6665. The last read asks for
            // more than is left and must stop at the end; plain.txt gives 3333 and then 1667
            // bytes.
            ASSERT_TRUE(KFileReadFile(unit, read.data() + done, 3333, &count));
            // A successful read of nothing would otherwise repeat this loop forever.
            ASSERT_GT(count, 0U);
        }
        read.resize(done);
        EXPECT_EQ(read, m_plain[i]);
        EXPECT_EQ(unit->Position(), done);
        EXPECT_EQ(std::string(unit->GetName()), k_layouts[i].name);
        EXPECT_EQ(unit->IsEncrypted(), (k_layouts[i].flags & k_blockEncryptedAny) != 0);
        IOUnit::ReleaseQuietly(unit);
    }
}

TEST_F(ArchiveRead, AReadPastTheEndReturnsTheRestWithError38)
{
    IODarqaUnit* unit = Open("sectors.bin");
    ASSERT_NE(unit, nullptr);
    // The file has 100001 bytes, so one is left. It lies in the short last sector, which starts at
    // 24 * 4096 = 98304 and holds 1697 bytes.
    unit->SetPosition(100000);
    std::uint8_t bytes[16] = {};
    std::uint32_t count = 0;
    // A short read still counts as success here. The end of the file shows only in the count and
    // in the last error.
    EXPECT_TRUE(KFileReadFile(unit, bytes, sizeof bytes, &count));
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(bytes[0], m_plain[3][100000]);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_HANDLE_EOF);
    EXPECT_EQ(unit->Position(), 100001U);
    IOUnit::ReleaseQuietly(unit);
}

TEST_F(ArchiveRead, LoadFileAddsZeroedExtraBytes)
{
    void* buffer = nullptr;
    std::uint32_t size = 0;
    // The one extra byte ends the text with a zero, so it can be used as a C string. The reported
    // size leaves that byte out, which is what the strlen comparison checks.
    ASSERT_TRUE(KFileLoadFile(m_archive, "(listfile)", &buffer, &size, 1, 0));
    const char* text = static_cast<const char*>(buffer);
    EXPECT_EQ(std::strlen(text), size);
    EXPECT_EQ(std::string(text).substr(0, 11), "plain.txt\r\n");
    FreeLoadedFile(buffer);

    // The size pointer may be null when the caller already knows the length.
    ASSERT_TRUE(KFileLoadFile(m_archive, "lzma.bin", &buffer, nullptr, 0, 0));
    EXPECT_EQ(std::memcmp(buffer, m_plain[5].data(), m_plain[5].size()), 0);
    FreeLoadedFile(buffer);

    // Start from a non-null pointer, so the check below proves that a failed load clears it.
    buffer = &size;
    EXPECT_FALSE(KFileLoadFile(m_archive, "missing", &buffer, &size, 1, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
}

TEST_F(ArchiveRead, StoredPositionAndSizes)
{
    IODarqaUnit* plain = Open("plain.txt");
    // Stored with a backslash and opened with a slash: both spellings name the same file.
    IODarqaUnit* single = Open("Data/single.bin");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(KFileGetFileOffset(plain), k_archiveHeaderSizeV1);
    // plain.txt is stored uncompressed in 5000 bytes, so the second file begins exactly that far
    // behind the header.
    EXPECT_EQ(KFileGetFileOffset(single), k_archiveHeaderSizeV1 + 5000U);
    EXPECT_EQ(KFileGetCompressedFileSize(plain), 5000U);
    EXPECT_LT(KFileGetCompressedFileSize(single), 70000U);
    EXPECT_EQ(plain->GetOwnerArchive(), m_archive);
    IOUnit* base = nullptr;
    ASSERT_TRUE(KFileGetArchiveIOUnit(m_archive, &base));
    EXPECT_EQ(single->GetOwnerIOUnit(), base);
    EXPECT_EQ(KFileGetCompressedFileSize(nullptr), 0xFFFFFFFFU);
    IOUnit::ReleaseQuietly(plain);
    IOUnit::ReleaseQuietly(single);
}

// The archive stays alive while a file of it is open, even after its handle is closed.
TEST_F(ArchiveRead, AnOpenFileKeepsItsArchive)
{
    IODarqaUnit* unit = Open("bzip2.bin");
    ASSERT_NE(unit, nullptr);
    // The unit opened above holds its own use of the archive, so the read that follows must still
    // find the tables and the data.
    ASSERT_TRUE(KFileCloseArchive(m_archive));
    Bytes read(m_plain[4].size());
    std::uint32_t count = 0;
    EXPECT_TRUE(KFileReadFile(unit, read.data(), std::uint32_t(read.size()), &count));
    EXPECT_EQ(read, m_plain[4]);
    IOUnit::ReleaseQuietly(unit);
    // Keeps TearDown from closing the same handle a second time.
    m_archive = nullptr;
}

class ArchiveReadErrors : public ArchiveRead
{
protected:
    void Change(ArchiveBuilder& builder) override
    {
        builder.Add("gone.bin", "abc", 0, 0); // entry without the exists flag
        builder.Add("marker.bin", "", 0, k_blockExists | k_blockDeleteMarker);
        builder.Add("short.txt", "abcdef", 0, k_blockExists); // plain, stored size != file size
        // Six bytes are stored but seven are claimed. For a file without compression the two must
        // agree, so opening it fails.
        builder.m_files.back().m_fileSize = 7;
        // Sectored, four sectors of 4096; sector 0 claims 4100 stored bytes.
        Bytes stored(4300, 0x5A);
        // Offsets count from the start of the stored file, and the six of them fill the first 24
        // bytes, hence the first value. Neighbours give the stored lengths: 4124 - 24 = 4100 for
        // sector 0, which exceeds its 4096 plain bytes, then 26, 50 and 50. The last two are equal
        // and enclose nothing.
        const std::uint32_t offsets[] = {24, 4124, 4150, 4200, 4250, 4250};
        for (std::size_t i = 0; i < std::size(offsets); ++i)
        {
            Velmoran::Testing::PutLittleEndian32(stored.data() + 4 * i, offsets[i]);
        }
        builder.Add("long-sector.bin", std::string(stored.begin(), stored.end()), 0, k_sectored);
        // Four sectors of 4096 bytes, matching the offsets above.
        builder.m_files.back().m_fileSize = 16384;
    }
};

TEST_F(ArchiveReadErrors, OpenFailuresSayWhy)
{
    struct Case
    {
        const char* name;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"missing.bin", KFILE_ERROR_FILE_NOT_FOUND},
        {"marker.bin", KFILE_ERROR_FILE_NOT_FOUND},
        {"gone.bin", KFILE_ERROR_FILE_INVALID},
        {"short.txt", KFILE_ERROR_FILE_INVALID},
    };
    for (const Case& c : cases)
    {
        // Any non-null address will do. It is never dereferenced and only shows that a failed open
        // resets the pointer.
        IODarqaUnit* unit = reinterpret_cast<IODarqaUnit*>(&m_plain);
        EXPECT_FALSE(KFileOpenFile(m_archive, c.name, 0, &unit)) << c.name;
        EXPECT_EQ(unit, nullptr);
        EXPECT_EQ(KFileGetLastError(), c.error) << c.name;
    }
}

TEST_F(ArchiveReadErrors, ASectorStoredLongerThanItExpandsFailsCleanly)
{
    IODarqaUnit* unit = Open("long-sector.bin");
    ASSERT_NE(unit, nullptr);
    Bytes read(16384, 0);
    std::vector<ErrorEntry*> entries;
    // Start from a wrong value, so the check for 0 proves that the failed read wrote the count.
    std::uint32_t count = 7;
    // Drop earlier errors, so the entries collected below come from this read.
    SetErrorChain(nullptr);
    EXPECT_FALSE(KFileReadFile(unit, read.data(), 16384, &count));
    EXPECT_EQ(count, 0U);
    ASSERT_TRUE(CollectErrors(GetErrorChain(), k_errorDomainArchive, entries));
    // The outermost call comes first and names the function, the file and the archive. The cause
    // lies further along, at no fixed place, so the loop searches for it.
    EXPECT_EQ(std::string(entries.front()->m_message), "KFileReadFile - long-sector.bin - " + m_path);
    bool tableMessage = false;
    for (ErrorEntry* entry : entries)
    {
        tableMessage = tableMessage || std::string(entry->m_message) == "LoadSectorTable failed";
    }
    EXPECT_TRUE(tableMessage);
    // The stored filler is 0x5A, so a raw sector copied into the caller's buffer would show up
    // here.
    EXPECT_TRUE(std::all_of(read.begin(), read.end(), [](std::uint8_t b) { return b == 0; }));
    IOUnit::ReleaseQuietly(unit);
}

// A digest that is not all zero picks the file by its MD5; the name given still names the unit.
TEST_F(ArchiveRead, ADigestSelectsTheFileAndTheNameStays)
{
    ASSERT_EQ(KFileHasFile(m_archive, "bzip2.bin", 0, nullptr), k_lookupInArchive);
    const std::int32_t hash = FindHashEntry(m_archive, "bzip2.bin", false, nullptr);
    ASSERT_GE(hash, 0);
    const std::uint32_t block = m_archive->m_hashTable[std::uint32_t(hash)].m_blockIndex;
    BlockInfo info{};
    // Read the whole record first, so that writing it back changes nothing but the digest.
    ASSERT_TRUE(GetBlockInfo(m_archive, block, &info));
    const std::uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::memcpy(info.m_md5, digest, 16);
    ASSERT_TRUE(SetBlockInfo(m_archive, block, info));
    // The block's digest was changed directly in the tables, so an index built earlier would not
    // know it.
    m_archive->m_digestIndexCurrent = false;

    IODarqaUnit* unit = nullptr;
    // No file of this name is in the archive, so only the digest can lead to the content of
    // bzip2.bin.
    ASSERT_TRUE(KFileOpenFileEx(m_archive, "Other\\name.bin", digest, 0, &unit)) << KFileGetLastError();
    EXPECT_EQ(std::string(unit->GetName()), "Other\\name.bin");
    std::uint8_t recorded[16] = {};
    unit->GetFileDigest(recorded);
    EXPECT_EQ(std::memcmp(recorded, digest, 16), 0);
    Bytes read(m_plain[4].size());
    std::uint32_t count = 0;
    EXPECT_TRUE(KFileReadFile(unit, read.data(), std::uint32_t(read.size()), &count));
    EXPECT_EQ(read, m_plain[4]);
    IOUnit::ReleaseQuietly(unit);

    const std::uint8_t zero[16] = {};
    ASSERT_TRUE(KFileOpenFileEx(m_archive, "plain.txt", zero, 0, &unit)) << "a zero digest looks up the name";
    EXPECT_EQ(KFileGetCompressedFileSize(unit), 5000U);
    IOUnit::ReleaseQuietly(unit);
}

// A recorded CRC-32 is checked once the whole file has passed; 0 means unchecked; a file with
// sector checksums is checked by those alone.
TEST_F(ArchiveRead, RecordedCRCIsCheckedAtTheEnd)
{
    struct Case
    {
        const char* name;
        // Index into m_plain of the file's plain bytes.
        std::size_t index;
        bool rightCRC;
        bool readsWhole;
    };
    const Case cases[] = {
        {"plain.txt", 0, true, true}, {"plain.txt", 0, false, false}, {"Data/single.bin", 1, false, false},
        {"bzip2.bin", 4, true, true}, {"bzip2.bin", 4, false, false}, {"sectors.bin", 3, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + (c.rightCRC ? " right" : " wrong"));
        // The exclusive or with 1 flips the lowest bit, which gives a checksum that is surely
        // wrong.
        RecordCRC(c.name, Crc(m_plain[c.index]) ^ (c.rightCRC ? 0 : 1));
        IODarqaUnit* unit = Open(c.name);
        ASSERT_NE(unit, nullptr);
        Bytes read(m_plain[c.index].size());
        const std::uint32_t half = std::uint32_t(read.size() / 2);
        std::uint32_t count = 0;
        // Read in two halves, so the checksum has to be carried from one call to the next. Both
        // calls run before the results are combined, because the test leaves open which of them
        // reports the failure.
        const bool first = KFileReadFile(unit, read.data(), half, &count);
        const bool second =
            KFileReadFile(unit, read.data() + half, std::uint32_t(read.size()) - half, &count);
        EXPECT_EQ(first && second, c.readsWhole);
        IOUnit::ReleaseQuietly(unit);
    }
    // The loop left a wrong checksum on plain.txt, so the load below succeeds only because 0
    // switches the check off.
    RecordCRC("plain.txt", 0);
    void* buffer = nullptr;
    EXPECT_TRUE(KFileLoadFile(m_archive, "plain.txt", &buffer, nullptr, 0, 0));
    FreeLoadedFile(buffer);
}

// Setting a time is a change: an archive opened for reading refuses it.
TEST_F(ArchiveRead, FileTimeChangesTheHandlesRecordOfAWritableArchive)
{
    IODarqaUnit* unit = Open("plain.txt");
    ASSERT_NE(unit, nullptr);
    EXPECT_FALSE(KFileSetFileTime(unit, 0x0123456789ULL));
    IOUnit::ReleaseQuietly(unit);

    KFileArchiveHandle writable = nullptr;
    // The fixture's handle on the same path is still open for reading, so this is a second,
    // independent handle.
    ASSERT_TRUE(KFileOpenArchive(m_path.c_str(), 0, k_openForWriting, &writable));
    ASSERT_TRUE(KFileOpenFile(writable, "plain.txt", 0, &unit));
    EXPECT_TRUE(KFileSetFileTime(unit, 0x0123456789ULL));
    EXPECT_EQ(unit->GetFileTime(), 0x0123456789ULL);
    IOUnit::ReleaseQuietly(unit);
    KFileCloseArchiveQuietly(writable);
}

TEST(ArchiveReadFolder, LooseFilesOpenThroughAFolderArchive)
{
    Velmoran::Testing::TempDir folder;
    Velmoran::Testing::MakeFolders(folder / "sub");
    Velmoran::Testing::WriteTextFile(folder / "sub/file.txt", "loose bytes");
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(folder.Path().c_str(), 0, 0, &archive));
    IODarqaUnit* unit = nullptr;
    ASSERT_TRUE(KFileOpenFile(archive, "sub\\file.txt", 0, &unit)) << KFileGetLastError();
    char text[32] = {};
    std::uint32_t count = 0;
    EXPECT_TRUE(KFileReadFile(unit, text, sizeof text, &count));
    // Eleven of the 32 bytes asked for are there, so the read succeeds with the end-of-file error
    // set, as it does in an archive.
    EXPECT_EQ(std::string(text, count), "loose bytes");
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_HANDLE_EOF);
    EXPECT_EQ(KFileGetFileOffset(unit), 0U);
    std::string path = unit->GetPath();
    // The path may carry either separator, so it is normalised before the comparison.
    std::replace(path.begin(), path.end(), '\\', '/');
    EXPECT_EQ(path, folder / "sub/file.txt");
    EXPECT_FALSE(KFileSetFileTime(unit, 1)) << "a folder is no archive file";
    IOUnit::ReleaseQuietly(unit);
    KFileCloseArchiveQuietly(archive);
}

// drqtool over the same archive: list, cat and info, and the failures they report.
TEST_F(ArchiveRead, DrqtoolListsCatsAndDescribes)
{
    const std::string tool = VELMORAN_BINARY_DIR "/tools/drqtool/drqtool";
    const std::string out = m_folder / "out";
    ASSERT_EQ(Velmoran::Testing::RunTool({tool, "list", m_path}, "/dev/null", out), 0);
    std::string expected;
    for (std::size_t i = 0; i < std::size(k_layouts); ++i)
    {
        // The tool prints the name, a tab and the plain size in table order. The listfile itself
        // is not part of the list.
        expected += std::string(k_layouts[i].name) + "\t" + std::to_string(m_plain[i].size()) + "\n";
    }
    EXPECT_EQ(Velmoran::Testing::ReadTextFile(out), expected);

    ASSERT_EQ(Velmoran::Testing::RunTool({tool, "cat", m_path, "sectors.bin"}, "/dev/null", out), 0);
    EXPECT_EQ(Velmoran::Testing::ReadBytes(out), m_plain[3]);

    ASSERT_EQ(Velmoran::Testing::RunTool({tool, "info", m_path}, "/dev/null", out), 0);
    const std::string info = Velmoran::Testing::ReadTextFile(out);
    // Ten block entries are the nine layouts and the listfile.
    for (const char* line : {"header position: 0\n", "format version: 1\n", "sector size: 4096\n",
                             "hash table entries: 16\n", "block table entries: 10\n"})
    {
        EXPECT_NE(info.find(line), std::string::npos) << line << " in\n" << info;
    }

    // Exit status 1 means the archive or file could not be read; 2 means the command line was
    // wrong, such as a missing argument or an unknown command.
    EXPECT_EQ(Velmoran::Testing::RunTool({tool, "cat", m_path, "missing.bin"}), 1);
    EXPECT_EQ(Velmoran::Testing::RunTool({tool, "cat", m_folder / "nothing.drq", "x"}), 1);
    EXPECT_EQ(Velmoran::Testing::RunTool({tool, "cat", m_path}), 2);
    EXPECT_EQ(Velmoran::Testing::RunTool({tool, "frobnicate"}), 2);
}

} // namespace
