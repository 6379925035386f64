// Our payloads against outside implementations of the same formats, both ways.
#include "archive/CompressionInternal.h"

#include "CodecTestData.h"
#include "DclTestEncoder.h"
#include "ToolRunner.h"

#include <gtest/gtest.h>

using namespace Velmoran::Darqa;
using VelmoranTest::Bytes;

namespace
{

class ExternalCodec : public ::testing::Test
{
protected:
    // Runs a decoder over `payload` fed on standard input and returns what it printed.
    Bytes Decode(std::vector<std::string> command, const Bytes& payload, int* status)
    {
        const std::string input = m_dir / "in";
        const std::string output = m_dir / "out";
        VelmoranTest::WriteBytes(input, payload);
        *status = VelmoranTest::RunTool(std::move(command), input, output);
        return VelmoranTest::ReadBytes(output);
    }

    Bytes Compress(const Bytes& input, std::uint8_t mask, std::uint8_t level = 0)
    {
        Bytes out(input.size());
        std::uint32_t size = static_cast<std::uint32_t>(out.size());
        std::uint32_t wanted = 0;
        const CompressionPair pair{mask, level};
        EXPECT_TRUE(System_KComp::Compress(out.data(), &size, &wanted, input.data(),
                                           static_cast<std::uint32_t>(input.size()), 1, &pair));
        out.resize(size);
        return out;
    }

    static std::vector<Bytes> Inputs()
    {
        return {VelmoranTest::MixedBlock(300, 31), VelmoranTest::MixedBlock(4096, 32),
                VelmoranTest::TextBlock(4096, 33), Bytes(4096, 0), VelmoranTest::MixedBlock(100000, 34)};
    }

    VelmoranTest::TempDir m_dir;
};

TEST_F(ExternalCodec, ZlibPayloadsInflateElsewhere)
{
    for (const Bytes& input : Inputs())
    {
        for (const std::uint8_t level : {0, 1, 2})
        {
            const Bytes block = Compress(input, k_compressZlib, level);
            ASSERT_EQ(block[0], k_compressZlib);
            const Bytes payload(block.begin() + 1, block.end());
            int status = -1;
            EXPECT_EQ(Decode({"zlib-flate", "-uncompress"}, payload, &status), input) << input.size();
            EXPECT_EQ(status, 0);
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
            const Bytes produced = Decode(tool.command, input, &status);
            ASSERT_EQ(status, 0) << tool.command[0];
            Bytes block = tool.prefix;
            block.insert(block.end(), produced.begin() + static_cast<std::ptrdiff_t>(tool.skip),
                         produced.end());
            if (block.size() >= input.size())
            {
                continue; // would count as stored
            }
            Bytes out(input.size());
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
    for (const int dictionary : {4, 5, 6})
    {
        streams.push_back(VelmoranTest::DclTestEncoder::Encode(
            VelmoranTest::MixedBlock(10000, 40 + dictionary), 0, dictionary));
    }
    streams.push_back(VelmoranTest::DclTestEncoder::Encode(Bytes(9000, 'r'), 0, 6));
    streams.push_back(VelmoranTest::DclTestEncoder::Encode(VelmoranTest::NoiseBlock(300, 49), 0, 4, false));
    for (const Bytes& stream : streams)
    {
        const std::string input = m_dir / "stream.dcl";
        const std::string output = m_dir / "stream.out";
        VelmoranTest::WriteBytes(input, stream);
        ASSERT_EQ(VelmoranTest::RunTool({"dynamite", input, output}, "/dev/null", "/dev/null", 20), 0);
        const Bytes theirs = VelmoranTest::ReadBytes(output);
        ASSERT_FALSE(theirs.empty());

        // Room for more than dynamite produced, so a longer result of ours would show.
        Bytes ours(theirs.size() + 64);
        std::uint32_t size = static_cast<std::uint32_t>(ours.size());
        ASSERT_TRUE(System_KComp::DecompressPkware(ours.data(), &size, stream.data(),
                                                   static_cast<std::uint32_t>(stream.size())));
        ours.resize(size);
        EXPECT_EQ(ours, theirs) << stream.size();
    }
}

} // namespace
