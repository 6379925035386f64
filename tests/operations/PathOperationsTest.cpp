// Install passes and the base, source and target blocks, seen by a probe operation in every
// engine pass, and the folders of the location keywords with the XDG settings pointed at a
// temporary home.
#include "installer/operations/PathOperations.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/InstallerFolders.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::FileListRun;
using VelmoranTest::Probe;
using VelmoranTest::ProbeJournal;

// The trailing backslash belongs to the value: tests compare it character for character with the
// path a probe saw, and Internal() below ends its folders the same way.
const char* const k_installPath = "\\games\\Orrenhold\\";

// Fixture for lists whose <pad_install_size> elements act as probes. Each probe adds one line to
// m_journal per engine pass, and the tests compare the journal with lines built by Seen().
class PathOperationsTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // Neither folder is created on disk; these paths are only compared as text.
        InstallerState->m_installPath = k_installPath;
        InstallerState->m_uninstallPath = "\\games\\Orrenhold\\Uninstall\\";
        Probe::Install(m_journal);
    }

    // Builds the line a probe is expected to write, so Seen("a", "Size", 1) gives "a.Size pass=1
    // source= base= target=". An element without a name attribute appears as "probe". The target
    // must stay the last field, because TargetOf() takes everything after it.
    static std::string Seen(const char* name, const char* slot, int pass, const std::string& source = "",
                            const std::string& base = "", const std::string& target = "")
    {
        return std::string(name) + "." + slot + " pass=" + std::to_string(pass) + " source=" + source +
               " base=" + base + " target=" + target;
    }

    ProbeJournal m_journal;
};

TEST_F(PathOperationsTest, EachPassElementCountsTheInstallPassInEveryEnginePass)
{
    FileListRun run;
    ASSERT_EQ(run.Parse("<multipass_install><pass><pad_install_size name=\"a\"/></pass>"
                        "<pass><pad_install_size name=\"b\"/></pass></multipass_install>"),
              InstallerStatus());
    ASSERT_TRUE(run.RunAllPasses()) << ::testing::PrintToString(run.m_results);
    std::vector<std::string> expected;
    // The engine finishes one pass over the whole list before the next begins, so a and b
    // alternate in the journal. The count has to start again for each engine pass: b ends one with
    // 2 and a opens the next with 1.
    for (const char* pass : FileListRun::k_passes)
    {
        expected.push_back(Seen("a", pass, 1));
        expected.push_back(Seen("b", pass, 2));
    }
    EXPECT_EQ(m_journal, expected);
    EXPECT_EQ(InstallerState->m_installPass, 0u) << "the reset after the last pass";
}

TEST_F(PathOperationsTest, AnOperationBeforeTheFirstPassCannotRegisterChanges)
{
    TempDir game;
    FileListRun run;
    // The probe stands before the first <pass>, so the install pass is still 0 when it runs. In a
    // plain <install> list a probe sees 1 without any <pass> element.
    ASSERT_EQ(run.Parse("<multipass_install><pad_install_size register=\"" +
                        ToInternalPath(game / "new.txt") + "\"/><pass/></multipass_install>"),
              InstallerStatus());
    ASSERT_TRUE(run.RunPass("Validate"));
    ASSERT_TRUE(run.RunPass("Size"));
    // The passes are run one by one to pin the refusal to the conflict check; validating and
    // sizing accept the same list.
    EXPECT_FALSE(run.RunPass("ConflictCheck"));
    EXPECT_EQ(run.m_results,
              ResultList{InstallerStatus(k_severityError, "File operations must be wrapped inside a "
                                                          "<pass> block. (ConflictManager::AddFile)")});
    EXPECT_EQ(m_journal.back(), Seen("probe", "ConflictCheck", 0));
}

TEST_F(PathOperationsTest, BlocksSetTheirPathsInThePassesThatReadThem)
{
    FileListRun run;
    // Three nested blocks surround the first probe, while the second stands behind all the closing
    // tags and shows whether the blocks take their paths back.
    ASSERT_EQ(run.Parse("<install><source location=\"uninstall\"><target destination=\"user\">"
                        "<base path=\"Data\\\"><pad_install_size/></base></target></source>"
                        "<pad_install_size name=\"after\"/></install>"),
              InstallerStatus());
    ASSERT_TRUE(run.RunAllPasses()) << ::testing::PrintToString(run.m_results);
    const std::string source = "\\games\\Orrenhold\\Uninstall\\";
    std::vector<std::string> expected;
    for (const char* pass : FileListRun::k_passes)
    {
        const std::string slot = pass;
        // The disk-space pass has no paths; the base path is only there where inputs are read.
        const bool paths = slot != "Size";
        const bool base = slot == "Preload" || slot == "Execute";
        // For "Validate" this expects the source and target paths with an empty base, for
        // "Execute" all three, and for "Size" none of them.
        expected.push_back(
            Seen("probe", pass, 1, paths ? source : "", base ? "Data\\" : "", paths ? k_installPath : ""));
        // Empty paths in each pass: a block that left its path set would show up here.
        expected.push_back(Seen("after", pass, 1));
    }
    EXPECT_EQ(m_journal, expected);
}

class LocationTest : public PathOperationsTest
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because TargetOf() needs the installed probe, and several
        // keywords resolve to the install path it sets.
        PathOperationsTest::SetUp();
        // The home is a subfolder of the temporary folder, with config and data beside it. A path
        // from an XDG variable can therefore not be mistaken for a default below HOME.
        m_homeFolder = m_home / "user";
        MakeFolders(m_homeFolder);
        m_environment.Set("HOME", m_homeFolder.c_str());
        m_environment.Set("XDG_CONFIG_HOME", (m_home / "config").c_str());
        m_environment.Set("XDG_DATA_HOME", (m_home / "data").c_str());
        MakeFolders(m_home / "config");
        MakeFolders(m_home / "data");
    }

    static std::string Internal(const std::string& folder) { return ToInternalPath(folder) + "\\"; }

    // The target path that a probe inside <target location="keyword"> sees when validating.
    std::string TargetOf(const std::string& attribute, const std::string& keyword)
    {
        // Only the first journal line is read below, so without clearing, a second call would
        // return the answer of the first.
        m_journal.clear();
        FileListRun run;
        EXPECT_EQ(run.Parse("<install><target " + attribute + "=\"" + keyword +
                            "\"><pad_install_size/></target>"
                            "</install>"),
                  InstallerStatus());
        EXPECT_TRUE(run.RunPass("Validate"));
        const std::string& seen = m_journal.at(0);
        // The 8 is the length of " target="; the rest of the line is the path, which may be empty.
        return seen.substr(seen.find(" target=") + 8);
    }

    TempDir m_home;
    std::string m_homeFolder;
    VelmoranTest::EnvironmentOverride m_environment;
};

TEST_F(LocationTest, EveryKeywordNamesItsFolder)
{
    WriteTextFile(m_home / "config/user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                                    "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                                    "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    // Only the configured folder exists and ~/Desktop does not, so the expected answer can only
    // come from the entry in the file.
    MakeFolders(m_homeFolder + "/Schreibtisch");
    struct Case
    {
        const char* keyword;
        std::string folder;
    };
    const Case cases[] = {
        {"root", ""},
        {"user", k_installPath},
        {"uninstall", "\\games\\Orrenhold\\Uninstall\\"},
        {"desktop", Internal(m_homeFolder + "/Schreibtisch")},
        {"start_menu", k_installPath},
        {"start_menu_user", k_installPath},
        {"my_documents_user", Internal(m_home / "data")},
        {"appdata_user", k_installPath},
        {"appdata_common", k_installPath},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.keyword);
        EXPECT_EQ(TargetOf("location", test.keyword), test.folder);
        EXPECT_EQ(TargetOf("destination", test.keyword), test.folder);
    }
}

TEST_F(LocationTest, FoldersThatDoNotExistFallBack)
{
    // No user-dirs.dirs: ~/Desktop, and nothing when that is missing too.
    EXPECT_EQ(InstallerGetDesktopFolder(), "");
    // The same call is repeated after the folder appears, so a result remembered from the first
    // call would fail here.
    MakeFolders(m_homeFolder + "/Desktop");
    EXPECT_EQ(InstallerGetDesktopFolder(), Internal(m_homeFolder + "/Desktop"));

    // The documents location is never made: the install folder stands in.
    m_environment.Set("XDG_DATA_HOME", (m_home / "missing").c_str());
    EXPECT_EQ(InstallerGetUserDocumentsFolder(), k_installPath);
    // With no value for XDG_DATA_HOME the lookup turns to .local/share below HOME. That is missing
    // at first, so the install folder is still expected, and the folder itself once it has been
    // made.
    m_environment.Set("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(InstallerGetUserDocumentsFolder(), k_installPath);
    MakeFolders(m_homeFolder + "/.local/share");
    EXPECT_EQ(InstallerGetUserDocumentsFolder(), Internal(m_homeFolder + "/.local/share"));
    EXPECT_FALSE(std::filesystem::exists(m_home / "missing"));
}

// The desktop folder agrees with the xdg-user-dirs tool for every form of entry it reads.
TEST_F(LocationTest, TheDesktopAgreesWithXdgUserDir)
{
    const std::string elsewhere = m_home / "elsewhere desk";
    MakeFolders(elsewhere);
    MakeFolders(m_homeFolder + "/Bureau");
    MakeFolders(m_homeFolder + "/Desktop");
    MakeFolders(m_homeFolder + "/My \"Desk\"");
    // The forms covered are a path below $HOME, an absolute path with a space, an indented entry
    // followed by a second one, escaped quotes, and a file without a desktop entry.
    const std::string entries[] = {
        "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
        "XDG_DESKTOP_DIR=\"" + elsewhere + "\"\n",
        "  XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
        "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n",
        "XDG_MUSIC_DIR=\"$HOME/Bureau\"\n",
    };
    for (const std::string& entry : entries)
    {
        SCOPED_TRACE(entry);
        WriteTextFile(m_home / "config/user-dirs.dirs", entry);
        // The tool's answer is the expected value, so it has to run with the HOME and
        // XDG_CONFIG_HOME set by the fixture, and the test needs it installed.
        const Velmoran::Testing::ProgramResult tool = RunProgram({"xdg-user-dir", "DESKTOP"});
        ASSERT_EQ(tool.status, 0);
        std::string folder = tool.output;
        // The newline that ends the tool's output would otherwise become part of the expected
        // path. The empty check keeps back() off an empty string.
        while (!folder.empty() && folder.back() == '\n')
            folder.pop_back();
        EXPECT_EQ(InstallerGetDesktopFolder(), Internal(folder));
    }
}

} // namespace
