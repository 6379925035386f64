// The Python fixture kit hashes, keys and enciphers exactly as the library does; otherwise
// every archive it builds would test the kit instead of the reader.
#include "archive/CompressionInternal.h"
#include "archive/NameHashInternal.h"

#include "CodecTestData.h"

#include "ToolRunner.h"
#include "tests/support/HexText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace Velmoran::Darqa;
using Velmoran::Testing::FromHex;

namespace
{

// A cell that is empty or not hexadecimal makes std::stoul throw, so a malformed line ends the
// test instead of being compared as zero.
std::uint32_t Hex32(const std::string& text)
{
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
}

// The script writes one test vector per line, tab-separated: a kind, then up to five cells. Each
// line is recomputed with the library's own function and compared with the cell that holds the
// script's answer. A mismatch prints the whole line and the loop goes on, so one run shows every
// vector that differs.
TEST(FixtureKit, HashesKeysAndCipherMatchTheLibrary)
{
    Velmoran::Testing::TempDir dir;
    const std::string vectors = dir / "vectors.txt";
    ASSERT_EQ(0, Velmoran::Testing::RunTool(
                     {"python3", VELMORAN_TEST_DIR "/fixtures/drqfixture.py", "vectors", vectors}));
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
        // Pads short lines with empty cells so that the fixed indexes below stay in range; a hash
        // line uses three cells, a key line all five.
        cells.resize(5);
        // Names travel as hexadecimal bytes, so no character of a name can be mistaken for a tab
        // or a line end. On a cipher line this cell is the key, and the decoded text goes unused.
        const Velmoran::Testing::Bytes name = FromHex(cells[0]);
        const std::string text(name.begin(), name.end());
        if (kind == "hash")
        {
            // The hash type in the second cell is decimal, unlike the hexadecimal values around
            // it.
            EXPECT_EQ(HashArchiveName(text.c_str(), std::stoul(cells[1])), Hex32(cells[2])) << line;
            ++hashes;
        }
        else if (kind == "key")
        {
            // The kit takes offsets relative to the header; put the header somewhere else.
            const std::uint64_t header = 0x1000;
            // The file position is passed as header plus offset, with the header itself as last
            // argument: an offset cell of 200 becomes 0x1200 against 0x1000. The results agree
            // only if the library takes the header off again.
            EXPECT_EQ(
                GetFileKey(text.c_str(), Hex32(cells[1]), header + Hex32(cells[2]), Hex32(cells[3]), header),
                Hex32(cells[4]))
                << line;
            ++keys;
        }
        else if (kind == "cipher")
        {
            const std::uint32_t key = Hex32(cells[0]);
            Velmoran::Testing::Bytes run = FromHex(cells[1]);
            const Velmoran::Testing::Bytes enciphered = FromHex(cells[2]);
            // Both calls work in place, so the buffer holds the enciphered bytes after this one
            // and must hold the plain ones again after the next. The plain cell is decoded afresh
            // for that last comparison because the first copy was overwritten.
            EncipherWords(run.data(), run.size(), key);
            EXPECT_EQ(run, enciphered) << line;
            DecipherWords(run.data(), run.size(), key);
            EXPECT_EQ(run, FromHex(cells[1])) << line;
            ++ciphers;
        }
    }
    // A line of an unknown kind is passed over silently, and an empty file would run no
    // comparison, so the totals are checked too. They must change together with the vectors the
    // script writes.
    EXPECT_EQ(hashes, 24);
    EXPECT_EQ(keys, 2);
    EXPECT_EQ(ciphers, 3);
}

TEST(FixtureKit, CheckerExpandsWhatTheLibraryCompresses)
{
    // The library writes LZMA streams without an end marker; the checker must still read them.
    Velmoran::Testing::TempDir dir;
    // Text and a run of zeros, so that every method, the sparse coding too, shrinks it.
    Velmoran::Testing::Bytes input = Velmoran::Testing::TextBlock(6000, 5);
    input.resize(10000, 0);
    for (const std::uint8_t mask : {k_compressZlib, k_compressBzip2, k_compressLzma, k_compressSparse,
                                    k_compressSparseZlib, k_compressSparseBzip2})
    {
        Velmoran::Testing::Bytes block(input.size());
        // Goes in as the room in the block and comes back as the number of bytes used.
        std::uint32_t size = static_cast<std::uint32_t>(block.size());
        std::uint32_t wanted = 0;
        const CompressionPair pair{mask, 0};
        ASSERT_TRUE(System_KComp::Compress(block.data(), &size, &wanted, input.data(),
                                           static_cast<std::uint32_t>(input.size()), 1, &pair));
        // A shorter block whose first byte is the mask shows that the method under test really
        // ran, before the script is asked to undo it.
        ASSERT_LT(size, input.size()) << int(mask);
        ASSERT_EQ(block[0], mask);
        // Cuts off the unused room, so that the file given to the script ends where the compressed
        // data ends.
        block.resize(size);
        Velmoran::Testing::WriteBytes(dir / "block", block);
        ASSERT_EQ(0, Velmoran::Testing::RunTool({"python3", VELMORAN_TEST_DIR "/fixtures/drqcheck.py", "--expand",
                                            dir / "block", std::to_string(input.size()), dir / "plain"}))
            << int(mask);
        // Compared inside EXPECT_TRUE, so a failure names the mask without printing two buffers of
        // 10000 bytes.
        EXPECT_TRUE(Velmoran::Testing::ReadBytes(dir / "plain") == input) << int(mask);
    }
}

TEST(FixtureKit, CheckerPassesSoundArchivesAndNamesWhatIsDamaged)
{
    // The checker later judges what the writer produces; it must not pass everything.
    Velmoran::Testing::TempDir dir;
    ASSERT_EQ(0,
              Velmoran::Testing::RunTool({"python3", VELMORAN_TEST_DIR "/fixtures/fixture_set.py", dir.Path()}));
    // One run of the checker: the archive, the exit status and a piece of text the report must
    // contain. The last two members are set together or left null, and null means that no content
    // is compared.
    struct Case
    {
        const char* file;
        int status;
        const char* finding;        // a text of the report
        const char* name = nullptr; // with `expect`: the archive must hold this file's bytes
        const char* expect = nullptr;
    };
    // Sound archives come first, then damaged ones, each with the message for its own fault. The
    // last three compare content: the same archive and name pass against expect/1 and fail against
    // expect/2, so the bytes are really compared.
    const Case cases[] = {
        {"header_at_0.drq", 0, "ok"},
        {"user_data.drq", 0, "ok"},
        {"version_0.drq", 0, "ok"},
        {"version_5.drq", 0, "ok"},
        {"enciphered.drq", 0, "ok"},
        {"checksums.drq", 0, "ok"},
        {"compressed_tables.drq", 0, "ok"},
        {"concurrent.drq", 0, "ok"},
        {"checksum_mismatch.drq", 1, "sector 1 checksum mismatch"},
        {"fault_block_index.drq", 1, "names block 7 of 2"},
        {"fault_sector_overlong.drq", 1, "stored longer than its plain length"},
        {"fault_short_hash_table.drq", 1, "hash table: block expands to 240 bytes, 256 expected"},
        {"fault_raw_block_table_outside.drq", 1, "block table runs past the file"},
        {"only_44_bytes.drq", 1, "no valid archive header"},
        // The manifest lists readme.txt first and empty.txt second.
        {"header_at_0.drq", 0, "ok", "readme.txt", "expect/1"},
        {"header_at_0.drq", 1, "readme.txt: content differs", "readme.txt", "expect/2"},
        {"header_at_0.drq", 1, "absent.txt: not in the archive", "absent.txt", "expect/1"},
    };
    for (const Case& c : cases)
    {
        const std::string report = dir / "report.txt";
        std::vector<std::string> command = {"python3", VELMORAN_TEST_DIR "/fixtures/drqcheck.py",
                                            dir / c.file};
        if (c.name != nullptr)
        {
            // Gives the script an argument such as readme.txt=<dir>/expect/1.
            command.push_back(std::string(c.name) + "=" + (dir / c.expect));
        }
        // Status and text are both checked, since a checker that stopped for some other reason
        // could also return 1.
        EXPECT_EQ(c.status, Velmoran::Testing::RunTool(command, "/dev/null", report)) << c.file;
        const std::string said = Velmoran::Testing::ReadTextFile(report);
        EXPECT_NE(said.find(c.finding), std::string::npos) << c.file << ": " << said;
    }
}

} // namespace
