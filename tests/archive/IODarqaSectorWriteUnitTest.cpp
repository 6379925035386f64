/*
 * Drives the sector writer with plain bytes and examines what reaches the unit below it: the
 * offset table at the front, the stored sectors, the checksum table behind them, and the final
 * size reported through a callback. Most tests keep the output in memory and expand it again; the
 * two near 4 GiB use a sink that records only positions. The CPU count decides how a write is
 * shared out among jobs, so several tests override it and set it back to 0 at their end, because
 * the setting outlives a single test.
 */
#include "archive/IODarqaSectorWriteUnitInternal.h"

#include "archive/CompressionInternal.h"
#include "core/Digest.h"
#include "core/System.h"
#include "platform/ByteOrder.h"
#include "tests/support/IOMemoryUnit.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Velmoran;
using Velmoran::LoadLittle32;
using Velmoran::Darqa::CompressionPair;
using Velmoran::Testing::IOMemoryUnit;

namespace
{

constexpr uint32_t k_sector = 4096;
constexpr CompressionPair k_zlib{Darqa::k_compressZlib, 0};

// Repeats nine letters and shifts them by 0, 1 or 2 every 1000 bytes: bytes 0 to 999 are
// unshifted, 1000 to 1999 one higher, 2000 to 2999 two higher, then it starts over. That shrinks
// well, yet neighbouring sectors differ, so a swapped sector would show.
std::vector<uint8_t> Compressible(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
    {
        bytes[i] = uint8_t("abcabcabd"[i % 9] + (i / 1000) % 3);
    }
    return bytes;
}

// The fixed seed gives the same bytes in every run, which matters where two outputs are compared
// byte for byte.
std::vector<uint8_t> Noise(size_t size, uint32_t seed = 1)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes)
    {
        byte = uint8_t(random());
    }
    return bytes;
}

// A 'drqW' unit over a memory unit, with the reported stored size caught.
struct WriteFixture
{
    // Builds a writer for a file of exactly fileSize bytes; the writer takes that as the point
    // where the file is complete, so a test must hand over all of it to see a stored size.
    explicit WriteFixture(uint32_t fileSize, bool singleUnit = false,
                          std::vector<CompressionPair> methods = {k_zlib})
    {
        memory = IOMemoryUnit::Create();
        // The writer takes over one reference to the memory unit; this second one belongs to the
        // fixture and keeps the written bytes readable independently of the writer.
        IOUnit::Acquire(memory);
        unit = IODarqaSectorWriteUnit::Create(nullptr, fileSize, k_sector, singleUnit,
                                              uint32_t(methods.size()), methods.data(), memory);
        // The callback writes through a pointer to a member of this object, so a fixture must stay
        // where it is while its writer lives.
        unit->SetStoredSizeCallback(
            [](void* argument, uint32_t size)
            {
                *static_cast<int64_t*>(argument) = size;
                return true;
            },
            &storedSize);
    }
    // The writer goes first, because its release may still have to wait for sectors in progress
    // that use the memory unit.
    ~WriteFixture()
    {
        IOUnit::ReleaseQuietly(unit);
        IOUnit::ReleaseQuietly(memory);
    }
    // Reads the first entries of the little-endian table at the start of the stored bytes. The
    // count is not checked against what was written, so call it only after the file is finished.
    std::vector<uint32_t> Offsets(uint32_t count) const
    {
        std::vector<uint32_t> offsets(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            offsets[i] = LoadLittle32(memory->Bytes().data() + 4 * i);
        }
        return offsets;
    }
    // Expands sector i of a sectored file from what was written.
    std::vector<uint8_t> Sector(uint32_t i, uint32_t plainSize) const
    {
        // A sector's stored length is the distance to the next entry, so sector i needs entries up
        // to i + 1, which makes i + 2 of them.
        std::vector<uint32_t> offsets = Offsets(i + 2);
        std::vector<uint8_t> plain(plainSize);
        uint32_t size = plainSize;
        const uint8_t* stored = memory->Bytes().data() + offsets[i];
        // Sectors stored raw go through here as well: their stored length equals the plain size,
        // and they come back unchanged.
        EXPECT_TRUE(
            Darqa::System_KComp::Decompress(plain.data(), &size, stored, offsets[i + 1] - offsets[i]));
        EXPECT_EQ(size, plainSize);
        return plain;
    }

    IOMemoryUnit* memory;
    IODarqaSectorWriteUnit* unit;
    // Wider than the reported 32-bit size, so that -1 can stand for "never reported" without
    // clashing with any real size.
    int64_t storedSize = -1;
};

// The expected splits give a job at least four sectors, and use no more jobs than CPUs and never
// more than eight. So 7 sectors stay whole, 8 become two jobs of 4, and 33 on 8 CPUs make eight
// jobs of 4 with the odd sector going to the first. 1000 sectors on 16 CPUs still make only eight
// jobs.
TEST(IODarqaSectorWriteUnitTest, SplitsWritesIntoJobsByCPUCount)
{
    struct Case
    {
        uint32_t sectors;
        uint32_t cpus;
        std::vector<uint32_t> jobs;
    };
    const Case cases[] = {
        {1, 8, {1}},
        {7, 8, {7}},
        {8, 8, {4, 4}},
        {32, 2, {16, 16}},
        {33, 8, {5, 4, 4, 4, 4, 4, 4, 4}},
        {1000, 16, {125, 125, 125, 125, 125, 125, 125, 125}},
        {40, 1, {40}},
    };
    for (const Case& c : cases)
    {
        System::SetCPUCountForTesting(c.cpus);
        uint32_t jobs[IODarqaSectorWriteUnit::k_maximumJobs] = {};
        uint32_t count = IODarqaSectorWriteUnit::SplitSectorJobs(c.sectors, jobs);
        // Only the first count entries are compared; the rest of the array has no meaning.
        EXPECT_EQ(std::vector<uint32_t>(jobs, jobs + count), c.jobs)
            << c.sectors << " sectors, " << c.cpus << " CPUs";
    }
    // Without this the last case's single CPU would carry over into later tests of the same
    // process.
    System::SetCPUCountForTesting(0);
}

// 10000 bytes are two sectors of 4096 and one of 1808. The table has five entries: three sector
// starts, the end of the last sector, which is also the start of the checksum table, and the end
// of that table. The first sector therefore starts at 5 * 4 = 20.
TEST(IODarqaSectorWriteUnitTest, TenThousandZlibBytesMakeThreeSectorsAndFiveOffsets)
{
    std::vector<uint8_t> content = Compressible(10000);
    WriteFixture fixture(10000);
    // Whole sectors in order, as the block cache above delivers them; the last one is short.
    ASSERT_TRUE(fixture.unit->Write(content.data(), 0, 2 * k_sector));
    // Nothing is reported while a sector is still to come; the size is known only once the last
    // one and the tables are written.
    EXPECT_EQ(fixture.storedSize, -1);
    ASSERT_TRUE(fixture.unit->Write(content.data() + 2 * k_sector, 2 * k_sector, 10000 - 2 * k_sector));

    std::vector<uint32_t> offsets = fixture.Offsets(5);
    EXPECT_EQ(offsets[0], 20u);
    for (int i = 1; i < 4; ++i)
    {
        EXPECT_GT(offsets[i], offsets[i - 1]);
    }
    EXPECT_GT(offsets[4], offsets[3]) << "zlib sectors are checked like any other";
    EXPECT_EQ(fixture.storedSize, int64_t(offsets[4]));
    // The last offset is also the end of the stored bytes: nothing follows the checksum table.
    EXPECT_EQ(fixture.memory->Bytes().size(), offsets[4]);
    for (uint32_t i = 0; i < 3; ++i)
    {
        uint32_t plainSize = i < 2 ? k_sector : 10000 - 2 * k_sector;
        std::vector<uint8_t> expected(content.begin() + i * k_sector,
                                      content.begin() + i * k_sector + plainSize);
        EXPECT_EQ(fixture.Sector(i, plainSize), expected) << "sector " << i;
    }
}

TEST(IODarqaSectorWriteUnitTest, EverySectorGetsAnAdlerChecksumStartedAtZero)
{
    // Noise does not shrink, so the outer sectors are stored raw; the middle one compresses and
    // is checked all the same.
    std::vector<uint8_t> content = Noise(3 * k_sector);
    // Sevens throughout make the middle sector shrink, which puts raw and compressed sectors next
    // to each other in one file.
    std::fill(content.begin() + k_sector, content.begin() + 2 * k_sector, uint8_t(7));
    WriteFixture fixture(3 * k_sector);
    ASSERT_TRUE(fixture.unit->Write(content.data(), 0, 3 * k_sector));

    std::vector<uint32_t> offsets = fixture.Offsets(5);
    // A raw sector takes exactly its plain length, with no extra byte to mark the method.
    EXPECT_EQ(offsets[1] - offsets[0], k_sector);
    EXPECT_LT(offsets[2] - offsets[1], k_sector);
    ASSERT_GT(offsets[4], offsets[3]);
    EXPECT_EQ(fixture.storedSize, int64_t(offsets[4]));

    // One 32-bit checksum for each of the three sectors.
    std::vector<uint8_t> table(12);
    uint32_t tableSize = 12;
    const uint8_t* stored = fixture.memory->Bytes().data();
    // The checksum table may itself be stored compressed, so it is expanded like a sector before
    // it is read.
    ASSERT_TRUE(Darqa::System_KComp::Decompress(table.data(), &tableSize, stored + offsets[3],
                                                offsets[4] - offsets[3]));
    ASSERT_EQ(tableSize, 12u);
    // Checksums cover the bytes as stored, not the plain ones, which is why the middle sector is
    // summed over its compressed length. The running value starts at 0, where Adler-32 customarily
    // starts at 1.
    EXPECT_EQ(LoadLittle32(&table[0]), ComputeAdler32(stored + offsets[0], k_sector, 0));
    EXPECT_EQ(LoadLittle32(&table[4]), ComputeAdler32(stored + offsets[1], offsets[2] - offsets[1], 0));
    EXPECT_EQ(LoadLittle32(&table[8]), ComputeAdler32(stored + offsets[2], k_sector, 0));
}

TEST(IODarqaSectorWriteUnitTest, ParallelJobsWriteTheSameBytesAsOneThread)
{
    // Mixed content so the packed runs of the jobs have different lengths.
    const uint32_t size = 61 * k_sector + 123;
    std::vector<uint8_t> content = Compressible(size);
    std::vector<uint8_t> noise = Noise(size);
    // Every third of the 62 sectors becomes noise and stays at full length while the others
    // shrink. Where a job's output lands then depends on the lengths of all the jobs before it.
    for (uint32_t s = 0; s < 62; s += 3)
    {
        std::copy_n(noise.begin() + s * k_sector, std::min<uint32_t>(k_sector, size - s * k_sector),
                    content.begin() + s * k_sector);
    }
    std::vector<uint8_t> results[2];
    const uint32_t cpus[2] = {1, 8};
    for (int run = 0; run < 2; ++run)
    {
        // Set before the write, which is split by this count: the first run stays on one thread
        // and gives the reference, the second shares the sectors out.
        System::SetCPUCountForTesting(cpus[run]);
        WriteFixture fixture(size);
        ASSERT_TRUE(fixture.unit->Write(content.data(), 0, size));
        // Copied out, because the fixture and its memory unit end with this pass of the loop.
        results[run] = fixture.memory->Bytes();
        EXPECT_EQ(fixture.storedSize, int64_t(results[run].size()));
    }
    System::SetCPUCountForTesting(0);
    EXPECT_EQ(results[0], results[1]);
}

// A single unit is one compressed run starting at byte 0. Expanding everything that was stored in
// one call would fail if an offset table stood in front of it.
TEST(IODarqaSectorWriteUnitTest, SingleUnitIsOnePieceWithoutTables)
{
    std::vector<uint8_t> content = Compressible(10000);
    WriteFixture fixture(10000, true);
    ASSERT_TRUE(fixture.unit->Write(content.data(), 0, 10000));
    const std::vector<uint8_t>& stored = fixture.memory->Bytes();
    ASSERT_EQ(fixture.storedSize, int64_t(stored.size()));
    // Being shorter shows that the content was compressed and not just copied.
    ASSERT_LT(stored.size(), 10000u);
    std::vector<uint8_t> plain(10000);
    uint32_t plainSize = 10000;
    ASSERT_TRUE(
        Darqa::System_KComp::Decompress(plain.data(), &plainSize, stored.data(), uint32_t(stored.size())));
    EXPECT_EQ(plain, content);
}

TEST(IODarqaSectorWriteUnitTest, RefusesWritesOutOfOrderAndCountsFailedSectors)
{
    std::vector<uint8_t> content = Compressible(5 * k_sector);
    {
        WriteFixture fixture(5 * k_sector);
        EXPECT_FALSE(fixture.unit->Write(content.data(), k_sector, k_sector)) << "a gap";
        EXPECT_FALSE(fixture.unit->Write(content.data(), 0, 100)) << "a short sector that is not the last";
        EXPECT_FALSE(fixture.unit->Write(content.data(), 4 * k_sector, 2 * k_sector)) << "past the end";
        EXPECT_FALSE(fixture.unit->Read(content.data(), 0, 1, nullptr));
        EXPECT_FALSE(fixture.unit->SetSize(0));
        // A write of no bytes succeeds, and the refusals before it have not made the writer
        // unusable.
        EXPECT_TRUE(fixture.unit->Write(content.data(), 0, 0));
    }
    {
        WriteFixture fixture(5 * k_sector);
        // From here on the writes below fail. Two sectors are too few to share out, so the failure
        // comes back from the same call that hands them over.
        fixture.memory->FailOn(k_ioWrite);
        EXPECT_FALSE(fixture.unit->Write(content.data(), 0, 2 * k_sector));
        int64_t size = 0;
        ASSERT_TRUE(fixture.unit->GetSize(&size));
        EXPECT_EQ(size, 2 * k_sector) << "the failed sectors stay counted";
        EXPECT_FALSE(fixture.unit->Write(content.data(), 0, 2 * k_sector)) << "so the file cannot be redone";
        // This write starts exactly at the counted size and would complete the file, yet it is
        // refused: after a failure the writer takes nothing more.
        EXPECT_FALSE(fixture.unit->Write(content.data() + 2 * k_sector, 2 * k_sector, 3 * k_sector));
        EXPECT_EQ(fixture.storedSize, -1) << "nor is it finished with a hole";
    }
}

// Writes large enough to share out are compressed while the caller goes on, several at once.
TEST(IODarqaSectorWriteUnitTest, OverlappedWritesGiveTheBytesOfSectorBySectorWrites)
{
    System::SetCPUCountForTesting(8);
    // Comes to 1284 sectors, the last one only 777 bytes long, so that the larger steps also end
    // on a short write.
    const uint32_t size = 5 * 1024 * 1024 + 3 * k_sector + 777;
    std::vector<uint8_t> content = Compressible(size);
    std::vector<uint8_t> noise = Noise(size);
    for (uint32_t at = 0; at < size; at += 7 * k_sector)
    {
        std::copy_n(noise.begin() + at, std::min<uint32_t>(k_sector, size - at), content.begin() + at);
    }
    // One sector at a time is too little to share out, so it is compressed at once, in order.
    struct Way
    {
        const char* name;
        uint32_t step;
    };
    // With eight CPUs, steps of 16 and 256 sectors and the whole file are large enough to share
    // out, while single sectors are not. The way the file was cut into writes must leave no trace
    // in the stored bytes.
    const Way ways[] = {{"sector by sector", k_sector}, {"in 64 KiB writes", 16 * k_sector},
                        {"in 1 MiB writes", 256 * k_sector}, {"in one write", size}};
    std::vector<uint8_t> first;
    for (const Way& way : ways)
    {
        SCOPED_TRACE(way.name);
        WriteFixture fixture(size);
        for (uint32_t at = 0; at < size; at += way.step)
        {
            ASSERT_TRUE(fixture.unit->Write(content.data() + at, at, std::min(way.step, size - at)));
        }
        const std::vector<uint8_t>& stored = fixture.memory->Bytes();
        EXPECT_EQ(fixture.storedSize, int64_t(stored.size()));
        // The sector-by-sector result is the reference for the other ways, so it is checked
        // against the content first. Every 97th sector is expanded; since 97 is no multiple of 7,
        // the sample holds compressible sectors as well as noise.
        if (first.empty())
        {
            first = stored;
            uint32_t sectors = (size + k_sector - 1) / k_sector;
            for (uint32_t i = 0; i < sectors; i += 97)
            {
                uint32_t plain = std::min(k_sector, size - i * k_sector);
                EXPECT_EQ(fixture.Sector(i, plain),
                          std::vector<uint8_t>(content.begin() + i * k_sector, content.begin() + i * k_sector + plain));
            }
        }
        EXPECT_EQ(stored, first);
    }
    System::SetCPUCountForTesting(0);
}

TEST(IODarqaSectorWriteUnitTest, AFailureBelowAnOverlappedWriteIsAnsweredByALaterCall)
{
    System::SetCPUCountForTesting(8);
    const uint32_t step = 1024 * 1024;
    const uint32_t size = 8 * step;
    std::vector<uint8_t> content = Compressible(size);
    // The number of writes below that succeed before one fails. Even eight are not enough to
    // finish the file, so in every case some call has to report the failure.
    for (int32_t skip : {0, 2, 5, 8})
    {
        SCOPED_TRACE("below fails after " + std::to_string(skip) + " writes");
        WriteFixture fixture(size);
        fixture.memory->FailOn(k_ioWrite, skip);
        int64_t failedEnd = -1;
        // The loop goes on after the first refusal on purpose, to show that each later write is
        // refused too. Which write fails first depends on how far the compression has got, so only
        // the consequences are checked.
        for (uint32_t at = 0; at < size; at += step)
        {
            bool written = fixture.unit->Write(content.data() + at, at, step);
            EXPECT_FALSE(failedEnd >= 0 && written) << "nothing is taken after a failure";
            if (!written && failedEnd < 0)
            {
                // Records the end of the failing write and not its start, because its sectors are
                // counted although they were lost; the writes refused after it add nothing.
                failedEnd = at + step;
            }
        }
        EXPECT_GE(failedEnd, 0) << "the last write answers for every earlier one";
        EXPECT_EQ(fixture.storedSize, -1) << "the file is never finished with a hole";
        int64_t counted = 0;
        ASSERT_TRUE(fixture.unit->GetSize(&counted));
        EXPECT_EQ(counted, failedEnd) << "the failing write's sectors stay counted";
    }
    {
        SCOPED_TRACE("flush");
        WriteFixture fixture(size);
        fixture.memory->FailOn(k_ioWrite);
        // Accepted although the unit below is set to fail, because nothing has been passed down
        // yet when the call returns.
        EXPECT_TRUE(fixture.unit->Write(content.data(), 0, step)) << "still compressing";
        EXPECT_FALSE(fixture.unit->Flush()) << "the flush writes it below and meets the failure";
        EXPECT_FALSE(fixture.unit->Write(content.data() + step, step, step));
    }
    {
        SCOPED_TRACE("abandoned");
        WriteFixture fixture(size);
        // Three of the eight steps, so the file is still incomplete when the fixture goes out of
        // scope.
        for (uint32_t at = 0; at < 3 * step; at += step)
        {
            EXPECT_TRUE(fixture.unit->Write(content.data() + at, at, step));
        }
        // Released with sectors still compressing: they are waited for, and nothing is finished.
    }
    System::SetCPUCountForTesting(0);
}

} // namespace

namespace
{

// A unit that keeps nothing and remembers where writes went: enough below a 4 GiB file.
class IOSinkUnit final : public IOUnitWithIdentifier<MakeUnitIdentifier("sink")>
{
public:
    static IOSinkUnit* Create() { return IOUnitDetail::Construct<IOSinkUnit>(nullptr); }
    explicit IOSinkUnit(bool ownsMemory) : IOUnitWithIdentifier(ownsMemory, nullptr) {}

    // Nothing is kept, so there is nothing to read back.
    bool Read(void*, int64_t, uint32_t, uint32_t*) override { return false; }
    bool Write(const void*, int64_t offset, uint32_t size) override
    {
        // Must be tested before the end moves. A write that starts before the furthest end so far
        // counts as overwriting, which is how an offset wrapped past 32 bits would show. An offset
        // table put at the front after the sectors would count as well, so the flag suits files
        // that are expected to fail before that.
        m_overwrote = m_overwrote || offset < m_end;
        // Keeps the furthest end in 64 bits, so positions past 4 GiB would be seen as they are.
        m_end = std::max(m_end, offset + int64_t(size));
        return true;
    }
    bool GetSize(int64_t* size) override
    {
        *size = m_end;
        return true;
    }
    bool SetSize(int64_t) override { return false; }

    int64_t m_end = 0;
    bool m_overwrote = false;
};

// What became of a file of noise written 8 MiB at a time through a sector writer (no
// compression, 4 KiB sectors) into a sink.
struct SinkWrite
{
    bool m_failed = false;
    uint64_t m_written = 0; // the bytes handed over, the failing write's included
    // Stays -1 unless the writer reports a finished file.
    int64_t m_storedSize = -1;
    int64_t m_end = 0;
    bool m_overwrote = false;
};

// Writes until the file is complete or a write fails, then collects what the writer reported and
// what the sink saw.
SinkWrite WriteNoiseIntoSink(uint32_t fileSize)
{
    SinkWrite result;
    IOSinkUnit* sink = IOSinkUnit::Create();
    // Keeps the sink alive past the release of the writer, since its fields are read after that.
    IOUnit::Acquire(sink);
    // No compression methods, so every sector is stored at its full length and the stored size can
    // be worked out from the file size alone.
    IODarqaSectorWriteUnit* unit =
        IODarqaSectorWriteUnit::Create(nullptr, fileSize, k_sector, false, 0, nullptr, sink);
    EXPECT_NE(unit, nullptr);
    if (unit)
    {
        unit->SetStoredSizeCallback(
            [](void* argument, uint32_t size)
            {
                *static_cast<int64_t*>(argument) = size;
                return true;
            },
            &result.m_storedSize);
        // The same 8 MiB serve for every write, so a file of nearly 4 GiB needs little memory.
        const std::vector<uint8_t> chunk = Noise(8 << 20);
        while (result.m_written < fileSize && !result.m_failed)
        {
            // The minimum is taken in 64 bits; the result is at most 8 MiB and fits the 32-bit
            // size.
            const uint32_t size = uint32_t(std::min<uint64_t>(chunk.size(), fileSize - result.m_written));
            result.m_failed = !unit->Write(chunk.data(), int64_t(result.m_written), size);
            result.m_written += size;
        }
        // Released before the sink is examined, so that sectors still in progress have arrived and
        // its end is final.
        IOUnit::ReleaseQuietly(unit);
    }
    result.m_end = sink->m_end;
    result.m_overwrote = sink->m_overwrote;
    IOUnit::ReleaseQuietly(sink);
    return result;
}

} // namespace

// Sector offsets are 32 bits: a file whose stored bytes would run past 4 GiB fails its write
// before any sector lands over an earlier one, and never reports a stored size.
TEST(IODarqaSectorWriteUnitTest, StoredBytesPast4GiBFailTheWrite)
{
    constexpr uint32_t k_fileSize = 0xFFF00000u; // 1 MiB below 4 GiB; its offset table is 4 MiB
    // The file has 1048320 sectors, whose offset table takes (1048320 + 2) * 4 = 4193288 bytes in
    // front of them. Stored raw behind it, they would end about 3 MiB past 4 GiB, so the failure
    // comes before the last sectors are placed.
    const SinkWrite write = WriteNoiseIntoSink(k_fileSize);
    EXPECT_TRUE(write.m_failed);
    EXPECT_FALSE(write.m_overwrote);
    EXPECT_LE(write.m_end, int64_t(0xFFFFFFFFLL));
    EXPECT_EQ(write.m_storedSize, -1);
}

// The checksum table goes behind the last sector: a file whose sectors end just below 4 GiB
// leaves no room for it, and the write fails rather than wrap the 32-bit end in the offset table.
TEST(IODarqaSectorWriteUnitTest, AChecksumTablePast4GiBFailsTheWrite)
{
    // The most whole sectors whose offset table and bytes stay below 4 GiB; the 4 KiB or so left
    // is far short of their 4-byte checksums.
    constexpr uint32_t k_sectors = uint32_t((0xFFFFFFFFULL - 8) / (k_sector + 4));
    // The count works out at 1047552 sectors: each needs 4096 bytes and a 4-byte entry, and the 8
    // taken off are the two extra entries. Sectors and offset table end at 4294963208, which
    // leaves 4087 bytes below the limit for 4190208 bytes of checksums.
    constexpr uint32_t k_fileSize = k_sectors * k_sector;
    static_assert(uint64_t(k_fileSize) + 4ULL * (k_sectors + 2) <= 0xFFFFFFFFULL);
    // Even a checksum table stored at half its length would not fit, so the failure does not hang
    // on its exact size.
    static_assert(uint64_t(k_fileSize) + 4ULL * (k_sectors + 2) + 4ULL * k_sectors / 2 > 0xFFFFFFFFULL);
    const SinkWrite write = WriteNoiseIntoSink(k_fileSize);
    EXPECT_TRUE(write.m_failed);
    // The failing write is counted too, so reaching the full size means that the 511 writes of 8
    // MiB all succeeded and only the final one, of 4 MiB, was refused.
    EXPECT_EQ(write.m_written, k_fileSize) << "only the last write, which writes the tables, may fail";
    EXPECT_FALSE(write.m_overwrote);
    EXPECT_LE(write.m_end, int64_t(0xFFFFFFFFLL));
    EXPECT_EQ(write.m_storedSize, -1);
}
