// The updater program as a user starts it: what stops it before anything is planned, with the
// exit status and the message it gives. The whole patch is scripts/demo.sh (CTest patcher_demo).
#include "platform/MainThreadQueue.h"
#include "platform/SingleInstance.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
        return RunProgram(argv, {.error = m_dir / "stderr.txt", .seconds = 120}).status;
    }
    std::string Errors() const { return ReadTextFile(m_dir / "stderr.txt"); }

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

} // namespace
