// Shortcuts through the parser, the engine's passes and the conflict manager: the shortcut's file
// is registered in the conflict check and the alias written in the postflight pass, as a regular
// file whose record resolves to the object (checked with coreutils' stat and rm).
#include "installer/operations/CreateShortcut.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/InstallerShortcut.h"
#include "installer/services/InstallLog.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/AliasRecord.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::FileListRun;
using VelmoranTest::Probe;
using VelmoranTest::ProbeJournal;

// Sets up a game folder holding one file and an empty menu folder, which serve as the install and
// uninstall paths. The tests place shortcuts in the menu folder that point into the game folder,
// and the static helpers then look at what is really on disk.
class CreateShortcutTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        MakeFolders(m_game + "/Data");
        MakeFolders(m_menu);
        WriteTextFile(m_game + "/Data/Game.bin", "game");
        // With these two paths, origin "user" leads to the game folder and location "uninstall" to
        // the menu folder. So Data\Game.bin is looked up under Game, while the shortcut Play lands
        // in Menu.
        InstallerState->m_installPath = ToInternalPath(m_game) + "\\";
        InstallerState->m_uninstallPath = ToInternalPath(m_menu) + "\\";
        // Short texts let the tests spell out whole messages. An error can join two of them, as in
        // "Could not create <path>. Gone.bin not found."
        InstallerLocalization->SetSymbol("CouldntCreateShortcut%s", "Could not create %s.");
        InstallerLocalization->SetSymbol("File%sNotFound", "%s not found.");
        InstallerLocalization->SetSymbol("Folder%sAlreadyExists", "%s is a folder.");
        InstallerLocalization->SetSymbol("CreatedShortcut%s", "Made %s.");
        Probe::Install(m_journal);
    }

    // The shortcut elements inside a target block of the menu folder (location "uninstall").
    static std::string List(const std::string& body, const std::string& after = "")
    {
        // The second argument goes behind the target block, which lets a test add another pass to
        // the same list.
        return "<install><target location=\"uninstall\">" + body + "</target>" + after + "</install>";
    }

    // Without -L, stat describes a symbolic link itself, so a link in place of an alias would not
    // pass as a regular file. The output keeps its newline, hence the "\n" in the expected texts.
    static std::string Kind(const std::string& path) { return RunProgram({"stat", "-c", "%F", path}).output; }

    // The canonical path is needed for comparison, since the temporary folder may itself be
    // reached through a link.
    static std::string Real(const std::string& path)
    {
        char real[PATH_MAX];
        return realpath(path.c_str(), real) ? real : "<none>";
    }

    // Reads the alias back through the platform's own resolver, so the tests check the stored
    // record and not merely that a file exists.
    static std::string Resolved(const std::string& alias)
    {
        std::string path;
        return Velmoran::Platform::ResolveAliasFile(alias.c_str(), path) ? path : "<none>";
    }

    TempDir m_dir;
    // Both paths are built from m_dir, so they have to stay declared after it.
    const std::string m_game = m_dir / "Game";
    const std::string m_menu = m_dir / "Menu";
    ProbeJournal m_journal;
};

TEST_F(CreateShortcutTest, AShortcutToAnInstalledFileIsARegularFileThatResolvesToIt)
{
    FileListRun run;
    ASSERT_EQ(
        run.Parse(List("<create_shortcut origin=\"user\" path=\"Data\\Game.bin\" shortcut_name=\"Play\" "
                       "tooltip=\"Start\" uninstall=\"defer\"/>")),
        InstallerStatus());
    ASSERT_TRUE(run.RunPass("Validate"));
    ASSERT_TRUE(run.RunPass("Size"));
    ASSERT_TRUE(run.RunPass("ConflictCheck"));
    // Asked before the install passes run, so the answer comes from the conflict check's
    // registration and not from a file on disk.
    EXPECT_EQ(ConflictManager->GetPathTypeAfterPass(1, m_menu + "/Play"), k_pathTypeFile) << "registered";
    ASSERT_TRUE(run.RunInstallPasses());
    EXPECT_EQ(run.m_results, ResultList()) << "success is a message";
    EXPECT_EQ(Kind(m_menu + "/Play"), "regular file\n");
    EXPECT_EQ(Resolved(m_menu + "/Play"), Real(m_game + "/Data/Game.bin"));

    ConflictManager::PathInfoMap files;
    ConflictManager::PathInfoMap folders;
    ConflictManager::PathSet deleted;
    // The same map or set is passed for two outputs each, because the test only asks whether the
    // shortcut is among the files, not in which group it was reported.
    ConflictManager->CollectChanges(files, files, deleted, folders, folders, deleted);
    // Has to be an assertion that stops the test: operator[] on a missing key would insert an
    // empty entry, which the next line would then dereference.
    ASSERT_EQ(files.count(ToInternalPath(m_menu + "/Play")), 1u);
    EXPECT_EQ(files[ToInternalPath(m_menu + "/Play")]->m_type, k_uninstallDefer) << "recorded for uninstall";

    // A shortcut is never a way into the object.
    ASSERT_EQ(RunProgram({"rm", "-r", m_menu}).status, 0);
    EXPECT_EQ(ReadTextFile(m_game + "/Data/Game.bin"), "game");
}

TEST_F(CreateShortcutTest, AnObjectMissingAfterItsPassIsAnErrorOrWhenOptionalAWarningWithoutAFile)
{
    struct Case
    {
        const char* name;
        const char* element;
        // What the whole install returns: false for an error, true when the problem is only a
        // warning.
        bool installs;
        InstallerStatus result;
    };
    const std::string shortcut = m_menu + "/Play";
    const Case cases[] = {
        {"a missing file",
         "<create_shortcut origin=\"user\" path=\"Data\\Gone.bin\" shortcut_name=\"Play\"/>",
         false,
         {k_severityError, "Could not create " + shortcut + ". Gone.bin not found."}},
        {"a missing folder, named without its separator",
         "<create_shortcut origin=\"user\" path=\"Maps\\\" shortcut_name=\"Play\"/>",
         false,
         {k_severityError, "Could not create " + shortcut + ". Maps not found."}},
        {"optional",
         "<create_shortcut origin=\"user\" path=\"Data\\Gone.bin\" shortcut_name=\"Play\" optional=\"1\"/>",
         true,
         {k_severityWarning, "Could not create " + shortcut + ". Gone.bin not found."}},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        // All cases use the same shortcut path and share one conflict manager, so the
        // registrations of the previous case have to be dropped first.
        ConflictManager->Reset();
        FileListRun run;
        ASSERT_EQ(run.Parse(List(test.element)), InstallerStatus());
        EXPECT_EQ(run.RunInstall(), test.installs);
        EXPECT_EQ(run.m_results, ResultList{test.result});
        // Holds for the error and the warning alike: the path was meant for a shortcut, but no
        // empty or partial file may remain there.
        EXPECT_FALSE(std::filesystem::exists(shortcut));
    }
}

TEST_F(CreateShortcutTest, NothingIsWrittenWhereALaterPassOwnsThePathOrWhenDesktopShortcutsAreOff)
{
    FileListRun later;
    ASSERT_EQ(
        later.Parse(List("<create_shortcut origin=\"user\" path=\"Data\\Game.bin\" shortcut_name=\"Play\"/>",
                         "<pass/>")),
        InstallerStatus());
    // The passes are run one at a time because the deletion below has to fall between the conflict
    // check and the install passes.
    ASSERT_TRUE(later.RunPass("Validate"));
    ASSERT_TRUE(later.RunPass("Size"));
    ASSERT_TRUE(later.RunPass("ConflictCheck"));
    // Registers a deletion of the same path in pass 2, after the shortcut has claimed it in pass
    // 1. The later pass then decides the path's final state, so the postflight of pass 1 must
    // write nothing and report nothing.
    ASSERT_EQ(ConflictManager->DeleteFile(2, m_menu + "/Play"), InstallerStatus());
    ASSERT_TRUE(later.RunInstallPasses());
    EXPECT_EQ(later.m_results, ResultList());
    EXPECT_FALSE(std::filesystem::exists(m_menu + "/Play"));

    // Clears the pass 2 deletion, so that the second half starts without registrations from the
    // first.
    ConflictManager->Reset();
    InstallerState->m_createDesktopShortcuts = 0;
    FileListRun off;
    // The two elements differ only in name and in is_desktop_shortcut, so Desk staying away while
    // Menu is written can only come from the switched-off setting.
    ASSERT_EQ(
        off.Parse(List("<create_shortcut origin=\"user\" path=\"Data\\Game.bin\" shortcut_name=\"Desk\" "
                       "is_desktop_shortcut=\"1\"/>"
                       "<create_shortcut origin=\"user\" path=\"Data\\Game.bin\" shortcut_name=\"Menu\" "
                       "is_desktop_shortcut=\"0\"/>")),
        InstallerStatus());
    ASSERT_TRUE(off.RunInstall());
    EXPECT_FALSE(std::filesystem::exists(m_menu + "/Desk"));
    EXPECT_EQ(Resolved(m_menu + "/Menu"), Real(m_game + "/Data/Game.bin"));
}

TEST_F(CreateShortcutTest, AFolderAtTheShortcutPathIsAWarningAndALinkThereIsReplacedNotFollowed)
{
    FileListRun run;
    ASSERT_EQ(
        run.Parse(List("<create_shortcut origin=\"user\" path=\"Data\\Game.bin\" shortcut_name=\"Play\"/>")),
        InstallerStatus());
    ASSERT_TRUE(run.RunPass("Validate"));
    ASSERT_TRUE(run.RunPass("Size"));
    ASSERT_TRUE(run.RunPass("ConflictCheck"));
    // These steps take the place of RunInstallPasses, so that the test can change the disk just
    // before the postflight pass.
    ASSERT_TRUE(ConflictManager->CreateObjects(run.m_results));
    ASSERT_TRUE(run.RunPass("Execute"));
    ASSERT_TRUE(ConflictManager->ResolveConflicts(run.m_results));
    // Something else puts a folder there before the postflight pass.
    ASSERT_TRUE(std::filesystem::remove(m_menu + "/Play"));
    // The inner folder makes the obstacle non-empty, and the check after the pass shows that its
    // content was left alone.
    MakeFolders(m_menu + "/Play/Inside");
    EXPECT_TRUE(run.RunPass("Postflight"));
    // Here the first sentence names the object, Game.bin, and the second the full path of the
    // folder in the way. Being a warning, it lets the pass succeed.
    EXPECT_EQ(run.m_results,
              ResultList{InstallerStatus(k_severityWarning,
                                         "Could not create Game.bin. " + m_menu + "/Play is a folder.")});
    EXPECT_TRUE(std::filesystem::is_directory(m_menu + "/Play/Inside"));

    WriteTextFile(m_dir / "victim.txt", "keep");
    // Writing through this link would overwrite victim.txt. The checks below therefore want a
    // regular file at the link's place and the victim's text unchanged.
    ASSERT_EQ(symlink((m_dir / "victim.txt").c_str(), (m_menu + "/Link").c_str()), 0);
    // Called directly, without a list or conflict manager, so the returned status can be seen.
    // Success is a message here, which the runs above do not show among their results.
    EXPECT_EQ(InstallerCreateShortcut(ToInternalPath(m_game + "/Data/Game.bin"), m_menu + "/Link", ""),
              InstallerStatus(k_severityMessage, "Made " + m_menu + "/Link."));
    EXPECT_EQ(Kind(m_menu + "/Link"), "regular file\n");
    EXPECT_EQ(ReadTextFile(m_dir / "victim.txt"), "keep");
    EXPECT_EQ(Resolved(m_menu + "/Link"), Real(m_game + "/Data/Game.bin"));
    // For a missing object the function itself returns only a warning. The error seen for a
    // shortcut that is not optional is therefore raised by the operation, not here.
    EXPECT_EQ(InstallerCreateShortcut(m_game + "/Data/Gone.bin", m_menu + "/Gone", ""),
              InstallerStatus(k_severityWarning, "Could not create Gone.bin. (InstallerCreateShortcut)"));
    EXPECT_FALSE(std::filesystem::exists(m_menu + "/Gone"));
}

TEST_F(CreateShortcutTest, ParsingAndValidationRefuseWhatCannotBeAShortcut)
{
    struct Case
    {
        const char* name;
        const char* element;
        // An empty status in either of these fields means that the step is expected to succeed.
        InstallerStatus parsed;
        InstallerStatus validated;
    };
    // Only the unknown origin is refused while parsing; the others parse and fail in validation.
    // The messages show paths with forward slashes, so Data\Game.bin is reported as Data/Game.bin.
    const Case cases[] = {
        {"no path",
         "<create_shortcut shortcut_name=\"A/B\"/>",
         {},
         {k_severityError,
          "Shortcut source path for \"A/B\" not specified. <ContactTechSupport> (CreateShortcut::Validate)"}},
        {"no name",
         "<create_shortcut path=\"Data\\Game.bin\"/>",
         {},
         {k_severityError, "Shortcut path for \"Data/Game.bin\" not specified. <ContactTechSupport> "
                           "(CreateShortcut::Validate)"}},
        {"recursive is for folders",
         "<create_shortcut path=\"x\" shortcut_name=\"y\" uninstall=\"recursive\"/>",
         {},
         {k_severityError, "You can only use recursive uninstallation on folders. <ContactTechSupport> "
                           "(UninstallInfo::ValidateForFile)"}},
        {"an unknown origin",
         "<create_shortcut origin=\"desktop\" path=\"x\" shortcut_name=\"y\"/>",
         {k_severityError,
          "Unrecognized shortcut origin \"desktop\". <ContactTechSupport> (CreateShortcut::SetOrigin)"},
         {}},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        FileListRun run;
        // Does not stop on a mismatch, and validation runs even after a refused parse. For the
        // unknown origin it must then pass without adding a second error.
        EXPECT_EQ(run.Parse(List(test.element)), test.parsed);
        EXPECT_EQ(run.RunPass("Validate"), test.validated.m_severity < k_severityError);
        // A severity of zero stands for no result at all, so the list has to be empty instead of
        // holding one blank status.
        EXPECT_EQ(run.m_results, test.validated.m_severity ? ResultList{test.validated} : ResultList());
    }
}

} // namespace
