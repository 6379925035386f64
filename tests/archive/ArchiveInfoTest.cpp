// The archive API a publisher's tool stands on: the creation parameters' format version and
// hash size, the information record, the hash-table resize and the signature block, each
// refusing what it cannot do with a named error. The header fields are read back from the
// bytes written, not through the library.
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"
#include "core/IOUnit.h"
#include "platform/ByteOrder.h"
#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace
{

using Velmoran::IOUnit;
using Velmoran::LoadLittle16;
using Velmoran::LoadLittle32;
using Velmoran::Testing::IOMemoryUnit;

// Writes a small archive with the parameters onto memory and returns its bytes (empty when the
// creation is refused, with the last error left as it was set).
std::vector<uint8_t> WriteArchive(const KFileCreateParameters& parameters)
{
    // The function holds the unit itself and releases it only after the archive is closed and the
    // bytes are copied. A refused creation goes straight to that release with `bytes` still empty.
    IOMemoryUnit* memory = IOMemoryUnit::Create();
    KFileArchiveHandle archive = nullptr;
    std::vector<uint8_t> bytes;
    if (KFileCreateArchive(memory, "memory.drq", 0, 0, &archive, &parameters, 0))
    {
        Velmoran::IODarqaUnit* file = nullptr;
        // The size given here, 5, matches the five bytes written next.
        EXPECT_TRUE(KFileCreateFile(archive, "a.txt", 5, k_createCompressed, &file));
        EXPECT_TRUE(KFileWriteFile(file, "hello", 5));
        // The file has to be finished before its archive is closed. Release is used in place of
        // ReleaseQuietly so that a failure in finishing is seen.
        EXPECT_TRUE(IOUnit::Release(file));
        EXPECT_TRUE(KFileCloseArchive(archive));
        // Copied after the close, so the vector holds the archive as the close left it.
        bytes = memory->Bytes();
    }
    IOUnit::ReleaseQuietly(memory);
    return bytes;
}

// A failed open is recorded but does not stop the caller, which then gets a null handle. The
// caller keeps the unit and releases it after closing the archive.
KFileArchiveHandle OpenMemory(IOMemoryUnit* memory, uint32_t flags)
{
    KFileArchiveHandle archive = nullptr;
    EXPECT_TRUE(KFileOpenArchiveFromIOUnit(memory, "memory.drq", 0, flags, &archive));
    return archive;
}

TEST(ArchiveInfoTest, CreationParametersSetTheVersionAndKeepTheAskedHashSize)
{
    // The first two fields go into the creation parameters; the other three are what the header
    // must then hold.
    struct Case
    {
        uint32_t version;
        uint32_t hashSize;
        uint16_t storedVersion;
        uint32_t storedHeaderSize;
        uint32_t storedHashCount;
    };
    // A hash size of 0 leaves the count to the library, which gives 4 in both versions. A size
    // that is asked for must be stored unchanged, even 65536 slots for a handful of entries. The
    // header takes 44 bytes in version 1 and 32 in version 0.
    const Case cases[] = {
        {1, 0, 1, 44, 4}, // the library's choice for three entries
        {0, 0, 0, 32, 4},
        {1, 512, 1, 44, 512},
        {0, 1u << 16, 0, 32, 1u << 16},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " hash size " << c.hashSize);
        const std::vector<uint8_t> bytes = WriteArchive({.m_sectorSize = 4096,
                                                         .m_unused = 0,
                                                         .m_compressTables = 0,
                                                         .m_formatVersion = c.version,
                                                         .m_hashSize = c.hashSize});
        // Guards the raw loads below. The furthest one reads bytes 24 to 27, which even the
        // shorter header of 32 bytes contains, and a refused creation would give no bytes at all.
        ASSERT_GE(bytes.size(), 32u);
        EXPECT_EQ(LoadLittle32(bytes.data() + 4), c.storedHeaderSize);
        EXPECT_EQ(LoadLittle16(bytes.data() + 12), c.storedVersion);
        EXPECT_EQ(LoadLittle32(bytes.data() + 24), c.storedHashCount);

        // A second unit over the same bytes, so the information record comes from reading the
        // stored header and not from the state of the archive that wrote it.
        IOMemoryUnit* memory = IOMemoryUnit::Create(bytes);
        KFileArchiveHandle archive = OpenMemory(memory, 0);
        KFileArchiveInfo info{};
        ASSERT_TRUE(KFileGetArchiveInfo(archive, &info));
        EXPECT_EQ(info.m_formatVersion, c.storedVersion);
        EXPECT_EQ(info.m_headerSize, c.storedHeaderSize);
        EXPECT_EQ(info.m_hashCount, c.storedHashCount);
        // The size stored at offset 8 counts from the header, so the end is the header's position
        // plus that size. It must also equal the length of the unit: nothing may follow the
        // archive.
        EXPECT_EQ(info.m_archiveEnd, info.m_headerPosition + LoadLittle32(bytes.data() + 8));
        EXPECT_EQ(info.m_archiveEnd, bytes.size());
        KFileCloseArchiveQuietly(archive);
        IOUnit::ReleaseQuietly(memory);
    }
    // Three ways to be refused: a format version above 1, a hash size of 1000, which is no power
    // of two, and 1u << 25 (33554432), which is a power of two but too large.
    for (const KFileCreateParameters& refused :
         {KFileCreateParameters{
              .m_sectorSize = 4096, .m_unused = 0, .m_compressTables = 0, .m_formatVersion = 2},
          KFileCreateParameters{.m_sectorSize = 4096,
          .m_unused = 0,
          .m_compressTables = 0,
          .m_formatVersion = 1,
          .m_hashSize = 1000},
          KFileCreateParameters{.m_sectorSize = 4096,
          .m_unused = 0,
          .m_compressTables = 0,
          .m_formatVersion = 1,
          .m_hashSize = 1u << 25}})
    {
        EXPECT_TRUE(WriteArchive(refused).empty());
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    }
}

TEST(ArchiveInfoTest, ResizeAndSignatureNeedAnArchiveOpenForWriting)
{
    const std::vector<uint8_t> bytes = WriteArchive(
        {.m_sectorSize = 4096, .m_unused = 0, .m_compressTables = 0, .m_formatVersion = 1, .m_hashSize = 0});
    IOMemoryUnit* memory = IOMemoryUnit::Create(bytes);
    // The remaining 61 bytes are zero, as in any partly initialised array.
    const uint8_t signature[64] = {1, 2, 3};

    KFileArchiveHandle reading = OpenMemory(memory, 0);
    // The same size, 64, is accepted further down by the handle opened for writing, so the refusal
    // here is about access and not about the number.
    EXPECT_FALSE(KFileResizeHashTable(reading, 64));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_ACCESS_DENIED);
    EXPECT_FALSE(KFileWriteSignatureBlock(reading, signature, sizeof signature));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_ACCESS_DENIED);
    uint8_t block[64];
    EXPECT_FALSE(KFileGetSignatureDigestBlock(reading, block, 20)) << "too small for the digest";
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    // Computing the digest changes nothing, so a handle opened for reading is enough, provided the
    // buffer has room.
    EXPECT_TRUE(KFileGetSignatureDigestBlock(reading, block, sizeof block));
    KFileCloseArchiveQuietly(reading);

    KFileArchiveHandle writing = OpenMemory(memory, k_openForWriting);
    // The signature goes right behind the archive's end: the tag, then the signature.
    ASSERT_TRUE(KFileWriteSignatureBlock(writing, signature, sizeof signature));
    // The unit grows by 4 + 64 = 68 bytes, and the two comparisons below check where each part
    // lies.
    ASSERT_EQ(memory->Bytes().size(), bytes.size() + 4 + sizeof signature);
    EXPECT_EQ(std::memcmp(memory->Bytes().data() + bytes.size(), "NGIS", 4), 0);
    EXPECT_EQ(std::memcmp(memory->Bytes().data() + bytes.size() + 4, signature, sizeof signature), 0);
    // 0 and 3 are not powers of two, and 1u << 25 is beyond the accepted range. None of these
    // refusals may stop the valid resize that follows.
    for (uint32_t wrong : {0u, 3u, 1u << 25})
    {
        EXPECT_FALSE(KFileResizeHashTable(writing, wrong)) << wrong;
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    }
    // The resize leaves a change that is not yet written. That is why the signature was written
    // before it: the same call is now refused.
    ASSERT_TRUE(KFileResizeHashTable(writing, 64));
    EXPECT_FALSE(KFileWriteSignatureBlock(writing, signature, sizeof signature)) << "changes are pending";
    EXPECT_TRUE(KFileCloseArchive(writing));
    // Read after the close, which writes the resized table and its header. The test's own hold on
    // the unit keeps the bytes available until the release below.
    EXPECT_EQ(LoadLittle32(memory->Bytes().data() + 24), 64u) << "the rewrite kept the asked size";
    IOUnit::ReleaseQuietly(memory);
}

} // namespace
