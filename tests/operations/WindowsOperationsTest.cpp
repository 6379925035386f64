// The elements for Windows components, which here are validated and change nothing: the
// games-explorer guid that each task takes when it is read, the firewall element's two required
// texts, and whole installs of every such element that leave the tree, the preference folder and
// the conditions as they were.
#include "installer/operations/WindowsOperations.h"

#include "installer/engine/Conditions.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/InstallLog.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::TreeDigests;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::FileListRun;

// The operations read the run's state through shared objects such as InstallerState, so the
// fixture empties the guid on both sides of each test. A guid left over from one parse would
// otherwise show up in the tasks of the next.
class WindowsOperationsTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // The first play_task of the guid test is read before any registration and must find this
        // empty.
        InstallerState->m_gamesExplorerGuid.clear();
        // The firewall errors end in this text, so the "Call us." in the expected messages has to
        // change together with it.
        InstallerLocalization->SetSymbol("ContactTechSupport", "Call us.");
        RegisterOperationClasses();
    }
    void TearDown() override
    {
        InstallerState->m_gamesExplorerGuid.clear();
    }
};

// The guid is taken while the list is read, so parsing alone decides the result and no pass is
// run. The order of the elements is the input: the play_task before any registration keeps an
// empty guid, the next two tasks both get the first registration's guid, and the last one gets
// "second".
TEST_F(WindowsOperationsTest, ATaskTakesTheGuidOfTheLastRegistrationBeforeIt)
{
    // Set before the parse because a task copies the expanded guid, not the text "{GameGuid}". The
    // braces in the expected guids belong to this value; those around the symbol's name are used
    // up by the expansion.
    InstallerSymbols->SetPermanentSymbol("GameGuid", "{0A1B2C3D-0000-4000-8000-00000000000F}");
    FileListRun run;
    ASSERT_EQ(run.Parse("<install><play_task name=\"Play\" file=\"Game.app\"/>"
                        "<register_games_explorer executable=\"Game.app\" guid=\"{GameGuid}\"/>"
                        "<play_task name=\"Play\" file=\"Game.app\" args=\"-w\" working_dir=\"Bin\"/>"
                        "<support_task name=\"Site\" file=\"http://example.invalid/\" all_users=\"0\"/>"
                        "<register_games_explorer guid=\"second\"/><support_task/></install>"),
              InstallerStatus());
    std::vector<std::string> guids;
    for (size_t i = 0; i < run.m_list.GetCount(); ++i)
    {
        // Registrations fail the cast and are skipped, which is why six elements give only four
        // guids.
        if (auto* task = dynamic_cast<GamesExplorerTask*>(run.m_list.GetOperation(i)))
            guids.push_back(task->m_guid);
    }
    EXPECT_EQ(guids, (std::vector<std::string>{"", "{0A1B2C3D-0000-4000-8000-00000000000F}",
                                               "{0A1B2C3D-0000-4000-8000-00000000000F}", "second"}));
}

// An incomplete element still parses; it is the Validate pass that refuses it. The executable is
// looked at first and the check stops there, so the element with neither text reports one error,
// about the executable, and not two.
TEST_F(WindowsOperationsTest, TheFirewallElementNeedsAnExecutableAndADisplayName)
{
    struct Case
    {
        const char* element;
        ResultList results;
    };
    const Case cases[] = {
        {"<windows_firewall_add_app display_name=\"Orrenhold\"/>",
         {{k_severityError, "Executable left unspecified. Call us. (WindowsFirewallAddApp::Validate)"}}},
        {"<windows_firewall_add_app/>",
         {{k_severityError, "Executable left unspecified. Call us. (WindowsFirewallAddApp::Validate)"}}},
        {"<windows_firewall_add_app executable=\"Game.app\"/>",
         {{k_severityError, "Display name left unspecified. Call us. (WindowsFirewallAddApp::Validate)"}}},
        {"<windows_firewall_add_app executable=\"Game.app\" display_name=\"Orrenhold\"/>", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.element);
        FileListRun run;
        ASSERT_EQ(run.Parse(std::string("<install>") + c.element + "</install>"), InstallerStatus());
        // The pass must succeed exactly when no error is expected, so an error reported by a pass
        // that returns true fails here too.
        EXPECT_EQ(run.RunPass("Validate"), c.results.empty());
        EXPECT_EQ(run.m_results, c.results);
    }
}

// The refusal comes from reading the attributes, so no pass is needed to see it. The same foreign
// attribute is tried on each element, since each has an attribute list of its own to match
// against.
TEST_F(WindowsOperationsTest, UnknownAttributesAreRefused)
{
    for (const char* element : {"play_task", "support_task", "register_games_explorer",
                                "update_add_remove_programs_version", "windows_firewall_add_app"})
    {
        SCOPED_TRACE(element);
        FileListRun run;
        EXPECT_EQ(run.Parse(std::string("<install><") + element + " version_text=\"1\"/></install>"),
                  InstallerStatus(k_severityError,
                                  "Unrecognized attribute \"version_text\". (AttributeParser::Parse)"));
    }
}

TEST_F(WindowsOperationsTest, EveryPassOfEveryOtherElementChangesNothing)
{
    TempDir home;
    VelmoranTest::EnvironmentOverride environment;
    // Home, configuration and data folders all lie inside the folder that is digested, so a
    // preference file written by a pass would change the digest.
    environment.Set("HOME", home.Path().c_str());
    environment.Set("XDG_CONFIG_HOME", (home / "config").c_str());
    environment.Set("XDG_DATA_HOME", (home / "data").c_str());
    const std::string game = home / "Games/Orrenhold";
    MakeFolders(game + "/Data");
    MakeFolders(home / "config");
    WriteTextFile(game + "/Game.app", "the game");
    WriteTextFile(game + "/Data/Base.drq", "an archive");
    InstallerState->m_installPath = ToInternalPath(game) + "\\";
    // Taken after the last set-up write; anything created later counts as a change made by the
    // install.
    const std::string before = TreeDigests(home.Path());

    FileListRun run;
    ASSERT_EQ(
        run.Parse(
            "<install><target location=\"user\">"
            "<register_games_explorer executable=\"Game.app\" guid=\"4E0A55AD-0000-4000-8000-000000000001\"/>"
            "<play_task name=\"Play\" file=\"Game.app\" args=\"-windowed\" working_dir=\"Data\" "
            "all_users=\"1\"/>"
            "<support_task name=\"Help\" file=\"Help.html\" all_users=\"0\"/>"
            "<update_add_remove_programs_version product=\"Orrenhold\" version=\"1.2.3.4\"/>"
            "<windows_firewall_add_app display_name=\"Orrenhold\" executable=\"Game.app\"/>"
            "</target></install>"),
        InstallerStatus());
    ASSERT_TRUE(run.RunAllPasses()) << ::testing::PrintToString(run.m_results);
    EXPECT_EQ(run.m_results, ResultList());
    EXPECT_EQ(TreeDigests(home.Path()), before);
    for (const char* condition : {"PromptForRestart", "RestartRequired"})
    {
        EXPECT_FALSE(Conditions->IsSet(condition)) << condition;
    }
}

} // namespace
