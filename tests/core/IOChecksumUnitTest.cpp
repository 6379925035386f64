/*
 * Checks units that digest a stream as it passes through them, in MD5 and CRC32 forms. Each unit
 * is given the address of an Expectation as its callback argument; the callback records the digest
 * and accepts or rejects it, and that answer becomes the result of the call that completed the
 * stream. The memory tests cover order, repeats, the end of the stream, closing and ownership. The
 * tests on real files compare against md5sum and Python's zlib, so both programs must be
 * installed.
 */
#include "core/IOChecksumUnit.h"

#include "core/Digest.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/IOFileUnit.h"
#include "tests/support/IOMemoryUnit.h"
#include "tests/support/HexText.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace Velmoran
{
namespace
{

using Testing::Hex;
using Testing::IOCall;
using Testing::IOMemoryUnit;
using Testing::RunProgram;
using Testing::TempDir;

// What the callbacks saw, and the digest they accept.
struct Expectation
{
    std::string md5;
    uint32_t crc = 0;
    // Counts callbacks, to show that a digest is finished once however often the stream is read.
    int calls = 0;
    std::string seenMd5;
    uint32_t seenCrc = 0;
};

// The argument is the address of an Expectation, passed as an integer, so that object must outlive
// the last call that can finish the digest. What is returned here decides whether the finishing
// read, write or close succeeds.
bool CheckMD5(uintptr_t argument, const uint8_t digest[16])
{
    auto* expectation = reinterpret_cast<Expectation*>(argument);
    ++expectation->calls;
    expectation->seenMd5 = Hex(digest, 16);
    return expectation->seenMd5 == expectation->md5;
}

bool CheckCRC(uintptr_t argument, uint32_t crc)
{
    auto* expectation = reinterpret_cast<Expectation*>(argument);
    ++expectation->calls;
    expectation->seenCrc = crc;
    return crc == expectation->crc;
}

std::vector<uint8_t> Counting(size_t length)
{
    std::vector<uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), uint8_t(1));
    return bytes;
}

// Uses the project's own MD5Digest, so it shows that the unit agrees with that function. Agreement
// with an outside tool is tested on files further down.
std::string Md5Of(const uint8_t* data, size_t size)
{
    uint8_t digest[16];
    MD5Digest(digest, data, size);
    return Hex(digest, 16);
}

// An MD5 unit over ten counting bytes in memory, expecting their digest.
struct TenBytes
{
    explicit TenBytes(bool finishOnClose = false)
    {
        expectation.md5 = Md5Of(Counting(10).data(), 10);
        below = IOMemoryUnit::Create(Counting(10));
        IOUnit::Acquire(below);
        IOChecksumUnit* checksum = nullptr;
        unit = IOMD5ChecksumUnit::Create(10, CheckMD5, finishOnClose, &checksum, below);
        // The checksum pointer and the returned unit must be the same object, so releasing unit is
        // enough.
        EXPECT_EQ(static_cast<IOUnit*>(checksum), unit);
        // Must be set before the stream can complete, because the callback casts this value to a
        // pointer and uses it.
        checksum->SetCallbackArgument(reinterpret_cast<uintptr_t>(&expectation));
    }
    ~TenBytes()
    {
        // Members are destroyed after this body, so the expectation is still alive if closing the
        // unit runs the callback.
        IOUnit::ReleaseQuietly(unit);
        IOUnit::ReleaseQuietly(below);
    }
    // The buffer limits size to 16. Without a count the request must be met in full.
    bool Get(int64_t offset, uint32_t size, uint32_t* count = nullptr)
    {
        uint8_t buffer[16];
        return unit->Read(buffer, offset, size, count);
    }
    Expectation expectation;
    IOMemoryUnit* below;
    IOUnit* unit;
};

TEST(ChecksumUnit, InOrderReadsFinishTheDigestOnceAndKeepItsAnswer)
{
    TenBytes stream;
    EXPECT_EQ(stream.unit->GetIdentifier(), 0x63726320u);
    EXPECT_TRUE(stream.Get(0, 4));
    // Four of the ten bytes have been fed, so there is no digest to judge yet.
    EXPECT_EQ(stream.expectation.calls, 0);
    EXPECT_TRUE(stream.Get(4, 6));
    EXPECT_EQ(stream.expectation.calls, 1);
    EXPECT_EQ(stream.expectation.seenMd5, stream.expectation.md5);
    // Reading the stream again neither finishes the digest twice nor turns the answer into a
    // mismatch.
    EXPECT_TRUE(stream.Get(0, 10));
    EXPECT_TRUE(stream.Get(6, 4));
    EXPECT_EQ(stream.expectation.calls, 1);
}

TEST(ChecksumUnit, AMismatchStaysAMismatch)
{
    TenBytes stream;
    // Replacing the text after creation works because the callback compares only when the digest
    // is finished.
    stream.expectation.md5 = "not this one";
    EXPECT_FALSE(stream.Get(0, 10));
    // The callback is not asked again. The unit keeps the first answer and fails this read too.
    EXPECT_FALSE(stream.Get(0, 10));
    EXPECT_EQ(stream.expectation.calls, 1);
}

TEST(ChecksumUnit, BytesOutOfOrderAreNotFed)
{
    TenBytes stream;
    EXPECT_TRUE(stream.Get(4, 6)); // a gap ahead of the digest
    // Feeds bytes 0 to 3. Bytes 4 to 9 were read earlier but skipped, so the digest still waits at
    // byte 4.
    EXPECT_TRUE(stream.Get(0, 4));
    EXPECT_TRUE(stream.Get(2, 2)); // already counted
    EXPECT_EQ(stream.expectation.calls, 0);
    EXPECT_TRUE(stream.Get(3, 7)); // overlaps: only bytes 4 to 9 are new
    EXPECT_EQ(stream.expectation.calls, 1);
    EXPECT_EQ(stream.expectation.seenMd5, stream.expectation.md5);
}

TEST(ChecksumUnit, RequestsAreCutAtTheEndOfTheStream)
{
    TenBytes stream;
    uint32_t count = 0;
    // Bytes 8 to 12 are wanted but the stream ends at 10, so two are read and counted. The unit
    // below must see the shortened request.
    EXPECT_TRUE(stream.Get(8, 5, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(stream.below->Transfers(), (std::vector<IOCall>{{k_ioRead, 8, 2}}));
    // The same range without a count fails, since the caller could not learn that it got two bytes
    // and not five.
    EXPECT_FALSE(stream.Get(8, 5));
    SetLastErrorCode(0);
    // Starting at the end is a range error here even with a count.
    EXPECT_FALSE(stream.Get(10, 1, &count));
    EXPECT_EQ(GetLastErrorCode(), k_ioRangeError);
    // The write would end at 12 and the new size would be 11, both beyond the ten bytes of the
    // stream. Setting the size it already has is allowed.
    EXPECT_FALSE(stream.unit->Write("abc", 9, 3));
    EXPECT_FALSE(stream.unit->SetSize(11));
    EXPECT_TRUE(stream.unit->SetSize(10));
}

TEST(ChecksumUnit, NoCallbackMeansNoUnit)
{
    IOMemoryUnit* below = IOMemoryUnit::Create(Counting(10));
    IOChecksumUnit* checksum = nullptr;
    // With nobody to receive a digest, Create hands back the inner unit itself. It adds no
    // reference and leaves the checksum pointer null.
    EXPECT_EQ(IOMD5ChecksumUnit::Create(10, nullptr, false, &checksum, below), below);
    EXPECT_EQ(IOCRCChecksumUnit::Create(10, nullptr, false, &checksum, below), below);
    EXPECT_EQ(checksum, nullptr);
    EXPECT_EQ(IOCRCChecksumUnit::Create(10, CheckCRC, false, &checksum, nullptr), nullptr);
    EXPECT_EQ(below->UseCount(), 1);
    IOUnit::ReleaseQuietly(below);
}

TEST(ChecksumUnit, CloseFinishesTheDigestWhenAsked)
{
    for (bool expectedRight : {true, false})
    {
        TenBytes stream(true);
        if (!expectedRight)
        {
            stream.expectation.md5 = "wrong";
        }
        ASSERT_TRUE(stream.Get(0, 4));
        // Drops the read above from the log, so that only what closing reads is left.
        stream.below->Calls().clear();
        // Closing reads the missing bytes 4 to 9 to complete the digest, then returns the
        // callback's answer. Callers that ask for this must therefore look at the result of
        // Release.
        EXPECT_EQ(IOUnit::Release(stream.unit), expectedRight);
        // The unit is gone, and the destructor must not release it again.
        stream.unit = nullptr;
        EXPECT_EQ(stream.expectation.calls, 1);
        EXPECT_EQ(stream.below->Transfers(), (std::vector<IOCall>{{k_ioRead, 4, 6}}));
    }
    TenBytes unfinished(false);
    ASSERT_TRUE(unfinished.Get(0, 4));
    // Without the flag an incomplete stream closes successfully and its digest is never judged.
    EXPECT_TRUE(IOUnit::Release(unfinished.unit));
    unfinished.unit = nullptr;
    EXPECT_EQ(unfinished.expectation.calls, 0);
}

TEST(ChecksumUnit, WritesInOrderDigestWhatReachesTheUnitBelow)
{
    std::vector<uint8_t> data(300000);
    std::mt19937 random(7);
    for (uint8_t& byte : data)
    {
        byte = uint8_t(random());
    }
    Expectation expectation;
    expectation.crc = ComputeCRC32(data.data(), data.size(), 0);
    IOMemoryUnit* below = IOMemoryUnit::Create();
    IOUnit::Acquire(below);
    IOChecksumUnit* checksum = nullptr;
    IOUnit* unit = IOCRCChecksumUnit::Create(int64_t(data.size()), CheckCRC, false, &checksum, below);
    checksum->SetCallbackArgument(reinterpret_cast<uintptr_t>(&expectation));
    // Pieces of uneven size, one written twice and one ahead of the digest first.
    ASSERT_TRUE(unit->Write(data.data(), 0, 1000));
    // The digest already stands at 1000, so this repeat reaches the unit below but is not fed
    // again.
    ASSERT_TRUE(unit->Write(data.data(), 0, 1000));
    // Reaches the end of the data but leaves a gap after byte 999, so it must not complete the
    // digest.
    ASSERT_TRUE(unit->Write(data.data() + 200000, 200000, 100000));
    // Overlaps what was fed: bytes 500 to 999 are passed over and 1000 to 150499 are fed. The next
    // write carries the digest to 200000.
    ASSERT_TRUE(unit->Write(data.data() + 500, 500, 150000));
    ASSERT_TRUE(unit->Write(data.data() + 150500, 150500, 49500));
    EXPECT_EQ(expectation.calls, 0);
    // Now the digest stands exactly at 200000, so writing this piece again feeds it and completes
    // the stream.
    EXPECT_TRUE(unit->Write(data.data() + 200000, 200000, 100000));
    EXPECT_EQ(expectation.calls, 1);
    EXPECT_EQ(expectation.seenCrc, expectation.crc);
    EXPECT_EQ(below->Bytes(), data);
    below->FailOn(k_ioWrite);
    // An accepted digest does not hide a later failure of the unit below.
    EXPECT_FALSE(unit->Write(data.data(), 0, 10));
    IOUnit::ReleaseQuietly(unit);
    IOUnit::ReleaseQuietly(below);
}

// The digests agree with the system's own tools over real files read through a file unit.
class ChecksumUnitOnFiles : public testing::Test
{
protected:
    // Seeding with the size gives the same bytes for the same size in each run.
    std::string MakeFile(size_t size)
    {
        std::string bytes(size, '\0');
        std::mt19937_64 random(size);
        for (char& byte : bytes)
        {
            byte = char(random());
        }
        std::string path = m_folder / "data";
        Testing::WriteTextFile(path, bytes);
        return path;
    }
    // Reads the whole file in order, in pieces of an odd size.
    static bool ReadAll(IOUnit* unit, int64_t size)
    {
        // The size is no divisor of the files', so the last request runs past the end and is cut.
        // For 1 MiB the second read returns 1048576 - 1000003 = 48573 bytes.
        std::vector<uint8_t> buffer(1000003);
        for (int64_t offset = 0; offset < size;)
        {
            uint32_t count = 0;
            if (!unit->Read(buffer.data(), offset, uint32_t(buffer.size()), &count))
            {
                return false;
            }
            // Advances by what was really read. The loop ends only if each successful read counts
            // at least one byte.
            offset += count;
        }
        return true;
    }
    TempDir m_folder;
};

TEST_F(ChecksumUnitOnFiles, MD5OfOneMebibyteIsTheDigestOfMd5sum)
{
    const int64_t size = 1 << 20;
    std::string path = MakeFile(size);
    Testing::ProgramResult md5sum = RunProgram({"md5sum", path});
    ASSERT_EQ(md5sum.status, 0);
    Expectation expectation;
    // md5sum prints the 32 hex digits first and the file name after them.
    expectation.md5 = md5sum.output.substr(0, 32);
    IOChecksumUnit* checksum = nullptr;
    // The file unit is handed over without a reference kept here, so releasing the checksum unit
    // also gives up the file.
    IOUnit* unit = IOMD5ChecksumUnit::Create(
        size, CheckMD5, false, &checksum, IOFileUnit::Create(path.c_str(), File::k_modeReadExistingNoLock));
    ASSERT_NE(checksum, nullptr);
    checksum->SetCallbackArgument(reinterpret_cast<uintptr_t>(&expectation));
    EXPECT_TRUE(ReadAll(unit, size));
    EXPECT_EQ(expectation.seenMd5, expectation.md5);
    EXPECT_TRUE(ReadAll(unit, size)); // the second reading reports no mismatch
    EXPECT_EQ(expectation.calls, 1);
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST_F(ChecksumUnitOnFiles, CRC32OfSixtyFourMebibytesIsPythonsZlibCrc32)
{
    const int64_t size = int64_t(64) << 20;
    std::string path = MakeFile(size_t(size));
    Testing::ProgramResult python = RunProgram(
        {"python3", "-c", "import sys, zlib; print(zlib.crc32(open(sys.argv[1], 'rb').read()))", path});
    ASSERT_EQ(python.status, 0);
    Expectation expectation;
    // Python prints the checksum as an unsigned decimal number, which needs all 32 bits, so it is
    // read as unsigned.
    expectation.crc = uint32_t(std::stoul(python.output));
    IOChecksumUnit* checksum = nullptr;
    IOUnit* unit = IOCRCChecksumUnit::Create(
        size, CheckCRC, false, &checksum, IOFileUnit::Create(path.c_str(), File::k_modeReadExistingNoLock));
    ASSERT_NE(checksum, nullptr);
    checksum->SetCallbackArgument(reinterpret_cast<uintptr_t>(&expectation));
    EXPECT_TRUE(ReadAll(unit, size));
    EXPECT_EQ(expectation.calls, 1);
    EXPECT_EQ(expectation.seenCrc, expectation.crc);
    EXPECT_TRUE(IOUnit::Release(unit));
}

} // namespace
} // namespace Velmoran
