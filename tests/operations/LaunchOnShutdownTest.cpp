// "launch_on_shutdown" through the engine's passes: the start-up record gets the path only from
// a successful install's postflight pass, the later element wins, "skippostlaunch" suppresses it,
// and a path that leaves the game folder is refused before anything is installed.
#include "installer/operations/LaunchOnShutdown.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/InstallLog.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::TempDir;
using VelmoranTest::FileListRun;
using VelmoranTest::Probe;
using VelmoranTest::ProbeJournal;

class LaunchOnShutdownTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        ResetStartupRecord();
        InstallerLocalization->SetSymbol("ContactTechSupport", "Call us.");
        InstallerState->m_installPath = ToInternalPath(m_game.Path()) + "\\";
        Probe::Install(m_journal);
    }
    void TearDown() override
    {
        ResetStartupRecord();
    }

    static void Options(std::vector<const char*> arguments)
    {
        arguments.insert(arguments.begin(), "Updater");
        ASSERT_TRUE(ParseCommandLineOptions(int(arguments.size()), arguments.data()).ok);
    }

    // Runs every pass of the body inside a target block of the install folder; true when the
    // install got to its end.
    bool Install(FileListRun& run, const std::string& body)
    {
        EXPECT_EQ(run.Parse("<install><target location=\"user\">" + body + "</target></install>"),
                  InstallerStatus());
        for (const char* pass : FileListRun::k_passes)
        {
            if (std::string(pass) == "Postflight")
            {
                EXPECT_EQ(GetLaunchOnShutdownPath(), "") << "stored before the postflight pass";
            }
            if (!run.RunPass(pass))
                return false;
        }
        return true;
    }

    TempDir m_game;
    ProbeJournal m_journal;
};

TEST_F(LaunchOnShutdownTest, TheLaterElementsPathIsStoredInNativeForm)
{
    FileListRun run;
    ASSERT_TRUE(Install(run, "<launch_on_shutdown path=\"Game.app\"/>"
                             "<launch_on_shutdown path=\"Tools\\Launcher.app\"/>"))
        << ::testing::PrintToString(run.m_results);
    EXPECT_EQ(run.m_results, ResultList());
    EXPECT_EQ(GetLaunchOnShutdownPath(), m_game / "Tools/Launcher.app");
}

// "skippostlaunch" is a flag: a value other than "", "0", "false", "no" or "off" suppresses it.
TEST_F(LaunchOnShutdownTest, ASkipPostLaunchValueOtherThanAnOffWordSuppressesIt)
{
    struct Case
    {
        std::vector<const char*> options;
        bool launched;
    };
    const Case cases[] = {
        {{"--skippostlaunch", "1"}, false},
        {{"--skippostlaunch", "yes"}, false},
        {{"--skippostlaunch=0"}, true},
        {{"--skippostlaunch", "no"}, true},
        {{"--skippostlaunch", "Off"}, true},
        {{"--skippostlaunch="}, true},
        {{}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        ResetStartupRecord();
        Options(c.options);
        FileListRun run;
        EXPECT_TRUE(Install(run, "<launch_on_shutdown path=\"Game.app\"/>"));
        EXPECT_EQ(GetLaunchOnShutdownPath(), c.launched ? m_game / "Game.app" : "");
    }
}

TEST_F(LaunchOnShutdownTest, AnInstallThatFailsInItsExecutePassStoresNothing)
{
    FileListRun run;
    EXPECT_FALSE(
        Install(run, "<launch_on_shutdown path=\"Game.app\"/><pad_install_size fail=\"The disk broke.\"/>"));
    EXPECT_EQ(run.m_results, ResultList{InstallerStatus(k_severityError, "The disk broke.")});
    EXPECT_EQ(GetLaunchOnShutdownPath(), "");
}

TEST_F(LaunchOnShutdownTest, ValidationRefusesAMissingPathAndOneOutsideTheGame)
{
    struct Case
    {
        const char* element;
        InstallerStatus result;
    };
    const Case cases[] = {
        {"<launch_on_shutdown/>",
         {k_severityError, "Path not specified. Call us. (LaunchOnShutdown::Validate)"}},
        {"<launch_on_shutdown path=\"..\\Other\\Game.app\"/>",
         {k_severityError, "The path \"../Other/Game.app\" leaves the target folder. Call us. "
                           "(LaunchOnShutdown::Validate)"}},
        {"<launch_on_shutdown path=\"Tools\\..\\..\\Game.app\"/>",
         {k_severityError, "The path \"Tools/../../Game.app\" leaves the target folder. Call us. "
                           "(LaunchOnShutdown::Validate)"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.element);
        FileListRun run;
        EXPECT_FALSE(Install(run, c.element));
        EXPECT_EQ(run.m_results, ResultList{c.result});
        EXPECT_EQ(GetLaunchOnShutdownPath(), "");
    }
}

} // namespace
