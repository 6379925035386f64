// drqtool's writing commands, end to end: archives made by `drqtool create`, `add`, `remove`
// and `delete-marker` are read back by `drqtool cat` and compared with `cmp`.
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using VelmoranTest::Bytes;
using VelmoranTest::RunTool;
using VelmoranTest::TempDir;
using VelmoranTest::WriteBytes;

namespace
{

const std::string k_drqtool = std::string(VELMORAN_BINARY_DIR) + "/tools/drqtool/drqtool";

// Text with runs of zeros and stretches of noise, so that every method has something to do
// and some sectors do not shrink at all.
Bytes MixedContent(size_t size, std::uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size);
    const char* text = "The quick brown fox jumps over the lazy dog. ";
    for (size_t i = 0; i < size; ++i)
    {
        switch ((i / 1500) % 4)
        {
        case 0: bytes[i] = std::uint8_t(text[i % 45]); break;
        case 1: bytes[i] = 0; break;
        case 2: bytes[i] = std::uint8_t(random()); break;
        default: bytes[i] = std::uint8_t(i * 7 / 3); break;
        }
    }
    return bytes;
}

int Cmp(const std::string& a, const std::string& b)
{
    return RunTool({"cmp", "-s", a, b});
}

TEST(DrqtoolWriteTest, CreateThenCatGivesEveryFileBackWithEveryMethod)
{
    constexpr size_t S = 4096;
    const size_t sizes[] = {0, 1, S - 1, S, S + 1, 8 * S, 33 * S + 1};
    const char* methods[] = {"none", "zlib", "bzip2", "lzma", "sparse", "sparse-zlib", "sparse-bzip2"};
    TempDir dir;
    std::vector<std::string> sources;
    for (size_t size : sizes)
    {
        sources.push_back(dir / ("in-" + std::to_string(size)));
        WriteBytes(sources.back(), MixedContent(size, std::uint32_t(size)));
    }
    for (const char* method : methods)
    {
        for (bool singleUnit : {false, true})
        {
            SCOPED_TRACE(std::string(method) + (singleUnit ? " single unit" : " sectors"));
            const std::string archive = dir / (std::string(method) + (singleUnit ? "-single.drq" : ".drq"));
            std::vector<std::string> command = {k_drqtool, "create", archive, "--sector-shift", "3", "--method", method};
            if (singleUnit)
            {
                command.push_back("--single-unit");
            }
            for (size_t i = 0; i < sources.size(); ++i)
            {
                command.push_back("Data\\file" + std::to_string(sizes[i]) + ".bin=" + sources[i]);
            }
            ASSERT_EQ(RunTool(command), 0);
            for (size_t i = 0; i < sources.size(); ++i)
            {
                const std::string out = dir / "out";
                ASSERT_EQ(RunTool({k_drqtool, "cat", archive, "data/FILE" + std::to_string(sizes[i]) + ".bin"},
                                  "/dev/null", out),
                          0)
                    << sizes[i] << " bytes";
                EXPECT_EQ(Cmp(out, sources[i]), 0) << sizes[i] << " bytes";
            }
        }
    }
}

} // namespace
