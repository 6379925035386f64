#include "archive/IODarqaSectorReadUnitInternal.h"

#include "archive/ArchiveFormatInternal.h"
#include "archive/CompressionInternal.h"
#include "core/Error.h"
#include "core/SectorWorkerPool.h"
#include "platform/ByteOrder.h"
#include "tests/archive/CodecTestData.h"
#include "tests/archive/SectorStore.h"
#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace
{

using Velmoran::IODarqaSectorReadUnit;
using Velmoran::IOUnit;
using Velmoran::Testing::IOMemoryUnit;
using namespace Velmoran::Testing;

constexpr std::uint32_t k_imploded = 0x00000100;
constexpr std::uint32_t k_compressed = 0x00000200;
constexpr std::uint32_t k_encrypted = 0x00010000;
constexpr std::uint32_t k_key = 0x1234ABCD;

// Text with stretches of noise, so that a file has compressed and raw sectors side by side.
Bytes SampleFile(std::size_t size, std::uint64_t seed)
{
    Bytes bytes;
    for (std::uint64_t piece = 0; bytes.size() < size; ++piece)
    {
        Bytes part = piece % 5 == 3 ? NoiseBlock(6000, seed + piece) : TextBlock(9000, seed + piece);
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    bytes.resize(size);
    return bytes;
}

std::string NewestErrorText()
{
    Velmoran::ErrorEntry* entry = Velmoran::GetErrorChain();
    return entry && entry->m_message ? entry->m_message : "";
}

struct Stack
{
    IOMemoryUnit* below = nullptr;
    IOUnit* unit = nullptr;
    ~Stack() { IOUnit::ReleaseQuietly(unit); }
};

void MakeSectored(Stack* stack, const Bytes& stored, std::uint32_t fileSize, std::uint32_t sectorSize,
                  std::uint32_t flags, std::uint32_t key = k_key)
{
    stack->below = IOMemoryUnit::Create(stored);
    stack->unit = IODarqaSectorReadUnit::Create(nullptr, fileSize, std::uint32_t(stored.size()), sectorSize,
                                                flags, key, stack->below);
}

Bytes ReadAll(IOUnit* unit, std::uint32_t size, std::uint32_t piece)
{
    Bytes out(size);
    for (std::uint32_t at = 0; at < size; at += piece)
    {
        std::uint32_t count = 0;
        if (!unit->Read(out.data() + at, at, std::min(piece, size - at), &count))
        {
            ADD_FAILURE() << "read at " << at << " failed: " << NewestErrorText();
            return {};
        }
        EXPECT_EQ(count, std::min(piece, size - at));
    }
    return out;
}

struct LayoutCase
{
    const char* name;
    std::uint8_t method;
    bool implode;
    bool encipher;
    bool checksums;
    std::uint32_t fileSize;
    std::uint32_t sectorSize;
};

class SectorLayouts : public ::testing::TestWithParam<LayoutCase>
{
};

// Every method, enciphered or not, with and without sector checksums, read whole, in odd pieces
// that start and end inside sectors, and in one call long enough to use workers.
TEST_P(SectorLayouts, ReadsBackThePlainContent)
{
    const LayoutCase& c = GetParam();
    SectorStoreOptions options;
    options.sectorSize = c.sectorSize;
    options.method = c.method;
    options.implode = c.implode;
    options.encipher = c.encipher;
    options.key = k_key;
    options.checksums = c.checksums;
    const Bytes plain = SampleFile(c.fileSize, c.fileSize);
    const Bytes stored = StoreSectors(plain, options);
    const std::uint32_t flags = (c.implode ? k_imploded : k_compressed) | (c.encipher ? k_encrypted : 0);

    Stack whole;
    MakeSectored(&whole, stored, c.fileSize, c.sectorSize, flags);
    ASSERT_NE(whole.unit, nullptr);
    EXPECT_EQ(ReadAll(whole.unit, c.fileSize, c.fileSize), plain);
    EXPECT_EQ(ReadAll(whole.unit, c.fileSize, 1000), plain) << "pieces across sector bounds";

    Stack sectors;
    MakeSectored(&sectors, stored, c.fileSize, c.sectorSize, flags);
    EXPECT_EQ(ReadAll(sectors.unit, c.fileSize, c.sectorSize * 3), plain) << "whole sectors";
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SectorLayouts,
    ::testing::Values(
        LayoutCase{"raw", 0, false, false, false, 50000, 4096},
        LayoutCase{"rawEnciphered", 0, false, true, false, 50001, 4096},
        LayoutCase{"zlib", Velmoran::Darqa::k_compressZlib, false, false, false, 200000, 4096},
        LayoutCase{"zlibEncipheredChecksums", Velmoran::Darqa::k_compressZlib, false, true, true, 200003,
                   4096},
        LayoutCase{"bzip2Checksums", Velmoran::Darqa::k_compressBzip2, false, false, true, 70000, 4096},
        LayoutCase{"lzma", Velmoran::Darqa::k_compressLzma, false, true, false, 70000, 4096},
        LayoutCase{"sparse", Velmoran::Darqa::k_compressSparse, false, false, true, 70000, 4096},
        LayoutCase{"implodedEnciphered", 0, true, true, true, 30000, 4096},
        LayoutCase{"oneByte", Velmoran::Darqa::k_compressZlib, false, true, true, 1, 4096},
        LayoutCase{"exactSectors", Velmoran::Darqa::k_compressZlib, false, false, false, 8 * 4096, 4096},
        // Runs longer than the read's scratch are expanded from their own tail.
        LayoutCase{"largeSectors", Velmoran::Darqa::k_compressZlib, false, true, true, 1500000, 65536},
        LayoutCase{"largeImploded", 0, true, false, false, 400000, 65536}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

TEST(SectorReadUnit, SingleUnitCompressedEncipheredAndRaw)
{
    const Bytes plain = SampleFile(300000, 7);
    for (const bool compress : {true, false})
    {
        SectorStoreOptions options;
        options.method = compress ? Velmoran::Darqa::k_compressZlib : 0;
        options.encipher = true;
        options.key = k_key;
        const Bytes stored = StoreSingleUnit(plain, options);
        ASSERT_EQ(stored.size() < plain.size(), compress);
        IOMemoryUnit* below = IOMemoryUnit::Create(stored);
        IOUnit* unit =
            IODarqaSectorReadUnit::Create(nullptr, std::uint32_t(plain.size()), std::uint32_t(stored.size()),
                                          k_compressed | k_encrypted, k_key, below);
        EXPECT_EQ(ReadAll(unit, std::uint32_t(plain.size()), std::uint32_t(plain.size())), plain);
        EXPECT_EQ(ReadAll(unit, std::uint32_t(plain.size()), 77777), plain);
        IOUnit::ReleaseQuietly(unit);
    }
}

TEST(SectorReadUnit, ZeroBytesLoadNothingAndReadsPastTheEndAreCut)
{
    const Bytes plain = SampleFile(10000, 3);
    SectorStoreOptions options;
    options.method = Velmoran::Darqa::k_compressZlib;
    Stack stack;
    MakeSectored(&stack, StoreSectors(plain, options), 10000, 4096, k_compressed);
    stack.below->Calls().clear();
    std::uint8_t byte = 0;
    EXPECT_TRUE(stack.unit->Read(&byte, 0, 0, nullptr));
    EXPECT_TRUE(stack.below->Calls().empty());

    Bytes buffer(5000);
    EXPECT_FALSE(stack.unit->Read(buffer.data(), 6000, 5000, nullptr));
    std::uint32_t count = 0;
    ASSERT_TRUE(stack.unit->Read(buffer.data(), 6000, 5000, &count));
    EXPECT_EQ(count, 4000U);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 4000, plain.begin() + 6000));
    EXPECT_FALSE(stack.unit->Read(buffer.data(), 10000, 1, &count)) << "at the end";

    std::int64_t size = 0;
    EXPECT_TRUE(stack.unit->GetSize(&size));
    EXPECT_EQ(size, 10000);
    EXPECT_FALSE(stack.unit->Write(buffer.data(), 0, 1));
    EXPECT_FALSE(stack.unit->SetSize(1));
    EXPECT_TRUE(stack.unit->Flush());
}

// Offset tables that would make the reader step outside its buffers fail the first read with
// the table message, and every later read of the same unit at once, whether that first read
// takes a part of the file or the whole (whose stored bytes come in one read). The file has 16384
// bytes in four sectors of 4096; the table has six entries (24 bytes) and the unit 6000 bytes.
TEST(SectorReadUnit, BadOffsetTablesFailToLoad)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint32_t> offsets;
    };
    const Case cases[] = {
        {"offsetsDoNotRise", {24, 100, 100, 200, 300, 300}},
        {"offsetBeyondStoredSize", {24, 100, 200, 300, 6001, 6001}},
        {"sectorLongerThanPlain", {24, 4200, 4300, 4400, 4500, 4500}},
        {"checksumTableTooLong", {24, 100, 200, 300, 400, 417}},
        {"tableCutShort", {24, 100, 200}},
    };
    for (const Case& c : cases)
    {
        for (const std::uint32_t first : {4096U, 16384U})
        {
            SCOPED_TRACE(std::string(c.name) + ", first read of " + std::to_string(first));
            Bytes stored(c.offsets.size() == 3 ? 12 : 6000, 0x55);
            for (std::size_t i = 0; i < c.offsets.size(); ++i)
            {
                PutLittleEndian32(stored.data() + 4 * i, c.offsets[i]);
            }
            Stack stack;
            MakeSectored(&stack, stored, 16384, 4096, k_compressed);
            Bytes buffer(16384);
            Velmoran::SetErrorChain(nullptr);
            EXPECT_FALSE(stack.unit->Read(buffer.data(), 0, first, nullptr));
            EXPECT_EQ(NewestErrorText(), "LoadSectorTable failed");
            stack.below->Calls().clear();
            EXPECT_FALSE(stack.unit->Read(buffer.data(), 0, 4096, nullptr));
            EXPECT_TRUE(stack.below->Calls().empty()) << "a failed table is not read again";
        }
    }
}

// The usual input, a small file read whole, costs one read below for its offset table, sectors
// and checksum table together; a file of more stored bytes, or one whose first read takes a
// part, is read part by part and never held whole. Every case reads back the plain content.
TEST(SectorReadUnit, ASmallFileReadWholeTakesOneReadBelow)
{
    struct Case
    {
        const char* name;
        std::uint32_t fileSize;
        std::uint8_t method;
        bool encipher;
        std::uint32_t firstRead; // bytes at offset 0; past the end with a count pointer
        bool oneRead;
    };
    const Case cases[] = {
        {"rawChecksumsEnciphered", 20000, 0, true, 20000, true},
        {"zlibChecksumsPastTheEnd", 60000, Velmoran::Darqa::k_compressZlib, false, 65536, true},
        {"oneSector", 200, 0, false, 200, true},
        {"beyondTheLimit", 70000, 0, false, 70000, false},
        {"firstReadAPart", 20000, 0, true, 4096, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SectorStoreOptions options;
        options.method = c.method;
        options.encipher = c.encipher;
        options.key = k_key;
        options.checksums = true;
        const Bytes plain = SampleFile(c.fileSize, c.fileSize);
        const Bytes stored = StoreSectors(plain, options);
        Stack stack;
        MakeSectored(&stack, stored, c.fileSize, 4096,
                     (c.method ? k_compressed : 0) | (c.encipher ? k_encrypted : 0));
        Bytes got(std::max(c.firstRead, c.fileSize));
        std::uint32_t count = 0;
        ASSERT_TRUE(stack.unit->Read(got.data(), 0, c.firstRead, &count)) << NewestErrorText();
        ASSERT_EQ(count, std::min(c.firstRead, c.fileSize));
        const std::vector<IOCall> reads = stack.below->Transfers();
        if (c.oneRead)
        {
            EXPECT_EQ(reads, (std::vector<IOCall>{{Velmoran::k_ioRead, 0, std::int64_t(stored.size())}}));
        }
        else
        {
            ASSERT_GT(reads.size(), 1U);
            const std::uint32_t sectors = (c.fileSize + 4095) / 4096;
            EXPECT_EQ(reads.front(), (IOCall{Velmoran::k_ioRead, 0, (sectors + 2) * 4})) << "the offset table alone";
        }
        if (count < c.fileSize)
        {
            std::uint32_t rest = 0;
            ASSERT_TRUE(stack.unit->Read(got.data() + count, count, c.fileSize - count, &rest));
        }
        got.resize(c.fileSize);
        EXPECT_EQ(got, plain);
    }
}

// The one read of a small file's stored bytes fails as the reads of its parts would: a failure
// below fails the read and the next is not tried (as a table that could not be read); stored
// bytes cut short fail the sectors they lack and leave the unit usable for those before.
TEST(SectorReadUnit, TheOneReadOfASmallFileFailsAsItsPartsWould)
{
    const Bytes plain = SampleFile(20000, 5);
    SectorStoreOptions options;
    const Bytes stored = StoreSectors(plain, options);
    Bytes buffer(20000);
    {
        Stack stack;
        MakeSectored(&stack, stored, 20000, 4096, 0);
        stack.below->FailOn(Velmoran::k_ioRead);
        Velmoran::SetErrorChain(nullptr);
        EXPECT_FALSE(stack.unit->Read(buffer.data(), 0, 20000, nullptr));
        EXPECT_EQ(NewestErrorText(), "LoadSectorTable failed");
        stack.below->Calls().clear();
        EXPECT_FALSE(stack.unit->Read(buffer.data(), 0, 20000, nullptr));
        EXPECT_TRUE(stack.below->Calls().empty()) << "a failed table is not read again";
    }
    // Five raw sectors behind a table of seven entries, no checksum table; the bytes below end
    // inside the third sector while the record gives the whole stored size.
    const std::uint32_t third = Velmoran::LoadLittle32(stored.data() + 8);
    IOMemoryUnit* below = IOMemoryUnit::Create(Bytes(stored.begin(), stored.begin() + third + 100));
    IOUnit* unit = IODarqaSectorReadUnit::Create(nullptr, 20000, std::uint32_t(stored.size()), 4096, 0, 0, below);
    Velmoran::SetErrorChain(nullptr);
    EXPECT_FALSE(unit->Read(buffer.data(), 0, 20000, nullptr));
    EXPECT_EQ(NewestErrorText(), "ReadSectors/DecompressData failed");
    ASSERT_TRUE(unit->Read(buffer.data(), 0, 8192, nullptr)) << NewestErrorText();
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 8192, plain.begin()));
    IOUnit::ReleaseQuietly(unit);
}

TEST(SectorReadUnit, SingleUnitStoredLongerThanItsFileFails)
{
    const Bytes stored = SampleFile(5000, 1);
    IOUnit* unit =
        IODarqaSectorReadUnit::Create(nullptr, 4000, 5000, k_compressed, 0, IOMemoryUnit::Create(stored));
    Bytes buffer(4000);
    Velmoran::SetErrorChain(nullptr);
    EXPECT_FALSE(unit->Read(buffer.data(), 0, 4000, nullptr));
    EXPECT_EQ(NewestErrorText(), "LoadSectorTable failed");
    IOUnit::ReleaseQuietly(unit);
}

// Raw sectors leave the checksum as the only check: a damaged byte fails the read, until the
// sector's stored checksum is 0, which means "not checked".
TEST(SectorReadUnit, SectorChecksumsAreCheckedUnlessZero)
{
    const Bytes plain = SampleFile(20000, 9);
    SectorStoreOptions options;
    options.checksums = true;
    options.encipher = true;
    options.key = k_key;
    Bytes stored = StoreSectors(plain, options);
    // Five sectors: seven offset entries, enciphered with key - 1; the checksum table (20 bytes,
    // too small to compress) lies between the last two offsets.
    Bytes table(stored.begin(), stored.begin() + 28);
    Velmoran::Darqa::DecipherWords(table.data(), table.size(), k_key - 1);
    auto offset = [&](int i) { return Velmoran::LoadLittle32(table.data() + 4 * i); };
    ASSERT_EQ(offset(6) - offset(5), 20U);
    stored[offset(2) + 5] ^= 0x40;
    {
        Stack stack;
        MakeSectored(&stack, stored, 20000, 4096, k_compressed | k_encrypted);
        Bytes buffer(20000);
        Velmoran::SetErrorChain(nullptr);
        EXPECT_TRUE(stack.unit->Read(buffer.data(), 0, 8192, nullptr)) << "sectors 0 and 1 are intact";
        EXPECT_FALSE(stack.unit->Read(buffer.data(), 8192, 4096, nullptr));
        EXPECT_EQ(NewestErrorText(), "ReadSectors/DecompressData failed");
    }
    PutLittleEndian32(stored.data() + offset(5) + 8, 0);
    Stack stack;
    MakeSectored(&stack, stored, 20000, 4096, k_compressed | k_encrypted);
    Bytes damaged = ReadAll(stack.unit, 20000, 20000);
    ASSERT_EQ(damaged.size(), plain.size());
    EXPECT_EQ(std::mismatch(damaged.begin(), damaged.end(), plain.begin()).first - damaged.begin(), 8192 + 5)
        << "the unchecked sector is delivered as stored";
}

// A zlib-sectored unit over the plain bytes (4096-byte sectors), its sector table loaded.
void MakeLoadedZlibSample(Stack* stack, const Bytes& plain)
{
    SectorStoreOptions options;
    options.method = Velmoran::Darqa::k_compressZlib;
    MakeSectored(stack, StoreSectors(plain, options), std::uint32_t(plain.size()), 4096, k_compressed);
    Bytes head(4096);
    ASSERT_TRUE(stack->unit->Read(head.data(), 0, 4096, nullptr));
}

TEST(SectorReadUnit, AFailedReadBelowFailsTheRead)
{
    const Bytes plain = SampleFile(100000, 4);
    Stack stack;
    MakeLoadedZlibSample(&stack, plain);
    Bytes buffer(100000);
    stack.below->FailOn(Velmoran::k_ioRead, 1);
    Velmoran::SetErrorChain(nullptr);
    EXPECT_FALSE(stack.unit->Read(buffer.data(), 0, 100000, nullptr));
    EXPECT_EQ(NewestErrorText(), "ReadSectors/DecompressData failed");
    stack.below->ClearFailure();
    EXPECT_EQ(ReadAll(stack.unit, 100000, 100000), plain) << "the unit stays usable";
}

// A streamed archive's read below may wait long for a server before it fails: the sectors after
// a failed one are not asked for, whichever piece of the read (and worker) they fall to.
TEST(SectorReadUnit, AReadStopsAtItsFirstFailedReadBelow)
{
    if (std::thread::hardware_concurrency() < 2)
    {
        GTEST_SKIP() << "one CPU: the read is one piece";
    }
    const Bytes plain = SampleFile(100000, 4);
    Stack stack;
    MakeLoadedZlibSample(&stack, plain);
    Bytes buffer(100000);
    stack.below->Calls().clear();
    EXPECT_EQ(ReadAll(stack.unit, 100000, 100000), plain);
    ASSERT_GT(stack.below->Transfers().size(), 1U) << "the whole read takes more than one read below";
    stack.below->Calls().clear();
    stack.below->FailOn(Velmoran::k_ioRead);
    EXPECT_FALSE(stack.unit->Read(buffer.data(), 0, 100000, nullptr));
    EXPECT_EQ(stack.below->Transfers().size(), 1U);
    stack.below->ClearFailure();
}

TEST(SectorReadUnit, WorkersJoinFromEightSectors)
{
    Velmoran::WorkerPool* pool = Velmoran::WorkerPool::GetShared();
    pool->Destroy();
    if (std::thread::hardware_concurrency() < 2)
    {
        GTEST_SKIP() << "one CPU: every read stays on the calling thread";
    }
    SectorStoreOptions options;
    options.method = Velmoran::Darqa::k_compressZlib;
    for (const std::uint32_t sectors : {7U, 8U})
    {
        const Bytes plain = SampleFile(sectors * 4096, sectors);
        Stack stack;
        MakeSectored(&stack, StoreSectors(plain, options), sectors * 4096, 4096, k_compressed);
        EXPECT_EQ(ReadAll(stack.unit, sectors * 4096, sectors * 4096), plain);
        EXPECT_EQ(pool->IdleCount(), sectors == 7 ? 0U : 1U) << sectors << " sectors";
    }
}

} // namespace
