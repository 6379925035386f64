// What drqtool touches: only the paths its command line names, relative ones taken from the
// working folder, and never a file reached through a link planted at its temporary name.
#include "SigningKey.h"
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using Velmoran::Testing::Bytes;
using Velmoran::Testing::ReadBytes;
using Velmoran::Testing::TempDir;

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::WriteTextFile;

const std::string k_drqtool = std::string(VELMORAN_BINARY_DIR) + "/tools/drqtool/drqtool";

class DrqtoolPathsTest : public ::testing::Test
{
protected:
    // A copy of the tool in kit/bin, an archive named game.drq both beside it and in the folder
    // above (where the library looks by default), and an empty working folder.
    void SetUp() override
    {
        MakeFolders(m_dir / "kit/bin");
        MakeFolders(m_dir / "work");
        fs::copy_file(k_drqtool, m_dir / "kit/bin/drqtool");
        WriteTextFile(m_dir / "kit.txt", "the kit's file");
        WriteTextFile(m_dir / "work.txt", "the working folder's file");
        WriteTextFile(m_dir / "added.txt", "added");
        for (const char* folder : {"kit", "kit/bin"})
        {
            const std::string archive = m_dir / (std::string(folder) + "/game.drq");
            ASSERT_EQ(Tool(m_dir.Path(), {"create", archive, "kit.txt=" + (m_dir / "kit.txt")}), 0);
            m_kitBytes.push_back(ReadBytes(archive));
        }
    }

    // The copied tool run in folder; standard output and error are kept.
    int Tool(const std::string& folder, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv = {"env", "-C", folder, m_dir / "kit/bin/drqtool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunProgram(argv, {.output = m_dir / "out.txt", .error = m_dir / "err.txt", .seconds = 60})
            .status;
    }
    void ExpectKitUnchanged()
    {
        EXPECT_EQ(ReadBytes(m_dir / "kit/game.drq"), m_kitBytes[0]) << "the archive above the tool changed";
        EXPECT_EQ(ReadBytes(m_dir / "kit/bin/game.drq"), m_kitBytes[1])
            << "the archive beside the tool changed";
    }

    TempDir m_dir;
    std::vector<Bytes> m_kitBytes;
};

TEST_F(DrqtoolPathsTest, RelativeArchiveNamesMeanTheWorkingFolderOnly)
{
    const Velmoran::Testing::SigningKey key(m_dir, 2048);
    struct Case
    {
        const char* m_what;
        std::vector<std::string> m_arguments;
        const char* m_listed; // what `list` of the working folder's archive shows afterwards
    };
    const std::string added = "added.txt=" + (m_dir / "added.txt");
    const Case cases[] = {
        {"list", {"list", "game.drq"}, "work.txt"},
        {"add", {"add", "game.drq", added}, "added.txt"},
        {"remove", {"remove", "game.drq", "work.txt"}, nullptr},
        {"sign", {"sign", "game.drq", "--private-key", key.PrivatePath()}, "work.txt"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_what);
        // Missing from the working folder: refused, naming the path as given, nothing created.
        fs::remove(m_dir / "work/game.drq");
        EXPECT_EQ(Tool(m_dir / "work", c.m_arguments), 1);
        const std::string errors = ReadTextFile(m_dir / "err.txt");
        EXPECT_EQ(errors.rfind("drqtool: game.drq: ", 0), 0u) << errors;
        EXPECT_EQ(errors.find(m_dir / "kit"), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(m_dir / "work/game.drq"));
        ExpectKitUnchanged();

        // Present: that archive, and only that one, is read or changed.
        ASSERT_EQ(Tool(m_dir.Path(), {"create", m_dir / "work/game.drq", "work.txt=" + (m_dir / "work.txt")}),
                  0);
        const Bytes before = ReadBytes(m_dir / "work/game.drq");
        EXPECT_EQ(Tool(m_dir / "work", c.m_arguments), 0) << ReadTextFile(m_dir / "err.txt");
        const std::string output = ReadTextFile(m_dir / "out.txt");
        ExpectKitUnchanged();
        EXPECT_EQ(ReadBytes(m_dir / "work/game.drq") == before, c.m_arguments[0] == "list");
        ASSERT_EQ(Tool(m_dir / "work", {"list", "game.drq"}), 0);
        const std::string listed = ReadTextFile(m_dir / "out.txt");
        EXPECT_EQ(listed.find("kit.txt"), std::string::npos) << listed;
        if (c.m_listed)
        {
            EXPECT_NE(listed.find(c.m_listed), std::string::npos) << listed;
        }
        else
        {
            EXPECT_EQ(listed.find("work.txt"), std::string::npos) << listed;
        }
    }
}

// `create` builds under ARCHIVE.partial-PID: a link planted there (the PID is the one the tool
// gets, as exec keeps it) is never written through, and the archive is not made a link.
TEST_F(DrqtoolPathsTest, ALinkAtTheTemporaryNameIsNotFollowed)
{
    const std::string target = m_dir / "victim.txt";
    WriteTextFile(target, "the victim's bytes");
    const std::string archive = m_dir / "work/new.drq";
    const std::string script = "ln -s \"$1\" \"$2.partial-$$\" && exec \"$3\" create \"$2\" \"work.txt=$4\"";
    const int status =
        RunProgram({"sh", "-c", script, "sh", target, archive, m_dir / "kit/bin/drqtool", m_dir / "work.txt"},
                   {.error = m_dir / "err.txt", .seconds = 60})
            .status;
    EXPECT_EQ(status, 1);
    EXPECT_NE(ReadTextFile(m_dir / "err.txt").find("is in the way"), std::string::npos)
        << ReadTextFile(m_dir / "err.txt");
    EXPECT_EQ(ReadTextFile(target), "the victim's bytes");
    struct stat info;
    EXPECT_NE(lstat(archive.c_str(), &info), 0) << "no archive, and no link in its place";
}

} // namespace
