// The updater program as a user starts it: what stops it before anything is planned, with the
// exit status and the message it gives. The whole patch is scripts/demo.sh (CTest patcher_demo).
#include "platform/MainThreadQueue.h"
#include "platform/SingleInstance.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

class UpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MakeFolders(m_dir / "runtime");
        chmod((m_dir / "runtime").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (m_dir / "runtime").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        MakeFolders(m_dir / "game");
        VelmoranTest::MakeArchive(
            m_dir / "game/orh-patch.DRQ",
            {{"InstallCD\\Global\\Unpack\\Localization.xml", "<localization>\nOK OK\n</localization>"},
             {"InstallCD\\Global\\Unpack\\ProductData.xml", "<product_data>\nProductName Orrenhold\n</product_data>"}});
    }
    void TearDown() override
    {
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
    }

    // The updater started in the folder, its standard error kept.
    int Run(const std::string& folder, const std::vector<std::string>& options)
    {
        std::vector<std::string> argv = {"env", "-C", folder, VELMORAN_UPDATER};
        argv.insert(argv.end(), options.begin(), options.end());
        return RunProgram(argv, {.output = m_dir / "stdout.txt", .error = m_dir / "stderr.txt", .seconds = 120})
            .status;
    }
    std::string Errors() const { return ReadTextFile(m_dir / "stderr.txt"); }
    std::string Output() const { return ReadTextFile(m_dir / "stdout.txt"); }

    TempDir m_dir;
};

TEST_F(UpdaterTest, AnUnknownOptionIsNamedAndNothingStarts)
{
    EXPECT_EQ(Run(m_dir.Path(), {"--path=" + (m_dir / "game/orh-patch.DRQ"), "--nondestructiv=1"}), 3);
    EXPECT_NE(Errors().find("  ERROR: The option \"--nondestructiv=1\" cannot be used"), std::string::npos)
        << Errors();
    EXPECT_EQ(Errors().find("There is no patch file"), std::string::npos) << Errors();
}

TEST_F(UpdaterTest, RelativePathsAreReadFromTheStartingFolder)
{
    // No game beside the patch archive: planning fails after start-up has read the archive.
    EXPECT_EQ(Run(m_dir / "game", {"--path=orh-patch.DRQ", "--errors=messages.log"}), 3);
    ASSERT_TRUE(fs::exists(m_dir / "game/messages.log"));
    EXPECT_NE(ReadTextFile(m_dir / "game/messages.log").find("Orrenhold.app"), std::string::npos);
    EXPECT_EQ(Run(m_dir / "game", {"--path=missing.DRQ"}), 3);
    // Appended, not concatenated: this compiler sees a false overlap in the "+" form.
    std::string named = m_dir / "game/missing.DRQ";
    named += "\" does not exist";
    EXPECT_NE(Errors().find(named), std::string::npos) << Errors();
}

TEST_F(UpdaterTest, ASecondInstanceWakesTheFirstAndStops)
{
    Velmoran::Platform::MainThreadQueue& queue = Velmoran::Platform::MainThreadQueue::Get();
    queue.BindToCurrentThread();
    bool woken = false;
    Velmoran::Platform::SingleInstance first("(Velmoran Entertainment) Orrenhold Installer", [&] { woken = true; });
    ASSERT_FALSE(first.CheckOtherInstance());
    EXPECT_EQ(Run(m_dir.Path(), {"--path=" + (m_dir / "game/orh-patch.DRQ")}), 3);
    EXPECT_TRUE(queue.RunUntil([&] { return woken; }, 30000));
    EXPECT_EQ(Errors(), "");
}

TEST_F(UpdaterTest, TheMessageLogIsAFileOfThisUserOrAStandardStream)
{
    // No game beside the patch archive: start-up ends with a message naming the bundle it missed.
    const std::string archive = "--path=" + (m_dir / "game/orh-patch.DRQ");
    WriteTextFile(m_dir / "target.log", "kept");
    fs::create_symlink(m_dir / "target.log", m_dir / "link.log");
    WriteTextFile(m_dir / "foreign.log", "kept");
    const bool root = geteuid() == 0;
    if (root)
        chown((m_dir / "foreign.log").c_str(), 65534, 65534);
    struct Case
    {
        const char* label;
        std::vector<std::string> options;
        std::string errors; // on standard error
        std::string output; // on standard output
    };
    const std::vector<Case> cases = {
        {"no option: standard error", {archive}, "Orrenhold.app", ""},
        {"standard output named", {archive, "--errors=/dev/stdout"}, "", "Orrenhold.app"},
        {"standard error named", {archive, "--errors=/dev/stderr"}, "Orrenhold.app", ""},
        {"a link", {archive, "--errors=" + (m_dir / "link.log")},
         "The message log \"" + (m_dir / "link.log") + "\" cannot be used: it is a symbolic link.\n", ""},
        {"another user's file", {archive, "--errors=" + (m_dir / "foreign.log")},
         root ? "cannot be used: it is owned by another user.\n" : "cannot be used: ", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Run(m_dir.Path(), c.options), 3);
        if (!c.errors.empty())
        {
            EXPECT_NE(Errors().find(c.errors), std::string::npos) << Errors();
        }
        if (!c.output.empty())
        {
            EXPECT_NE(Output().find(c.output), std::string::npos) << Output();
            EXPECT_EQ(Errors().find(c.output), std::string::npos) << Errors();
        }
    }
    EXPECT_EQ(ReadTextFile(m_dir / "target.log"), "kept");
    EXPECT_EQ(ReadTextFile(m_dir / "foreign.log"), "kept");
}

TEST_F(UpdaterTest, TheStartRemovesThePrivateFoldersOfEndedRunsOnly)
{
    const std::string runtime = m_dir / "runtime";
    auto leftover = [&](const std::string& name)
    {
        const std::string folder = runtime + "/" + name;
        MakeFolders(folder + "/Velmoran Installer Temporary Data - 12345678");
        WriteTextFile(folder + "/Velmoran Installer Temporary Data - 12345678/InstallerFileList.xml", "x");
        WriteTextFile(folder + "/lock", "");
        chmod(folder.c_str(), 0700);
        return folder;
    };
    const std::string ended = leftover("velmoran-Ended1");
    const std::string running = leftover("velmoran-Held01");
    const int held = open((running + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    // The lasting record of an interrupted install lies elsewhere and is never touched.
    MakeFolders(m_dir / "data/Velmoran/Journal");
    WriteTextFile(m_dir / "data/Velmoran/Journal/record", "kept");

    EXPECT_EQ(Run(m_dir.Path(), {"--path=" + (m_dir / "game/orh-patch.DRQ")}), 3);
    close(held);
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(running + "/Velmoran Installer Temporary Data - 12345678/InstallerFileList.xml"));
    EXPECT_EQ(ReadTextFile(m_dir / "data/Velmoran/Journal/record"), "kept");
    // The run's own folder went at its end.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(runtime))
        if (entry.is_directory() && entry.path().filename().string().starts_with("velmoran-"))
            left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"velmoran-Held01"});
}

} // namespace
