// drqtool's writing commands, end to end: archives made by `drqtool create`, `add`, `remove`
// and `delete-marker` are read back by `drqtool cat` and compared with `cmp`.
#include "archive/KFile.h"
#include "core/Digest.h"

#include "ArchiveFixtures.h"
#include "ToolRunner.h"
#include "tests/support/Sanitized.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

using Velmoran::Testing::Bytes;
using Velmoran::Testing::ReadBytes;
using Velmoran::Testing::RunTool;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteBytes;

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
        case 0:
            bytes[i] = std::uint8_t(text[i % 45]);
            break;
        case 1:
            bytes[i] = 0;
            break;
        case 2:
            bytes[i] = std::uint8_t(random());
            break;
        default:
            bytes[i] = std::uint8_t(i * 7 / 3);
            break;
        }
    }
    return bytes;
}

// prefix + number, built by appending (g++ 12 warns falsely on operator+ with a literal).
std::string Numbered(const char* prefix, size_t number)
{
    std::string text = prefix;
    text += std::to_string(number);
    return text;
}

int Cmp(const std::string& a, const std::string& b)
{
    return RunTool({"cmp", "-s", a, b});
}

// The byte-level check of a written archive from the format's tables, apart from our reader.
int Check(const std::string& archive)
{
    return RunTool({"python3", VELMORAN_TEST_DIR "/fixtures/drqcheck.py", archive});
}

TEST(DrqtoolWriteTest, CreateThenCatGivesEveryFileBackWithEveryMethod)
{
    constexpr size_t k_block = 4096;
    const size_t sizes[] = {0, 1, k_block - 1, k_block, k_block + 1, 8 * k_block, 33 * k_block + 1};
    const char* methods[] = {"none", "zlib", "bzip2", "lzma", "sparse", "sparse-zlib", "sparse-bzip2"};
    TempDir dir;
    std::vector<std::string> sources;
    for (size_t size : sizes)
    {
        sources.push_back(dir / Numbered("in-", size));
        WriteBytes(sources.back(), MixedContent(size, std::uint32_t(size)));
    }
    for (const char* method : methods)
    {
        for (bool singleUnit : {false, true})
        {
            SCOPED_TRACE(std::string(method) + (singleUnit ? " single unit" : " sectors"));
            const std::string archive = dir / (std::string(method) + (singleUnit ? "-single.drq" : ".drq"));
            std::vector<std::string> command = {k_drqtool, "create",   archive, "--sector-shift",
                                                "3",       "--method", method};
            if (singleUnit)
            {
                command.push_back("--single-unit");
            }
            for (size_t i = 0; i < sources.size(); ++i)
            {
                command.push_back(Numbered("Data\\file", sizes[i]) + ".bin=" + sources[i]);
            }
            ASSERT_EQ(RunTool(command), 0);
            EXPECT_EQ(Check(archive), 0);
            for (size_t i = 0; i < sources.size(); ++i)
            {
                const std::string out = dir / "out";
                ASSERT_EQ(RunTool({k_drqtool, "cat", archive, Numbered("data/FILE", sizes[i]) + ".bin"},
                                  "/dev/null", out),
                          0)
                    << sizes[i] << " bytes";
                EXPECT_EQ(Cmp(out, sources[i]), 0) << sizes[i] << " bytes";
            }
        }
    }
}

// The hex MD5 of a file's bytes.
std::string DigestOf(const std::string& path)
{
    Bytes bytes = ReadBytes(path);
    std::uint8_t digest[16];
    Velmoran::MD5Digest(digest, bytes.data(), bytes.size());
    std::string hex;
    for (std::uint8_t byte : digest)
    {
        const char* digits = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// The inputs of the byte-for-byte check and the digests of the one-file-at-a-time writer's
// archives of them: the five creates in the order of the cases below, then the create and add.
struct WriterInputs
{
    std::vector<size_t> sizes; // then randomFiles more, of random sizes below 300,000
    int randomFiles;
    size_t createdFirst; // files in the create before the add
    const char* digests[6];
};

// Sizes around a sector, a run of small files, files of several overlapped pieces and one above
// the 4 MiB that is compressed ahead. Under ThreadSanitizer each tool run is many times slower,
// so it takes a smaller set of the same kinds (the whole set's lzma run alone came near the
// tool's bound on a loaded machine).
const WriterInputs& InputsForThisBuild()
{
#if defined(__SANITIZE_THREAD__)
    static const WriterInputs s_inputs = {
        {0, 1, 4095, 4096, 4097, 100000, 1 << 20, (1 << 20) + 1, (4 << 20) + 3},
        16,
        12,
        {"5dbb2c8af01eb656a4a4d10f1a2909f0", "962dbdc467e20cb67d8a66a5f90dbb3f", "1030ad6f3abfae2a57ecb1e88553f379",
         "7b21ab8439e8f8c5ea1c16772391db6d", "f3fa88c1d9f1f2d2f14f37e58f318b81", "5e2eed5248acbcc353e32077da950f2b"}};
#else
    static const WriterInputs s_inputs = {
        {0, 1, 4095, 4096, 4097, 100000, 1 << 20, (1 << 20) + 1, 3 * (1 << 20) + 7, 9 * (1 << 20) + 3},
        40,
        25,
        {"85404acf0b90bcae1f3340ad3c7f8807", "3e1d77c5b3f0a4ff6927f283de1b3e25", "1bece139eb0115c29d5c6614470c8beb",
         "cd30126155893c7a89ece7e099c939ec", "66276c0ae8f22c03c9b953dc32fef913", "166fc38c1d15779ac829c5c4682456b6"}};
#endif
    return s_inputs;
}

// The writer compresses the files after the current one while it writes that one; the archive
// must still be the one the writer made taking one file at a time. The digests were taken from
// that writer's archives of the same inputs.
TEST(DrqtoolWriteTest, ArchivesAreByteForByteWhatTheOneFileAtATimeWriterMade)
{
    TempDir dir;
    const WriterInputs& inputs = InputsForThisBuild();
    std::vector<size_t> sizes = inputs.sizes;
    std::mt19937 random(11);
    for (int i = 0; i < inputs.randomFiles; ++i)
    {
        sizes.push_back(random() % 300000);
    }
    std::vector<std::string> pairs;
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        const std::string source = dir / Numbered("in-", i);
        WriteBytes(source, MixedContent(sizes[i], std::uint32_t(i + 1)));
        pairs.push_back(Numbered("Data\\file", i) + ".bin=" + source);
    }
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"zlib by default", {}},
        {"best, 8 KiB sectors", {"--method", "best", "--sector-shift", "4"}},
        {"lzma, single units", {"--method", "lzma", "--single-unit"}},
        {"none", {"--method", "none"}},
        {"bzip2, version 0", {"--method", "bzip2", "--format-version", "0"}},
    };
    for (size_t row = 0; row < std::size(cases); ++row)
    {
        const Case& test = cases[row];
        SCOPED_TRACE(test.name);
        const std::string archive = dir / "out.drq";
        std::vector<std::string> command = {k_drqtool, "create", archive};
        command.insert(command.end(), test.options.begin(), test.options.end());
        command.insert(command.end(), pairs.begin(), pairs.end());
        ASSERT_EQ(RunTool(command), 0);
        EXPECT_EQ(DigestOf(archive), inputs.digests[row]);
        EXPECT_EQ(Check(archive), 0);
        std::remove(archive.c_str());
    }
    // add: new names after the first part, and a replaced one.
    const std::string archive = dir / "added.drq";
    std::vector<std::string> first = {k_drqtool, "create", archive};
    first.insert(first.end(), pairs.begin(), pairs.begin() + std::ptrdiff_t(inputs.createdFirst));
    ASSERT_EQ(RunTool(first), 0);
    std::vector<std::string> second = {k_drqtool, "add", archive};
    second.insert(second.end(), pairs.begin() + std::ptrdiff_t(inputs.createdFirst), pairs.end());
    second.push_back("Data\\file3.bin=" + dir / Numbered("in-", 7));
    ASSERT_EQ(RunTool(second), 0);
    EXPECT_EQ(DigestOf(archive), inputs.digests[5]);
    EXPECT_EQ(Check(archive), 0);
}

// The largest sector shift gives sectors of 2 GiB; a file of two bytes still needs buffers of two
// bytes, so creating, adding to and reading such an archive fits an address space of 256 MiB.
TEST(DrqtoolWriteTest, TheLargestSectorsCostASmallFileLittleMemory)
{
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "address space limits do not apply under a sanitizer";
#else
    TempDir dir;
    WriteBytes(dir / "one", {'h', 'i'});
    WriteBytes(dir / "two", {'!', '\n'});
    const std::string archive = dir / "large-sectors.drq";
    const auto capped = [](std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"prlimit", "--as=268435456", k_drqtool});
        return arguments;
    };
    ASSERT_EQ(RunTool(capped({"create", archive, "--sector-shift", "22", "one.txt=" + (dir / "one")})), 0);
    ASSERT_EQ(RunTool(capped({"add", archive, "two.txt=" + (dir / "two")})), 0);
    EXPECT_EQ(Check(archive), 0);
    EXPECT_LT(Velmoran::Testing::ReadBytes(archive).size(), 4096u);
    for (const char* name : {"one", "two"})
    {
        SCOPED_TRACE(name);
        const std::string out = dir / "out";
        ASSERT_EQ(RunTool(capped({"cat", archive, std::string(name) + ".txt"}), "/dev/null", out), 0);
        EXPECT_EQ(Cmp(out, dir / name), 0);
    }
#endif
}

TEST(DrqtoolWriteTest, AddRemoveAndDeleteMarkersKeepTheArchiveValid)
{
    TempDir dir;
    const std::string archive = dir / "a.drq";
    std::vector<std::string> sources;
    for (int i = 0; i < 4; ++i)
    {
        sources.push_back(dir / Numbered("in", i));
        WriteBytes(sources.back(), MixedContent(5000 + 3000 * size_t(i), std::uint32_t(i)));
    }
    for (const char* version : {"0", "1"})
    {
        SCOPED_TRACE(std::string("format version ") + version);
        ASSERT_EQ(RunTool({k_drqtool, "create", archive, "--format-version", version, "--sector-shift", "1",
                           "--hash-size", "4", "a=" + sources[0], "b=" + sources[1], "c=" + sources[2]}),
                  0);
        EXPECT_EQ(Check(archive), 0);
        ASSERT_EQ(
            RunTool({k_drqtool, "add", archive, "--method", "bzip2", "b=" + sources[3], "d=" + sources[3]}),
            0);
        EXPECT_EQ(Check(archive), 0);
        ASSERT_EQ(RunTool({k_drqtool, "remove", archive, "A"}), 0);
        ASSERT_EQ(RunTool({k_drqtool, "delete-marker", archive, "hidden"}), 0);
        EXPECT_EQ(Check(archive), 0);
        EXPECT_NE(RunTool({k_drqtool, "remove", archive, "never-there"}), 0);
        EXPECT_EQ(RunTool({k_drqtool, "add", archive, "--sector-shift", "3", "e=" + sources[0]}), 2)
            << "an existing archive keeps its sector size";

        const std::pair<const char*, int> expected[] = {{"b", 3}, {"c", 2}, {"d", 3}};
        for (auto [name, source] : expected)
        {
            const std::string out = dir / "out";
            ASSERT_EQ(RunTool({k_drqtool, "cat", archive, name}, "/dev/null", out), 0) << name;
            EXPECT_EQ(Cmp(out, sources[size_t(source)]), 0) << name;
        }
        EXPECT_NE(RunTool({k_drqtool, "cat", archive, "a"}), 0);
        // The listfile names the marker too (so that rewrites keep it); only files are listed.
        const std::string listing = dir / "listing";
        ASSERT_EQ(RunTool({k_drqtool, "list", archive}, "/dev/null", listing), 0);
        EXPECT_EQ(Velmoran::Testing::ReadTextFile(listing), "b\t14000\nc\t11000\nd\t14000\n");
        ASSERT_EQ(RunTool({k_drqtool, "list", archive, "--all"}, "/dev/null", listing), 0);
        EXPECT_EQ(Velmoran::Testing::ReadTextFile(listing),
                  "b\t14000\nc\t11000\nd\t14000\nhidden\tdelete marker\n");
        KFileArchiveHandle opened = nullptr;
        ASSERT_TRUE(KFileOpenArchive(archive.c_str(), 0, 0, &opened));
        EXPECT_TRUE(KFileIsDeleteMarker(opened, "hidden"));
        KFileCloseArchiveQuietly(opened);
    }
    EXPECT_EQ(RunTool({k_drqtool, "create", archive, "--method", "deflate64", "a=" + sources[0]}), 2);
    EXPECT_EQ(RunTool({k_drqtool, "create", archive, "no-equals-sign"}), 2);
}

bool LoadsAs(KFileArchiveHandle archive, const std::string& name, const Bytes& expected)
{
    Bytes contents;
    return Velmoran::Testing::LoadArchivedFile(archive, name, &contents) && contents == expected;
}

TEST(DrqtoolWriteTest, AWriterKilledDuringARewriteNeverLeavesWrongContents)
{
    TempDir dir;
    // Many names make the listfile, the attributes file and the tables long to write, so many
    // of the kills land inside the rewrite.
    constexpr int k_files = 3000;
    std::vector<std::string> create = {k_drqtool, "create", dir / "base.drq", "--method", "zlib"};
    std::vector<Bytes> contents;
    for (int i = 0; i < k_files; ++i)
    {
        contents.push_back(MixedContent(64 + i % 200, std::uint32_t(i)));
        std::string source = dir / Numbered("f", i);
        WriteBytes(source, contents.back());
        create.push_back(Numbered("dir\\f", i) + "=" + source);
    }
    ASSERT_EQ(RunTool(create), 0);
    const Bytes replaced = MixedContent(300000, 77);
    const Bytes added = MixedContent(200000, 78);
    WriteBytes(dir / "replaced", replaced);
    WriteBytes(dir / "added", added);
    const std::string work = dir / "work.drq";
    auto add = [&]
    {
        return std::vector<std::string>{k_drqtool, "add", work, "dir\\f0=" + (dir / "replaced"),
                                        "new.bin=" + (dir / "added")};
    };

    ASSERT_EQ(RunTool({"cp", dir / "base.drq", work}), 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunTool(add()), 0);
    const auto full = std::chrono::steady_clock::now() - start;

    std::mt19937 random(20261219);
    int unreadable = 0;
    int readable = 0;
    for (int round = 0; round < 30; ++round)
    {
        SCOPED_TRACE(round);
        ASSERT_EQ(RunTool({"cp", dir / "base.drq", work}), 0);
        pid_t pid = Velmoran::Testing::StartProgram(add(), {.error = "/dev/null"});
        ASSERT_GT(pid, 0);
        auto delay = std::chrono::duration_cast<std::chrono::microseconds>(full) * (random() % 1000) / 1000;
        std::this_thread::sleep_for(delay);
        kill(pid, SIGKILL);
        Velmoran::Testing::WaitForProgram(pid);

        KFileArchiveHandle archive = nullptr;
        if (!KFileOpenArchive(work.c_str(), 0, 0, &archive))
        {
            EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE);
            ++unreadable;
            continue;
        }
        ++readable;
        EXPECT_EQ(Check(work), 0);
        // Readable means one of the two whole states: before the change or after it.
        bool after = LoadsAs(archive, "new.bin", added);
        EXPECT_TRUE(LoadsAs(archive, "dir\\f0", after ? replaced : contents[0]));
        EXPECT_EQ(after, KFileHasFile(archive, "new.bin", 0, nullptr) != 0);
        for (int i = 1; i < k_files; i += 97)
        {
            EXPECT_TRUE(LoadsAs(archive, Numbered("dir\\f", i), contents[i])) << i;
        }
        KFileCloseArchiveQuietly(archive);
    }
    std::printf("%d kills left an unreadable archive, %d a readable one\n", unreadable, readable);
}

} // namespace
