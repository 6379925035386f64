/*
 * Checks the block codec from its framing down to the buffers it works in. Compress tries a list
 * of method and level pairs on one block and keeps the smallest result behind a mask byte, or the
 * input itself when nothing shrinks; Decompress takes a block as large as its capacity for a
 * stored one and otherwise picks the decoder by that byte. Size arguments hold the capacity on
 * entry and the length on return, which CompressWith and DecompressTo wrap. Further tests call the
 * coders directly, check the per-thread scratch arena and run the codec on several threads.
 */
#include "archive/CompressionInternal.h"
#include "archive/DclExplodeInternal.h"
#include "archive/KCompScratchArenaInternal.h"
#include "archive/LzmaBufferInternal.h"
#include "core/Error.h"

#include "CodecTestData.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <thread>

using namespace Velmoran::Darqa;
using Velmoran::Testing::Bytes;

namespace
{

struct RecordedError
{
    std::int32_t code;
    std::int32_t domain;
    std::string text;
};

RecordedError LastRecordedError()
{
    const Velmoran::ErrorEntry* entry = Velmoran::GetErrorChain();
    // An empty chain gives code 0, domain 0 and no text. Code 0 alone does not prove that nothing
    // was recorded, because mask 0x00 is recorded with code 0 too; its domain 4 and its text tell
    // the two apart.
    if (entry == nullptr)
    {
        return {0, 0, ""};
    }
    return {static_cast<std::int32_t>(entry->m_code), static_cast<std::int32_t>(entry->m_domain),
            entry->m_message != nullptr ? entry->m_message : ""};
}

void ClearRecordedError()
{
    Velmoran::SetErrorChain(nullptr);
}

// Compresses with one method list; returns the block, its checksum flag through `wanted`.
Bytes CompressWith(const Bytes& input, std::initializer_list<CompressionPair> pairs,
                   std::uint32_t* wanted = nullptr)
{
    Bytes out(input.size());
    std::uint32_t size = static_cast<std::uint32_t>(out.size());
    // Starts at 7, which is neither 0 nor 1, so a flag that Compress leaves unset fails the
    // comparison in the tests that check it.
    std::uint32_t checksum = 7;
    EXPECT_TRUE(System_KComp::Compress(out.data(), &size, &checksum, input.data(),
                                       static_cast<std::uint32_t>(input.size()),
                                       static_cast<std::uint32_t>(pairs.size()), pairs.begin()));
    if (wanted != nullptr)
    {
        *wanted = checksum;
    }
    out.resize(size);
    return out;
}

bool DecompressTo(const Bytes& block, std::uint32_t capacity, Bytes* result)
{
    // The filler 0xEE makes bytes the decoder skipped stand out in a comparison. After a failure
    // the buffer keeps its full capacity, since nothing tells how much of it is valid.
    result->assign(capacity, 0xEE);
    std::uint32_t size = capacity;
    const bool ok = System_KComp::Decompress(result->data(), &size, block.data(),
                                             static_cast<std::uint32_t>(block.size()));
    if (ok)
    {
        result->resize(size);
    }
    return ok;
}

TEST(Decompress, FramingCases)
{
    // The first byte, 0x04, is a mask Decompress does not know. That the block still comes back
    // whole shows that the size is compared with the capacity before the mask is looked at.
    const Bytes stored = {0x04, 1, 2, 3};
    Bytes out;
    ASSERT_TRUE(DecompressTo(stored, 4, &out)) << "a block as large as its capacity is stored";
    EXPECT_EQ(out, stored);
    EXPECT_FALSE(DecompressTo(stored, 3, &out)) << "capacity below the stored size";
    std::uint32_t size = 16;
    std::uint8_t buffer[16];
    EXPECT_FALSE(System_KComp::Decompress(buffer, &size, buffer, 0)) << "empty block";

    // In place: the stored block is its own output.
    Bytes inPlace = stored;
    size = 4;
    EXPECT_TRUE(System_KComp::Decompress(inPlace.data(), &size, inPlace.data(), 4));
    EXPECT_EQ(inPlace, stored);
}

TEST(Decompress, UnknownMasksAreRecorded)
{
    for (const std::uint8_t mask : {0x00, 0x01, 0x04, 0x11, 0x21, 0x31, 0xFF})
    {
        ClearRecordedError();
        // Four bytes against a capacity of 64, so the block does not count as stored and its first
        // byte is read as a mask.
        const Bytes block = {mask, 9, 9, 9};
        Bytes out;
        EXPECT_FALSE(DecompressTo(block, 64, &out)) << int(mask);
        const RecordedError error = LastRecordedError();
        EXPECT_EQ(error.code, mask);
        EXPECT_EQ(error.domain, 4);
        EXPECT_EQ(error.text, "System_KComp::Decompress - Unrecognized Compression Type");
    }
    // Failures of a known method are left to the caller to report.
    ClearRecordedError();
    Bytes out;
    EXPECT_FALSE(DecompressTo(Bytes{k_compressZlib, 1, 2, 3}, 64, &out));
    EXPECT_EQ(LastRecordedError().code, 0);
}

TEST(Compress, UnknownMaskFailsWithItsText)
{
    const Bytes input(100, 'x');
    for (const std::uint8_t mask : {0x04, 0x31, 0x40})
    {
        ClearRecordedError();
        Bytes out(input.size());
        std::uint32_t size = 100;
        std::uint32_t wanted = 0;
        // The known zlib method comes first, and its result must not save the call once the second
        // mask turns out to be unknown.
        const CompressionPair pairs[] = {{k_compressZlib, 0}, {mask, 0}};
        EXPECT_FALSE(System_KComp::Compress(out.data(), &size, &wanted, input.data(), 100, 2, pairs));
        EXPECT_EQ(LastRecordedError().code, mask);
        EXPECT_EQ(LastRecordedError().domain, 4);
        EXPECT_EQ(LastRecordedError().text, "System_KComp::Compress - Unrecognized Compression Type");
    }
}

TEST(Sparse, PublishedVectors)
{
    std::uint32_t wanted = 0;
    const Bytes zeros(4096, 0);
    const Bytes block = CompressWith(zeros, {{k_compressSparse, 0}}, &wanted);
    // Mask byte, then the size 4096 as four bytes, high byte first. A control byte below 0x80
    // stands for its value plus 3 zeros: 31 times 0x7F gives 31 * 130 = 4030, and the closing 0x3F
    // gives 63 + 3 = 66, together 4096.
    Bytes expected = {0x20, 0x00, 0x00, 0x10, 0x00};
    expected.insert(expected.end(), 31, 0x7F);
    expected.push_back(0x3F);
    EXPECT_EQ(block, expected);
    EXPECT_EQ(wanted, 1u);
    Bytes out;
    ASSERT_TRUE(DecompressTo(block, 4096, &out));
    EXPECT_EQ(out, zeros);

    // The coder called directly writes no mask byte, so the output starts with the size. 0x00 is
    // the shortest zero run, 3 bytes. The last byte stands behind 0xFF, not behind 0x80, so the
    // control of a tail does not give its length.
    const Bytes small = {0x00, 0x00, 0x00, 0x41};
    Bytes coded(16);
    std::uint32_t size = 16;
    System_KComp::CompressSparse(coded.data(), &size, small.data(), 4, 0);
    coded.resize(size);
    EXPECT_EQ(coded, (Bytes{0x00, 0x00, 0x00, 0x04, 0x00, 0xFF, 0x41}));
}

TEST(Sparse, RunLengthBoundaries)
{
    // Literal stretches of 129 and 130 bytes and zero runs of 131 to 134 need split controls.
    for (const std::uint32_t literal : {1u, 2u, 127u, 128u, 129u, 130u, 257u, 258u})
    {
        // A zero run needs at least 3 bytes and one control covers at most 130. So 131 leaves one
        // zero over, 133 leaves 3, and 264 is two full runs and 4 more.
        for (const std::uint32_t zeros : {0u, 1u, 2u, 3u, 130u, 131u, 132u, 133u, 134u, 263u, 264u})
        {
            Bytes input;
            for (std::uint32_t i = 0; i < literal; ++i)
            {
                // Runs from 1 to 251 and over again, so the literal stretch holds no zero that
                // could be taken for a run.
                input.push_back(static_cast<std::uint8_t>(i % 251 + 1));
            }
            input.insert(input.end(), zeros, 0);
            input.push_back(0x55);
            input.insert(input.end(), zeros, 0);
            Bytes coded(input.size() * 2 + 16);
            std::uint32_t size = static_cast<std::uint32_t>(coded.size());
            System_KComp::CompressSparse(coded.data(), &size, input.data(),
                                         static_cast<std::uint32_t>(input.size()), 0);
            ASSERT_LT(size, coded.size());
            coded.resize(size);
            Bytes out(input.size());
            std::uint32_t outSize = static_cast<std::uint32_t>(out.size());
            ASSERT_TRUE(System_KComp::DecompressSparse(out.data(), &outSize, coded.data(), size))
                << literal << " " << zeros;
            EXPECT_EQ(out, input) << literal << " " << zeros;
        }
    }
}

TEST(Sparse, MalformedBlocksFail)
{
    struct Case
    {
        const char* what;
        Bytes data;
        std::uint32_t capacity;
    };
    // Four bytes are the size alone, with no control byte after it. 0x11 declares 17 bytes for a
    // capacity of 16. 0x83 announces 3 + 1 = 4 literals where two follow. The last block declares
    // 8 bytes, and its single control 0x00 yields 3.
    const Case cases[] = {
        {"exactly four bytes", {0x00, 0x00, 0x00, 0x00}, 16},
        {"declared size above the capacity", {0x00, 0x00, 0x00, 0x11, 0x7F}, 16},
        {"literal run past the end of the input", {0x00, 0x00, 0x00, 0x04, 0x83, 1, 2}, 16},
        {"runs that do not cover the declared size", {0x00, 0x00, 0x00, 0x08, 0x00}, 16},
    };
    for (const Case& c : cases)
    {
        Bytes out(c.capacity, 0xEE);
        std::uint32_t size = c.capacity;
        EXPECT_FALSE(System_KComp::DecompressSparse(out.data(), &size, c.data.data(),
                                                    static_cast<std::uint32_t>(c.data.size())))
            << c.what;
    }
    // A final run is cut to the declared size.
    const Bytes cut = {0x00, 0x00, 0x00, 0x05, 0x81, 7, 8, 0x7F};
    Bytes out(16);
    std::uint32_t size = 16;
    // 0x81 copies 1 + 1 = 2 literals, 7 and 8. 0x7F then asks for 130 zeros, but just 3 of the 5
    // declared bytes are left, so 3 are written.
    ASSERT_TRUE(System_KComp::DecompressSparse(out.data(), &size, cut.data(),
                                               static_cast<std::uint32_t>(cut.size())));
    out.resize(size);
    EXPECT_EQ(out, (Bytes{7, 8, 0, 0, 0}));
}

TEST(Compress, EveryMethodRoundTrips)
{
    struct Method
    {
        std::uint8_t mask;
        // The checksum flag Compress must hand back when this method's result is kept: 0 for plain
        // zlib, bzip2 and LZMA, 1 for sparse and the methods built on it.
        std::uint32_t wanted;
    };
    const Method methods[] = {{k_compressZlib, 0},   {k_compressBzip2, 0},      {k_compressLzma, 0},
                              {k_compressSparse, 1}, {k_compressSparseZlib, 1}, {k_compressSparseBzip2, 1}};
    for (const Bytes& input : Velmoran::Testing::SampleBlocks())
    {
        for (const Method& method : methods)
        {
            for (const std::uint8_t level : {0, 1, 2})
            {
                std::uint32_t wanted = 9;
                const Bytes block = CompressWith(input, {{method.mask, level}}, &wanted);
                const std::string where =
                    "mask " + std::to_string(method.mask) + " size " + std::to_string(input.size());
                // A compressed block has to be strictly smaller than its input, because a block of
                // equal size is what Decompress takes for a stored one. Then the first byte is the
                // method's mask; otherwise it is just the first byte of the input.
                if (block.size() < input.size())
                {
                    EXPECT_EQ(block[0], method.mask) << where;
                    EXPECT_EQ(wanted, method.wanted) << where;
                }
                else
                {
                    EXPECT_EQ(block, input) << where;
                    EXPECT_EQ(wanted, 1u) << where;
                }
                Bytes out;
                ASSERT_TRUE(DecompressTo(block, static_cast<std::uint32_t>(input.size()), &out)) << where;
                EXPECT_EQ(out, input) << where;
            }
        }
    }
}

TEST(Compress, KeepsTheSmallestAndTheLaterOfEqualResults)
{
    const Bytes input = Velmoran::Testing::MixedBlock(4096, 11);
    // Each method runs alone with the level it has in the list below; another level could give
    // another size and make the minimum wrong.
    const std::uint32_t sizeZlib =
        static_cast<std::uint32_t>(CompressWith(input, {{k_compressZlib, 1}}).size());
    const std::uint32_t sizeBzip2 =
        static_cast<std::uint32_t>(CompressWith(input, {{k_compressBzip2, 0}}).size());
    const std::uint32_t sizeLzma =
        static_cast<std::uint32_t>(CompressWith(input, {{k_compressLzma, 0}}).size());
    const Bytes best = CompressWith(input, {{k_compressZlib, 1}, {k_compressBzip2, 0}, {k_compressLzma, 0}});
    EXPECT_EQ(best.size(), std::min({sizeZlib, sizeBzip2, sizeLzma}));

    // Two methods that give the same size: whichever comes later in the list wins.
    bool found = false;
    for (std::uint32_t length = 8; length < 2000 && !found; ++length)
    {
        const Bytes candidate = Velmoran::Testing::TextBlock(length, 3);
        const Bytes zlib = CompressWith(candidate, {{k_compressZlib, 0}});
        const Bytes lzma = CompressWith(candidate, {{k_compressLzma, 0}});
        // Blocks that did not shrink are passed over too: both would have the input's size, and
        // their first byte would be data instead of the mask the next checks read.
        if (zlib.size() != lzma.size() || zlib.size() >= candidate.size())
        {
            continue;
        }
        found = true;
        EXPECT_EQ(CompressWith(candidate, {{k_compressZlib, 0}, {k_compressLzma, 0}})[0], k_compressLzma);
        EXPECT_EQ(CompressWith(candidate, {{k_compressLzma, 0}, {k_compressZlib, 0}})[0], k_compressZlib);
    }
    EXPECT_TRUE(found) << "no input gave zlib and LZMA results of the same size";
}

TEST(Compress, BlocksThatDoNotShrinkAreStored)
{
    std::uint32_t wanted = 0;
    const Bytes noise = Velmoran::Testing::NoiseBlock(4096, 5);
    EXPECT_EQ(CompressWith(noise,
                           {{k_compressZlib, 0},
                            {k_compressBzip2, 0},
                            {k_compressLzma, 0},
                            {k_compressSparse, 0},
                            {k_compressPkware, 0},
                            {k_compressSparseZlib, 0}},
                           &wanted),
              noise);
    EXPECT_EQ(wanted, 1u);
    EXPECT_EQ(CompressWith(noise, {}, &wanted), noise);
    EXPECT_EQ(wanted, 1u);

    // Sparse does not shrink text without zero runs, so zlib never sees it through 0x22,
    // although zlib alone would shrink it a lot.
    const Bytes text = Velmoran::Testing::TextBlock(4096, 1);
    EXPECT_LT(CompressWith(text, {{k_compressZlib, 0}}).size(), 2048u);
    EXPECT_EQ(CompressWith(text, {{k_compressSparseZlib, 0}}), text);
    EXPECT_EQ(CompressWith(text, {{k_compressPkware, 0}}), text) << "imploding is never chosen";

    // One byte cannot shrink.
    EXPECT_EQ(CompressWith(Bytes{0}, {{k_compressSparse, 0}, {k_compressZlib, 0}}), Bytes{0});
}

TEST(Compress, WorksInPlace)
{
    for (const Bytes& input : Velmoran::Testing::SampleBlocks())
    {
        Bytes buffer = input;
        std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
        std::uint32_t wanted = 0;
        const CompressionPair pairs[] = {
            {k_compressSparseBzip2, 0}, {k_compressZlib, 0}, {k_compressLzma, 0}};
        // size is passed by value as the input length and by address as the capacity, and holds
        // the block's length afterwards. All three methods need the original bytes, so Compress
        // must not write over the shared buffer before the last of them has read it.
        ASSERT_TRUE(System_KComp::Compress(buffer.data(), &size, &wanted, buffer.data(), size, 3, pairs));
        // Decompress in place too: the block sits at the start of a buffer of the full size.
        std::uint32_t outSize = static_cast<std::uint32_t>(input.size());
        ASSERT_TRUE(System_KComp::Decompress(buffer.data(), &outSize, buffer.data(), size)) << input.size();
        EXPECT_EQ(outSize, input.size());
        EXPECT_EQ(buffer, input);
    }
}

TEST(Zlib, WindowBitsAndMemoryLevelFollowTheBlockSize)
{
    struct Case
    {
        std::uint32_t size;
        int windowBits;
        int memoryLevel; // its hash table, cleared at every reset, is 1 << (level + 8) bytes
    };
    // The window is the smallest power of two that covers the block, held between 8 and 15 bits:
    // 512 gives 9, 513 gives 10. In these cases the memory level is the window bits less 5, up to
    // 8: 4096 gives 12 bits and level 7, 16384 gives 14 bits and level 8.
    const Case cases[] = {{1, 8, 3},      {256, 8, 3},      {257, 9, 4},      {512, 9, 4},
                          {513, 10, 5},   {4096, 12, 7},    {8192, 13, 8},    {16384, 14, 8},
                          {16385, 15, 8}, {1u << 20, 15, 8}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        const int windowBits = System_KComp::ZlibWindowBits(c.size);
        EXPECT_EQ(windowBits, c.windowBits);
        EXPECT_EQ(System_KComp::ZlibMemoryLevel(windowBits), c.memoryLevel);
    }
}

// zlib's own output for a block deflated by a fresh stream with the codec's settings.
Bytes FreshDeflate(const Bytes& input, int level, int windowBits, int memoryLevel)
{
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, windowBits, memoryLevel, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives room for the worst case, so a single call with Z_FINISH reaches the end
    // of the stream.
    Bytes out(deflateBound(&stream, static_cast<uLong>(input.size())));
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The streams a thread keeps between blocks deflate each block as a fresh stream does, whatever
// level and size came before, and survive the codec calls that reuse the thread's scratch arena
// in between.
TEST(Zlib, KeptStreamsDeflateAsFreshOnes)
{
    struct Case
    {
        std::size_t size;
        std::uint8_t level; // the archive's level: 0 default, 1 best, 2 fastest
        int zlibLevel;
    };
    // The order matters. It repeats settings at once, returns to them after another size, and
    // changes the level along with the size, so a kept stream meets state left by an earlier
    // block, both larger and smaller.
    const Case cases[] = {{4096, 0, Z_DEFAULT_COMPRESSION}, {4096, 0, Z_DEFAULT_COMPRESSION},
                          {1000, 0, Z_DEFAULT_COMPRESSION}, {4096, 0, Z_DEFAULT_COMPRESSION},
                          {4096, 1, 9},                     {65536, 1, 9},
                          {300, 2, 1},                      {4096, 0, Z_DEFAULT_COMPRESSION},
                          {200, 0, Z_DEFAULT_COMPRESSION},  {65536, 2, 1},
                          {65536, 2, 1},                    {17000, 1, 9}};
    for (int pass = 0; pass < 2; ++pass)
    {
        // Starting again at 1 gives both passes the same inputs, so a difference between them
        // points to the state kept between blocks.
        std::uint64_t seed = 1;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "pass " << pass << ", size " << c.size << ", level " << int(c.level));
            ++seed;
            const Bytes input = c.size < 4096 ? Velmoran::Testing::TextBlock(c.size, seed)
                                              : Velmoran::Testing::MixedBlock(c.size, seed);
            const int windowBits = System_KComp::ZlibWindowBits(static_cast<std::uint32_t>(c.size));
            const Bytes expected =
                FreshDeflate(input, c.zlibLevel, windowBits, System_KComp::ZlibMemoryLevel(windowBits));
            // The small state costs the block next to nothing against zlib's default one.
            EXPECT_LE(expected.size(), FreshDeflate(input, c.zlibLevel, windowBits, 8).size() + 8);
            Bytes out(input.size());
            std::uint32_t size = static_cast<std::uint32_t>(out.size());
            System_KComp::CompressZlib(out.data(), &size, input.data(), static_cast<std::uint32_t>(input.size()),
                                       c.level);
            ASSERT_LT(size, input.size());
            out.resize(size);
            EXPECT_EQ(out, expected);
            // Inflating and LZMA reset the thread's arena and fill it again.
            Bytes back(input.size());
            std::uint32_t backSize = static_cast<std::uint32_t>(back.size());
            ASSERT_TRUE(System_KComp::DecompressZlib(back.data(), &backSize, out.data(), size));
            EXPECT_EQ(back, input);
            if (pass == 1)
            {
                EXPECT_GT(CompressWith(input, {{k_compressLzma, 0}}).size(), 0u);
            }
        }
    }
    // A block that does not fit leaves the stream usable for the next one.
    const Bytes noise = Velmoran::Testing::NoiseBlock(4096, 9);
    Bytes small(64);
    std::uint32_t room = static_cast<std::uint32_t>(small.size());
    System_KComp::CompressZlib(small.data(), &room, noise.data(), static_cast<std::uint32_t>(noise.size()), 0);
    // A size equal to the capacity is how CompressZlib says that the result did not fit.
    EXPECT_EQ(room, small.size());
    const Bytes text = Velmoran::Testing::TextBlock(4096, 3);
    Bytes out(text.size());
    std::uint32_t size = static_cast<std::uint32_t>(out.size());
    System_KComp::CompressZlib(out.data(), &size, text.data(), static_cast<std::uint32_t>(text.size()), 0);
    out.resize(size);
    EXPECT_EQ(out, FreshDeflate(text, Z_DEFAULT_COMPRESSION, 12, System_KComp::ZlibMemoryLevel(12)));
}

TEST(Lzma, HeaderAndPropertyErrors)
{
    const Bytes input = Velmoran::Testing::MixedBlock(4096, 2);
    const Bytes block = CompressWith(input, {{k_compressLzma, 0}});
    ASSERT_EQ(block[0], k_compressLzma);
    // Mask, filter byte 0, properties 0x5D, dictionary 8192, the size, then the stream.
    EXPECT_EQ(block[1], 0);
    // The property byte packs three settings as (pb * 5 + lp) * 9 + lc: 0x5D is 93 = (2 * 5 + 0) *
    // 9 + 3. With lc up to 8 and lp and pb up to 4 the largest valid value is 224, so 225 is the
    // first bad one.
    EXPECT_EQ(block[2], 0x5D);
    EXPECT_EQ(block[3] | block[4] << 8 | block[5] << 16 | block[6] << 24, 8192);
    EXPECT_EQ(block[7] | block[8] << 8, 4096);

    struct Case
    {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    const Case cases[] = {
        {"filter byte 1", 1, 1}, {"property byte 225", 2, 225}, {"property byte 255", 2, 255}};
    for (const Case& c : cases)
    {
        Bytes bad = block;
        bad[c.offset] = c.value;
        Bytes out;
        EXPECT_FALSE(DecompressTo(bad, 4096, &out)) << c.what;
    }
    Bytes out;
    EXPECT_FALSE(DecompressTo(Bytes(block.begin(), block.begin() + 14), 4096, &out)) << "header only";
    EXPECT_FALSE(DecompressTo(Bytes(block.begin(), block.begin() + 40), 4096, &out)) << "truncated stream";
    // The stored sizes are not trusted: the capacity bounds the output.
    Bytes wrongSize = block;
    // The size 4096 is 0x1000, and the new low byte turns it into 0x10FF, 4351, more than the
    // output can hold.
    wrongSize[7] = 0xFF;
    ASSERT_TRUE(DecompressTo(wrongSize, 4096, &out));
    EXPECT_EQ(out, input);
}

TEST(Lzma, EncoderReportsOverflowAndKeepsItsFirstHooks)
{
    const Bytes input = Velmoran::Testing::NoiseBlock(2048, 4);
    Bytes out(64);
    std::uint64_t produced = 0;
    auto allocate = [](std::size_t size) { return std::malloc(size); };
    auto free = [](void* p) { std::free(p); };
    auto move = [](void* d, const void* s, std::size_t n) { std::memmove(d, s, n); };
    EXPECT_EQ(
        LzmaBufferEncode(input.data(), input.size(), out.data(), out.size(), &produced, allocate, free, move),
        1);
    EXPECT_LE(produced, 64u);
    ASSERT_NE(LzmaMemoryHooks::Get().allocate.load(), nullptr);
    const LzmaAllocateFunction first = LzmaMemoryHooks::Get().allocate.load();
    out.resize(4096);
    EXPECT_EQ(
        LzmaBufferEncode(input.data(), input.size(), out.data(), out.size(), &produced, allocate, free, move),
        0);
    EXPECT_EQ(LzmaMemoryHooks::Get().allocate.load(), first);

    // Eight bytes of room: the fill takes 6, so 3 more would end at 9. The write is refused as a
    // whole and the position stays at 6.
    COutStreamMemory stream(out.data(), 8);
    EXPECT_EQ(stream.Fill(0xAA, 6), k_lzmaOk);
    std::uint32_t written = 9;
    EXPECT_EQ(stream.Write(input.data(), 3, &written), k_lzmaFail);
    EXPECT_TRUE(stream.Overflowed());
    EXPECT_EQ(stream.Position(), 6u);
}

TEST(ScratchArena, HandsOutAlignedBlocksAndFallsBackToTheHeap)
{
    KCompScratchArena* arena = KCompScratchArena::Get();
    EXPECT_EQ(arena, KCompScratchArena::Get());
    arena->Reset();
    // Item count and item size, in the order of zlib's allocation hook: 3 * 5 = 15 bytes. The next
    // block must start at least that far on, and on a multiple of 16.
    void* a = KCompScratchArena::Allocate(arena, 3, 5);
    void* b = KCompScratchArena::Allocate(arena, 1, 1);
    EXPECT_TRUE(arena->Owns(a));
    EXPECT_TRUE(arena->Owns(b));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0u);
    EXPECT_GE(static_cast<std::uint8_t*>(b) - static_cast<std::uint8_t*>(a), 15);
    // a and b already take part of the arena, so a request for its whole size cannot fit and comes
    // from the heap. Writing all of it shows that the full length is there.
    void* big = KCompScratchArena::Allocate(arena, 1, KCompScratchArena::k_size);
    EXPECT_FALSE(arena->Owns(big));
    std::memset(big, 1, KCompScratchArena::k_size);
    KCompScratchArena::Free(arena, a);
    KCompScratchArena::Free(arena, big);
    KCompScratchArena::Free(arena, nullptr);
    arena->Reset();
    // After Reset the first block sits at the old address a again, so blocks handed out before a
    // Reset must not be used after it.
    EXPECT_EQ(KCompScratchArena::Allocate(arena, 1, 1), a);

    KCompScratchArena* other = nullptr;
    // The thread has ended by the time other is compared, so its arena may be gone: the pointer is
    // compared and not followed.
    std::thread([&] { other = KCompScratchArena::Get(); }).join();
    EXPECT_NE(other, arena);
}

TEST(Compress, ThreadsCompressAtOnce)
{
    const Bytes input = Velmoran::Testing::MixedBlock(16384, 8);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t)
    {
        // t is captured by value because the loop goes on changing it; the rest goes by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 10; ++round)
                {
                    // Neighbouring threads use different methods in the same round, and each
                    // thread swaps between zlib and LZMA from round to round, so the two codecs
                    // take turns on one thread's kept state.
                    const std::uint8_t mask = (t + round) % 2 == 0 ? k_compressZlib : k_compressLzma;
                    Bytes out(input.size());
                    std::uint32_t size = static_cast<std::uint32_t>(out.size());
                    std::uint32_t wanted = 0;
                    const CompressionPair pair{mask, 0};
                    Bytes back(input.size());
                    std::uint32_t backSize = static_cast<std::uint32_t>(back.size());
                    if (!System_KComp::Compress(out.data(), &size, &wanted, input.data(), backSize, 1,
                                                &pair) ||
                        !System_KComp::Decompress(back.data(), &backSize, out.data(), size) || back != input)
                    {
                        ++failures;
                    }
                }
            });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
