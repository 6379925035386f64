// The updater program on a display: which backend it takes, and a second launch bringing the
// first one's sheet to the front. Its start-up stops at the patch planning (no game beside the
// patch), which on screen is a sheet that waits for its OK.
#include "tests/support/BuildKey.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace Velmoran::Testing;

// The test's own display takes the lowest free number, so one this high has no server.
constexpr const char* k_noServer = ":7913";
// The start-up failure's sheet: before the product's data gives a title, windows take the bundle's
// display name, which its menu and its headings call it too.
constexpr const char* k_failureTitle = "^Velmoran Updater$";

class UpdaterOnScreenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VELMORAN_SKIP_WITHOUT_BUILD_KEY();
        MakeFolders(m_dir / "runtime");
        chmod((m_dir / "runtime").c_str(), 0700);
        MakeFolders(m_dir / "game");
        MakeArchive(
            m_dir / "game/orh-patch.DRQ",
            {{"InstallCD\\Global\\Unpack\\Localization.xml", "<localization>\nOK OK\n</localization>"},
             {"InstallCD\\Global\\Unpack\\ProductData.xml",
              "<product_data>\nProductName Orrenhold\n</product_data>"}});
        SignWithBuildKey(m_dir / "game/orh-patch.DRQ");
    }

    // The updater's command line with its environment: the display as given ("" unsets it).
    std::vector<std::string> Command(const std::string& display, const std::string& ui,
                                     const std::vector<std::string>& options) const
    {
        // env wants its removals before its settings.
        std::vector<std::string> argv = {"env", "-C", m_dir.Path(), "-u", "VELMORAN_UI", "-u", "DISPLAY"};
        for (const std::string& setting :
             {"XDG_RUNTIME_DIR=" + (m_dir / "runtime"), "XDG_DATA_HOME=" + (m_dir / "data"),
              "XDG_CONFIG_HOME=" + (m_dir / "config")})
            argv.push_back(setting);
        if (!display.empty())
            argv.push_back("DISPLAY=" + display);
        if (!ui.empty())
            argv.push_back("VELMORAN_UI=" + ui);
        argv.push_back(m_program);
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    int Run(const std::string& display, const std::string& ui, const std::vector<std::string>& options)
    {
        return RunProgram(Command(display, ui, options),
                          {.output = m_dir / "stdout.txt", .error = m_dir / "stderr.txt", .seconds = 120})
            .status;
    }
    std::string Errors() const { return ReadTextFile(m_dir / "stderr.txt"); }
    std::string Patch() const { return m_dir / "game/orh-patch.DRQ"; }

    TempDir m_dir;
    std::string m_program = VELMORAN_UPDATER;
};

size_t CountLines(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(UpdaterOnScreenTest, TheBackendFollowsTheDisplayAndTheSetting)
{
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ASSERT_FALSE(display.empty());
    const std::string log = m_dir / "messages.log";
    const std::string warning = "cannot be opened";

    // No display: headless, without a word about it.
    EXPECT_EQ(Run("", "", {"--path=" + Patch(), "--errors=" + log}), 3);
    EXPECT_EQ(CountLines(Errors(), warning), 0u) << Errors();
    // A display that does not open: the same, with one line.
    EXPECT_EQ(Run(k_noServer, "", {"--path=" + Patch(), "--errors=" + log}), 3);
    EXPECT_EQ(CountLines(Errors(), warning), 1u) << Errors();
    // Forced headless on a working display: no window of ours.
    EXPECT_EQ(Run(display, "headless", {Patch(), "--errors=" + log}), 3);
    const std::string tree = RunProgram({"xwininfo", "-root", "-tree"}, {.seconds = 30}).output;
    EXPECT_EQ(tree.find("Velmoran Updater"), std::string::npos);
    EXPECT_EQ(CountLines(Errors(), warning), 0u) << Errors();
    // GTK forced where no display opens cannot start.
    EXPECT_EQ(Run(k_noServer, "gtk", {"--path=" + Patch()}), 3);
    EXPECT_EQ(CountLines(Errors(), warning), 1u) << Errors();
}

TEST_F(UpdaterOnScreenTest, WithoutItsSkinTheProgramDoesNotStartOnScreen)
{
    const std::string display = std::getenv("DISPLAY");
    // A copy of the bundle whose skin is no archive; headless it still runs.
    const fs::path built = fs::path(VELMORAN_UPDATER).parent_path().parent_path().parent_path();
    const std::string copy = m_dir / "Copy.app";
    fs::copy(built, copy, fs::copy_options::recursive);
    WriteTextFile(copy + "/Contents/Resources/SkinUpdater.drq", "not an archive");
    m_program = copy + "/Contents/MacOS/OrhUpdater";

    EXPECT_EQ(Run(display, "gtk", {"--path=" + Patch()}), 3);
    EXPECT_EQ(CountLines(Errors(), "OrhUpdater: the skin SkinUpdater.drq does not open in " + copy), 1u)
        << Errors();
    EXPECT_EQ(CountLines(Errors(), "\n"), 1u) << Errors();
    const std::string log = m_dir / "messages.log";
    EXPECT_EQ(Run(display, "headless", {"--path=" + Patch(), "--errors=" + log}), 3);
    EXPECT_EQ(CountLines(Errors(), "skin"), 0u) << Errors();
    EXPECT_NE(ReadTextFile(log).find("Orrenhold.app"), std::string::npos) << ReadTextFile(log);
}

TEST_F(UpdaterOnScreenTest, ALoneArgumentIsThePathAndTwoAreRefused)
{
    const std::string log = m_dir / "messages.log";
    // Both read the patch and stop at the planning, which names the missing game.
    EXPECT_EQ(Run("", "", {Patch(), "--errors=" + log}), 3);
    EXPECT_NE(ReadTextFile(log).find("Orrenhold.app"), std::string::npos) << ReadTextFile(log);
    EXPECT_EQ(Run("", "", {Patch(), Patch() + ".second"}), 3);
    EXPECT_NE(Errors().find(Patch() + ".second\" cannot be used: only one path may be given"),
              std::string::npos)
        << Errors();
}

TEST_F(UpdaterOnScreenTest, ASecondLaunchBringsTheFirstsSheetForward)
{
    const std::string display = std::getenv("DISPLAY");
    const pid_t first = StartProgram(Command(display, "gtk", {"--path=" + Patch()}),
                                     {.output = m_dir / "first.out", .error = m_dir / "first.err"});
    ASSERT_GT(first, 0);
    const unsigned long sheet = FindVisibleWindow(k_failureTitle);
    ASSERT_NE(sheet, 0u) << ReadTextFile(m_dir / "first.err");
    ASSERT_TRUE(WaitUntil([&] { return ActiveWindow() == sheet; }));
    // The sheet alone: no empty main window behind it.
    EXPECT_EQ(CountVisibleWindowsOf(first), 1);

    const pid_t other = StartProgram({"xmessage", "-title", "Another Application", "elsewhere"});
    ASSERT_GT(other, 0);
    const unsigned long otherWindow = FindVisibleWindow("^Another Application$");
    ASSERT_NE(otherWindow, 0u);
    RunProgram({"xdotool", "windowactivate", "--sync", std::to_string(otherWindow)}, {.seconds = 30});
    EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() == otherWindow; }));

    EXPECT_EQ(Run(display, "gtk", {"--path=" + Patch(), "--errors=" + (m_dir / "second.log")}), 3);
    EXPECT_NE(
        ReadTextFile(m_dir / "second.log").find("Another copy of the Orrenhold updater is running already."),
        std::string::npos)
        << ReadTextFile(m_dir / "second.log") << Errors();
    EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() == sheet; })) << "the first one's sheet took the focus";

    PressKeys("Return");
    EXPECT_EQ(WaitForProgram(first), 3);
    kill(other, SIGTERM);
    WaitForProgram(other);
}

} // namespace
