// The Python fixture kit hashes, keys and enciphers exactly as the library does; otherwise
// every archive it builds would test the kit instead of the reader.
#include "archive/NameHash.h"

#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace Velmoran::Darqa;

namespace
{

VelmoranTest::Bytes FromHex(const std::string& hex)
{
    VelmoranTest::Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::uint32_t Hex32(const std::string& text)
{
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

TEST(FixtureKit, HashesKeysAndCipherMatchTheLibrary)
{
    VelmoranTest::TempDir dir;
    const std::string vectors = dir / "vectors.txt";
    ASSERT_EQ(0, VelmoranTest::RunTool({"python3", VELMORAN_TEST_DIR "/fixtures/drqfixture.py", "vectors", vectors}));
    std::istringstream lines(Velmoran::Testing::ReadTextFile(vectors));
    std::string line;
    int hashes = 0;
    int keys = 0;
    int ciphers = 0;
    while (std::getline(lines, line))
    {
        std::istringstream fields(line);
        std::string kind;
        std::getline(fields, kind, '\t');
        std::vector<std::string> cells;
        for (std::string cell; std::getline(fields, cell, '\t');)
        {
            cells.push_back(cell);
        }
        cells.resize(5);
        const VelmoranTest::Bytes name = FromHex(cells[0]);
        const std::string text(name.begin(), name.end());
        if (kind == "hash")
        {
            EXPECT_EQ(HashArchiveName(text.c_str(), std::stoul(cells[1])), Hex32(cells[2])) << line;
            ++hashes;
        }
        else if (kind == "key")
        {
            // The kit takes offsets relative to the header; put the header somewhere else.
            const std::uint64_t header = 0x1000;
            EXPECT_EQ(GetFileKey(text.c_str(), Hex32(cells[1]), header + Hex32(cells[2]), Hex32(cells[3]), header),
                      Hex32(cells[4]))
                << line;
            ++keys;
        }
        else if (kind == "cipher")
        {
            const std::uint32_t key = Hex32(cells[0]);
            VelmoranTest::Bytes run = FromHex(cells[1]);
            const VelmoranTest::Bytes enciphered = FromHex(cells[2]);
            EncipherWords(run.data(), run.size(), key);
            EXPECT_EQ(run, enciphered) << line;
            DecipherWords(run.data(), run.size(), key);
            EXPECT_EQ(run, FromHex(cells[1])) << line;
            ++ciphers;
        }
    }
    EXPECT_EQ(hashes, 24);
    EXPECT_EQ(keys, 2);
    EXPECT_EQ(ciphers, 3);
}

} // namespace
