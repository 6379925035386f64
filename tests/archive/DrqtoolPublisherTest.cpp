// drqtool as a publisher meets it: the asked hash size is the one written, a create that fails
// leaves nothing behind, failures are told in words, and list and verify say what they find.
// Archives are checked byte by byte by the format model (drqcheck.py), not by the library.
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::TempDir;

const std::string k_drqtool = std::string(VELMORAN_BINARY_DIR) + "/tools/drqtool/drqtool";
const std::string k_drqcheck = VELMORAN_TEST_DIR "/fixtures/drqcheck.py";

struct ToolRun
{
    int status;
    std::string output;
    std::string error;
};

ToolRun Drqtool(const TempDir& dir, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), k_drqtool);
    const std::string errors = dir / "stderr.txt";
    Velmoran::Testing::ProgramResult result = RunProgram(arguments, {.error = errors, .seconds = 60});
    return {result.status, result.output, ReadTextFile(errors)};
}

// The hash-table size field of the header at the start of the file.
uint32_t StoredHashCount(const std::string& archive)
{
    const Velmoran::Testing::Bytes bytes = Velmoran::Testing::ReadBytes(archive);
    if (bytes.size() < 28)
        return 0;
    return uint32_t(bytes[24]) | uint32_t(bytes[25]) << 8 | uint32_t(bytes[26]) << 16 | uint32_t(bytes[27]) << 24;
}

std::vector<std::string> FolderEntries(const TempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        if (entry.path().filename() != "stderr.txt")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DrqtoolPublisherTest, TheAskedHashSizeIsTheOneWritten)
{
    TempDir dir;
    WriteTextFile(dir / "a.txt", "first file\n");
    WriteTextFile(dir / "b.txt", "second file\n");
    const std::string files[] = {"a.txt=" + dir / "a.txt", "Data\\b.txt=" + dir / "b.txt"};
    struct Case
    {
        std::vector<std::string> create;
        std::vector<std::string> add; // empty: no add
        uint32_t slots;
    };
    const Case cases[] = {
        {{"--hash-size", "1024"}, {}, 1024},
        {{"--hash-size", "65536"}, {}, 65536},
        {{}, {}, 4}, // the library's own choice for two files and the two special ones
        {{}, {"--hash-size", "256"}, 256},
        {{}, {"--hash-size", "4"}, 8}, // too small for the four files written: grown to fit
    };
    int index = 0;
    for (const Case& c : cases)
    {
        const std::string archive = dir / ("h" + std::to_string(index++) + ".drq");
        SCOPED_TRACE(archive);
        std::vector<std::string> create = {"create", archive};
        create.insert(create.end(), c.create.begin(), c.create.end());
        create.push_back(files[0]);
        ASSERT_EQ(Drqtool(dir, create).status, 0);
        if (!c.add.empty())
        {
            std::vector<std::string> add = {"add", archive};
            add.insert(add.end(), c.add.begin(), c.add.end());
            add.push_back(files[1]);
            ASSERT_EQ(Drqtool(dir, add).status, 0);
        }
        EXPECT_EQ(StoredHashCount(archive), c.slots);
        std::vector<std::string> check = {"python3", k_drqcheck, archive, files[0]};
        if (!c.add.empty())
            check.push_back(files[1]);
        EXPECT_EQ(RunProgram(check).status, 0) << RunProgram(check).output;
    }
    // A size that is no power of two is a usage error, and the archive stays as it was.
    const std::string kept = dir / "h3.drq";
    ToolRun refused = Drqtool(dir, {"add", kept, "--hash-size", "1000", "c.txt=" + dir / "a.txt"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(StoredHashCount(kept), 256u);
}

TEST(DrqtoolPublisherTest, AFailedCreateLeavesNothingBehindAndSaysWhy)
{
    TempDir dir;
    WriteTextFile(dir / "a.txt", "first\n");
    WriteTextFile(dir / "b.txt", "second\n");
    WriteTextFile(dir / "kept.drq", "what was there before");
    struct Case
    {
        std::string target;
        std::vector<std::string> files;
        std::string reason;
    };
    const Case cases[] = {
        {"new.drq", {"a.txt=" + dir / "a.txt", "b.txt=" + dir / "missing.txt"}, "cannot open " + dir / "missing.txt"},
        {"new.drq", {"a.txt=" + dir / "a.txt", "b.txt=" + dir.Path()}, "cannot open " + dir.Path()},
        {"kept.drq", {"a.txt=" + dir / "a.txt", "A.TXT=" + dir / "b.txt"}, "already holds a file of that name"},
    };
    const std::vector<std::string> before = FolderEntries(dir);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> create = {"create", dir / c.target};
        create.insert(create.end(), c.files.begin(), c.files.end());
        ToolRun run = Drqtool(dir, create);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.error.find(c.reason), std::string::npos) << run.error;
        EXPECT_EQ(run.error.find("archive error ("), std::string::npos) << run.error;
        EXPECT_EQ(FolderEntries(dir), before);
        EXPECT_EQ(ReadTextFile(dir / "kept.drq"), "what was there before");
    }
    // A create that works replaces the old file.
    ASSERT_EQ(Drqtool(dir, {"create", dir / "kept.drq", "a.txt=" + dir / "a.txt"}).status, 0);
    EXPECT_EQ(Drqtool(dir, {"cat", dir / "kept.drq", "a.txt"}).output, "first\n");
    EXPECT_EQ(FolderEntries(dir), before);
}

TEST(DrqtoolPublisherTest, VerifyOfAFileThatIsNoArchiveSaysSo)
{
    TempDir dir;
    WriteTextFile(dir / "plain.txt", std::string(4096, 'x'));
    ToolRun run = Drqtool(dir, {"verify", dir / "plain.txt"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "") << "no result line: nothing was checked";
    EXPECT_NE(run.error.find("not an archive"), std::string::npos) << run.error;

    WriteTextFile(dir / "a.txt", "signed nowhere\n");
    ASSERT_EQ(Drqtool(dir, {"create", dir / "a.drq", "a.txt=" + dir / "a.txt"}).status, 0);
    run = Drqtool(dir, {"verify", dir / "a.drq"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "0\n") << "an archive without a signature block";
}

TEST(DrqtoolPublisherTest, ListSkipsOverlongLinesAndListsOtherLocales)
{
    TempDir dir;
    const std::string archive = dir / "odd.drq";
    // The listfile names a line far too long to be a name between two real names, and one name
    // is stored only for another locale.
    const std::string script = "import sys\n"
                               "sys.path.insert(0, sys.argv[1])\n"
                               "from drqfixture import Archive, File\n"
                               "listfile = b'a.txt\\r\\n' + b'x' * 5000 + b'\\r\\nb.txt\\r\\nlocal.txt\\r\\n'\n"
                               "files = [File('a.txt', b'aaa'), File('b.txt', b'bbbb'),\n"
                               "         File('local.txt', b'local', locale=0x40C),\n"
                               "         File('(listfile)', listfile, layout='single', method='zlib')]\n"
                               "open(sys.argv[2], 'wb').write(Archive(files, listfile=False).build())\n";
    WriteTextFile(dir / "make.py", script);
    ASSERT_EQ(RunProgram({"python3", dir / "make.py", VELMORAN_TEST_DIR "/fixtures", archive}).status, 0);

    ToolRun run = Drqtool(dir, {"list", archive});
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.output, "a.txt\t3\nb.txt\t4\nlocal.txt\t5\n");
    EXPECT_NE(run.error.find("warning: (listfile): skipped a line longer than 1023 characters"), std::string::npos)
        << run.error;
}

} // namespace
