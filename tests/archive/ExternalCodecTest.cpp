// Our payloads against outside implementations of the same formats, both ways.
#include "archive/CompressionInternal.h"

#include "CodecTestData.h"
#include "DclTestEncoder.h"
#include "ToolRunner.h"

#include <gtest/gtest.h>

using namespace Velmoran::Darqa;
using Velmoran::Testing::Bytes;

namespace
{

// Connects our codec to command-line tools through files in a temporary folder. Tests compress
// with ours and decode with a tool, or the other way round, and expect the original bytes back.
class ExternalCodec : public ::testing::Test
{
protected:
    // Runs a decoder over `payload` fed on standard input and returns what it printed.
    Bytes Decode(std::vector<std::string> command, const Bytes& payload, int* status)
    {
        // The same two file names serve every call, so each run replaces the previous input.
        const std::string input = m_dir / "in";
        const std::string output = m_dir / "out";
        Velmoran::Testing::WriteBytes(input, payload);
        *status = Velmoran::Testing::RunTool(std::move(command), input, output);
        // The output is read whatever the tool's status was, so callers check both the bytes and
        // the status.
        return Velmoran::Testing::ReadBytes(output);
    }

    // Returns the complete block, including the leading mask byte that callers strip before
    // handing the payload to a tool.
    Bytes Compress(const Bytes& input, std::uint8_t mask, std::uint8_t level = 0)
    {
        // The output gets no more room than the input, so the inputs must be compressible.
        Bytes out(input.size());
        std::uint32_t size = static_cast<std::uint32_t>(out.size());
        std::uint32_t wanted = 0;
        const CompressionPair pair{mask, level};
        EXPECT_TRUE(System_KComp::Compress(out.data(), &size, &wanted, input.data(),
                                           static_cast<std::uint32_t>(input.size()), 1, &pair));
        // Compress replaced the capacity in size with the bytes written, so the unused tail is cut
        // off.
        out.resize(size);
        return out;
    }

    // Sizes run from 300 to 100000 bytes, with a block of zeros as the extreme case of repetition.
    static std::vector<Bytes> Inputs()
    {
        return {Velmoran::Testing::MixedBlock(300, 31), Velmoran::Testing::MixedBlock(4096, 32),
                Velmoran::Testing::TextBlock(4096, 33), Bytes(4096, 0), Velmoran::Testing::MixedBlock(100000, 34)};
    }

    // GoogleTest builds a new fixture for each test, so files are not shared between tests.
    Velmoran::Testing::TempDir m_dir;
};

TEST_F(ExternalCodec, ZlibPayloadsInflateElsewhere)
{
    for (const Bytes& input : Inputs())
    {
        for (const std::uint8_t level : {0, 1, 2})
        {
            const Bytes block = Compress(input, k_compressZlib, level);
            // Fatal, because removing the first byte makes sense only if it is the mask.
            ASSERT_EQ(block[0], k_compressZlib);
            const Bytes payload(block.begin() + 1, block.end());
            int status = -1;
            EXPECT_EQ(Decode({"zlib-flate", "-uncompress"}, payload, &status), input) << input.size();
            EXPECT_EQ(status, 0);
            // A second decoder reads the same payload, so the result does not rest on one tool's
            // tolerance. The status is overwritten by this call.
            EXPECT_EQ(Decode({"pigz", "-dcz"}, payload, &status), input) << input.size();
            EXPECT_EQ(status, 0);
        }
    }
}

TEST_F(ExternalCodec, Bzip2PayloadsDecodeElsewhere)
{
    for (const Bytes& input : Inputs())
    {
        const Bytes block = Compress(input, k_compressBzip2);
        // The mask byte is the whole prefix here, so the bzip2 stream starts at offset 1.
        ASSERT_EQ(block[0], k_compressBzip2);
        int status = -1;
        EXPECT_EQ(Decode({"bzip2", "-dc"}, Bytes(block.begin() + 1, block.end()), &status), input)
            << input.size();
        EXPECT_EQ(status, 0);
    }
}

TEST_F(ExternalCodec, LzmaPayloadsDecodeElsewhere)
{
    for (const Bytes& input : Inputs())
    {
        const Bytes block = Compress(input, k_compressLzma);
        ASSERT_EQ(block[0], k_compressLzma);
        // Without the mask and the filter byte the payload is a classic .lzma stream of known size.
        int status = -1;
        EXPECT_EQ(Decode({"xz", "--format=lzma", "-dc"}, Bytes(block.begin() + 2, block.end()), &status),
                  input)
            << input.size();
        EXPECT_EQ(status, 0);
    }
}

TEST_F(ExternalCodec, OutsideStreamsDecodeInOurs)
{
    struct Tool
    {
        std::vector<std::string> command;
        std::uint8_t mask;
        std::size_t skip; // bytes of the tool's output that our framing replaces
        Bytes prefix;
    };
    // The prefix is what our decoder expects ahead of the raw stream: the mask alone, or for LZMA
    // the mask and a zero filter byte, the same two bytes that the LZMA test above strips.
    const Tool tools[] = {
        {{"pigz", "-cz", "-9"}, k_compressZlib, 0, {k_compressZlib}},
        {{"zlib-flate", "-compress"}, k_compressZlib, 0, {k_compressZlib}},
        {{"bzip2", "-c"}, k_compressBzip2, 0, {k_compressBzip2}},
        {{"xz", "--format=lzma", "-c"}, k_compressLzma, 0, {k_compressLzma, 0}},
    };
    for (const Tool& tool : tools)
    {
        for (const Bytes& input : Inputs())
        {
            int status = -1;
            // Decode merely pipes data through a command, so it serves for compressing as well.
            const Bytes produced = Decode(tool.command, input, &status);
            ASSERT_EQ(status, 0) << tool.command[0];
            Bytes block = tool.prefix;
            // Skip is 0 for all four tools, so their complete output follows the prefix.
            block.insert(block.end(), produced.begin() + static_cast<std::ptrdiff_t>(tool.skip),
                         produced.end());
            if (block.size() >= input.size())
            {
                continue; // would count as stored
            }
            Bytes out(input.size());
            // Goes in as the room available and comes back as the number of bytes produced, which
            // is checked below.
            std::uint32_t size = static_cast<std::uint32_t>(out.size());
            ASSERT_TRUE(System_KComp::Decompress(out.data(), &size, block.data(),
                                                 static_cast<std::uint32_t>(block.size())))
                << tool.command[0] << " " << input.size();
            EXPECT_EQ(size, input.size());
            EXPECT_EQ(out, input) << tool.command[0];
        }
    }
}

TEST_F(ExternalCodec, DclStreamsDecodeTheSameInDynamite)
{
    // The outside decoder takes raw literals only, and file names instead of pipes.
    const Bytes example = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
    std::vector<Bytes> streams = {example};
    // These are the format's three dictionary sizes, 1024, 2048 and 4096 bytes. The 10000-byte
    // input exceeds even the largest, so the window has to slide.
    for (const int dictionary : {4, 5, 6})
    {
        streams.push_back(Velmoran::Testing::DclTestEncoder::Encode(
            Velmoran::Testing::MixedBlock(10000, 40 + dictionary), 0, dictionary));
    }
    // One repeated byte gives long matches that overlap their own output.
    streams.push_back(Velmoran::Testing::DclTestEncoder::Encode(Bytes(9000, 'r'), 0, 6));
    streams.push_back(Velmoran::Testing::DclTestEncoder::Encode(Velmoran::Testing::NoiseBlock(300, 49), 0, 4, false));
    for (const Bytes& stream : streams)
    {
        const std::string input = m_dir / "stream.dcl";
        const std::string output = m_dir / "stream.out";
        Velmoran::Testing::WriteBytes(input, stream);
        // The tool opens its files by name, so its standard input and output go to /dev/null.
        ASSERT_EQ(Velmoran::Testing::RunTool({"dynamite", input, output}, "/dev/null", "/dev/null", 20), 0);
        const Bytes theirs = Velmoran::Testing::ReadBytes(output);
        // Without this, a tool that wrote nothing could agree with an empty result of ours.
        ASSERT_FALSE(theirs.empty());

        // Room for more than dynamite produced, so a longer result of ours would show.
        Bytes ours(theirs.size() + 64);
        std::uint32_t size = static_cast<std::uint32_t>(ours.size());
        ASSERT_TRUE(System_KComp::DecompressPkware(ours.data(), &size, stream.data(),
                                                   static_cast<std::uint32_t>(stream.size())));
        // Cut to the reported size, so the comparison covers length as well as content.
        ours.resize(size);
        EXPECT_EQ(ours, theirs) << stream.size();
    }
}

} // namespace
