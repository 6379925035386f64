/*
 * Checks the DCL explode decoder with one fixed stream, a table of damaged ones and streams made
 * by the test encoder. Explode passes one Harness to the decoder as both input and output context:
 * the decoder pulls pieces through Input and pushes decoded bytes through Output, and both
 * callbacks update that object. The round trip drives a Harness directly because it also needs the
 * number of output calls. Some streams are decoded again through System_KComp, to check how it
 * reports capacity and stream errors.
 */
#include "archive/DclExplodeInternal.h"
#include "archive/CompressionInternal.h"

#include "CodecTestData.h"
#include "DclTestEncoder.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Velmoran::Darqa;
using Velmoran::Testing::Bytes;

namespace
{

// The first two bytes are the header, literal mode 0 and dictionary code 4.
const Bytes k_publicExample = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};

// Feeds the input in pieces of `chunk` bytes and collects the output, refusing after `limit`.
struct Harness
{
    Harness(const Bytes* in, std::size_t pieceSize) : input(in), chunk(pieceSize) {}

    // Borrowed, not copied: Input hands out pointers into this vector, so it must stay alive and
    // unchanged while decoding.
    const Bytes* input;
    // Must be at least 1, since a piece of 0 bytes means the end of the input.
    std::size_t chunk;
    std::size_t offset = 0;
    Bytes output;
    std::size_t limit = SIZE_MAX;
    int outputCalls = 0;

    static std::uint32_t Input(void* context, const std::uint8_t** pointer)
    {
        auto* self = static_cast<Harness*>(context);
        // The last piece shrinks to what is left: 8 bytes in pieces of 7 give 7, then 1, then 0,
        // and that 0 tells the decoder the input has ended.
        const std::size_t count = std::min(self->chunk, self->input->size() - self->offset);
        *pointer = self->input->data() + self->offset;
        self->offset += count;
        return static_cast<std::uint32_t>(count);
    }

    static int Output(void* context, const std::uint8_t* data, std::uint32_t count)
    {
        auto* self = static_cast<Harness*>(context);
        ++self->outputCalls;
        // Tested before storing, so a refused piece leaves output untouched, though it still
        // counts in outputCalls.
        if (self->output.size() + count > self->limit)
        {
            return 1;
        }
        self->output.insert(self->output.end(), data, data + count);
        return 0;
    }
};

// *output receives whatever was delivered, even when the result is an error.
int Explode(const Bytes& input, Bytes* output, std::size_t chunk = 1 << 20, std::size_t limit = SIZE_MAX)
{
    Harness harness(&input, chunk);
    harness.limit = limit;
    const int result = DclExplode(Harness::Input, &harness, Harness::Output, &harness);
    *output = harness.output;
    return result;
}

Bytes Text(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

TEST(DclExplode, PublicExample)
{
    Bytes out;
    EXPECT_EQ(Explode(k_publicExample, &out), k_dclOk);
    EXPECT_EQ(out, Text("AIAIAIAIAIAIA"));
    EXPECT_EQ(Explode(k_publicExample, &out, 1), k_dclOk) << "input handed over one byte at a time";
    EXPECT_EQ(out, Text("AIAIAIAIAIAIA"));

    // Through the dispatcher, with the method mask in front.
    Bytes block = {k_compressPkware};
    block.insert(block.end(), k_publicExample.begin(), k_publicExample.end());
    Bytes result(13);
    // Carries the capacity in and the decoded length out, so it is set again before each call.
    std::uint32_t size = 13;
    ASSERT_TRUE(System_KComp::Decompress(result.data(), &size, block.data(),
                                         static_cast<std::uint32_t>(block.size())));
    EXPECT_EQ(result, Text("AIAIAIAIAIAIA"));
    size = 12;
    EXPECT_FALSE(System_KComp::Decompress(result.data(), &size, block.data(),
                                          static_cast<std::uint32_t>(block.size())))
        << "output larger than the capacity";
    // The imploded-flag road: no mask byte, the stream itself.
    size = 13;
    ASSERT_TRUE(System_KComp::DecompressPkware(result.data(), &size, k_publicExample.data(), 8));
    EXPECT_EQ(size, 13u);
}

TEST(DclExplode, Errors)
{
    // A pair right after the header that copies from before the first byte.
    Velmoran::Testing::DclTestEncoder early;
    early.m_out = {0, 4};
    early.Bits(1, 1);    // pair
    early.Bits(0b11, 2); // length symbol 0 (length 3): code 00 sent complemented
    early.Bits(0b11, 2); // distance symbol 0: code 00 complemented
    early.Bits(0, 4);
    // The pair takes 1 + 2 + 2 + 4 = 9 bits. Eight of them form the byte 0x1F and the ninth
    // reaches m_out only through this flush; without it the input would end before the distance, 1
    // with nothing yet written, is complete.
    early.FlushBits();

    struct Case
    {
        const char* what;
        Bytes input;
        int result;
    };
    const Case cases[] = {
        {"literal mode 2", {0x02, 0x04, 0x82, 0x24}, k_dclBadLiteralMode},
        {"dictionary code 3", {0x00, 0x03, 0x82, 0x24}, k_dclBadDictionary},
        {"dictionary code 7", {0x00, 0x07, 0x82, 0x24}, k_dclBadDictionary},
        {"empty input", {}, k_dclInputEnded},
        {"header only", {0x00, 0x04}, k_dclInputEnded},
        {"no end code", Bytes(k_publicExample.begin(), k_publicExample.end() - 2), k_dclInputEnded},
        {"end code cut short", Bytes(k_publicExample.begin(), k_publicExample.end() - 1), k_dclInputEnded},
        {"distance before the start", early.m_out, k_dclBadDistance},
    };
    for (const Case& c : cases)
    {
        Bytes out;
        EXPECT_EQ(Explode(c.input, &out), c.result) << c.what;
    }
    Bytes out;
    // All 13 bytes arrive in one output call at the end code, and 13 exceeds the limit of 5.
    EXPECT_EQ(Explode(k_publicExample, &out, 64, 5), k_dclOutputRefused);

    // The dispatcher turns every nonzero result into a failure.
    for (const Case& c : cases)
    {
        Bytes block = {k_compressPkware};
        block.insert(block.end(), c.input.begin(), c.input.end());
        // Ample room for these short streams, so a failure here comes from the stream and not from
        // the capacity.
        Bytes result(64);
        std::uint32_t size = 64;
        EXPECT_FALSE(System_KComp::Decompress(result.data(), &size, block.data(),
                                              static_cast<std::uint32_t>(block.size())))
            << c.what;
    }
}

TEST(DclExplode, EncodedStreamsRoundTrip)
{
    // After the literals q and z, the other 1499 bytes become pairs at distance 1 with lengths
    // 518, 518 and 463, so each copy reads bytes it has itself just written.
    Bytes longRun(1500, 'z');
    longRun.insert(longRun.begin(), 'q');
    const Bytes inputs[] = {Velmoran::Testing::MixedBlock(12000, 21),
                            Velmoran::Testing::TextBlock(9000, 22),
                            Velmoran::Testing::NoiseBlock(5000, 23),
                            longRun,
                            Bytes(4096, 'x'),
                            Bytes{7}};
    for (const Bytes& input : inputs)
    {
        for (const int mode : {0, 1})
        {
            for (const int dictionary : {4, 5, 6})
            {
                const Bytes stream = Velmoran::Testing::DclTestEncoder::Encode(input, mode, dictionary);
                Bytes out;
                // Pieces of 7 bytes make codes straddle the borders between input calls.
                Harness harness(&stream, 7);
                ASSERT_EQ(DclExplode(Harness::Input, &harness, Harness::Output, &harness), k_dclOk)
                    << input.size() << " mode " << mode << " dictionary " << dictionary;
                EXPECT_EQ(harness.output, input)
                    << input.size() << " mode " << mode << " dictionary " << dictionary;
                // Output leaves in whole 4096-byte windows, then the rest at the end code.
                EXPECT_EQ(harness.outputCalls, static_cast<int>((input.size() + 4095) / 4096));
            }
        }
    }
}

} // namespace
