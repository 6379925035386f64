// The installer's file and path utilities on real folders: ancestors, containment, the system
// folders, extensions, folder paths kept in the registry-compatibility store, the game's archive
// checks, tree collection, moves and clean-ups (links are never followed) and the disk-space check.
#include "installer/engine/InstallerObjects.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/KRegCompat.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/AliasRecord.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <unistd.h>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
namespace fs = std::filesystem;

bool Exists(const std::string& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// The folder nested `levels` deep below `root` ("d1/d2/...").
std::string Nested(const std::string& root, int levels)
{
    std::string path = root;
    for (int i = 1; i <= levels; ++i)
    {
        path += "/d" + std::to_string(i);
    }
    return path;
}

TEST(FileUtilities, PathsAndNames)
{
    TempDir dir;
    MakeFolders(dir / "a");
    const std::string root = dir.Path();
    struct AncestorCase
    {
        std::string path;
        std::string expected;
    };
    const AncestorCase ancestors[] = {
        {root + "/a/b/c", root + "/a/"},
        {root + "/a", root + "/a"},
        {root + "\\a\\b", root + "\\a\\"},
        {"/no such folder/x/y", "/"},
    };
    for (const AncestorCase& c : ancestors)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FindExistingAncestor(c.path), c.expected);
    }

    struct InsideCase
    {
        const char* path;
        const char* folder;
        bool strict;
        bool expected;
    };
    const InsideCase inside[] = {
        {"\\System\\Library", "\\system", false, true},
        {"\\Systems\\x", "\\System", false, false},
        {"\\System\\", "\\System\\", false, true},
        {"\\System\\", "\\System\\", true, false},
        {"\\System\\x", "\\System\\", true, true},
        {"\\x", "", false, false},
    };
    for (const InsideCase& c : inside)
    {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        EXPECT_EQ(IsPathInside(c.path, c.folder, c.strict), c.expected);
    }

    struct SystemCase
    {
        const char* path;
        bool expected;
    };
    const SystemCase system[] = {
        {"\\usr\\lib\\x", true}, {"/etc/passwd", true}, {"\\lib64\\ld.so", true}, {"\\lib\\x", true},
        {"\\Dev\\null", true},   {"\\usrx\\a", false},  {"\\home\\me\\Game", false}, {"\\System\\Library", false},
        {"\\tmp\\g", false},     {"\\usr", false},
        // Spellings that name a system folder all the same.
        {"//usr/x/", true}, {"/./usr/x/", true}, {"\\\\etc\\x", true}, {"/tmp/../usr/x", true}, {"/tmp/./g", false},
    };
    for (const SystemCase& c : system)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsInSystemFolder(c.path), c.expected);
    }
    // "/lib" alone is no folder inside the family, but where it is a link to /usr/lib it is.
    EXPECT_EQ(IsInSystemFolder("\\lib"), std::filesystem::canonical("/lib") != "/lib");
    // A folder that is a link into a system folder is one.
    Velmoran::Testing::TempDir links;
    ASSERT_EQ(symlink("/usr/share", (links / "shared").c_str()), 0);
    ASSERT_EQ(symlink("/tmp", (links / "temporary").c_str()), 0);
    EXPECT_TRUE(IsInSystemFolder(links / "shared/velmoran-not-there/"));
    EXPECT_FALSE(IsInSystemFolder(links / "temporary/velmoran-not-there/"));

    struct ExtensionCase
    {
        const char* path;
        const char* from;
        const char* to;
        const char* expected;
    };
    const ExtensionCase extensions[] = {
        {"Sounds\\Click.wav", "wav", "ogg", "Sounds\\Click.ogg"},
        {"Sounds\\Click.WAV", "wav", "ogg", "Sounds\\Click.ogg"},
        {"Sounds\\Click.wave", "wav", "ogg", "Sounds\\Click.wave"},
        {"Sounds.wav\\Click", "wav", "ogg", "Sounds.wav\\Click"},
        {"Click", "wav", "ogg", "Click"},
    };
    for (const ExtensionCase& c : extensions)
    {
        SCOPED_TRACE(c.path);
        std::string path = c.path;
        ReplaceExtension(path, c.from, c.to);
        EXPECT_EQ(path, c.expected);
    }
    EXPECT_EQ(GetArchiveDisplayName(nullptr), "<any>");
}

// Files of one folder are judged one after another while the folder under the same text changes:
// each answer is the one the disk gives at that moment, and a last component that is a link is
// followed wherever the folder's answer came from.
TEST(FileUtilities, IsInSystemFolderFollowsTheFolderAsItIsNow)
{
    TempDir root;
    const std::string game = root / "game";
    MakeFolders(game);
    MakeFolders(root / "elsewhere");
    WriteTextFile(game + "/plain", "x");
    ASSERT_EQ(symlink("/usr/bin", (game + "/tools").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", (game + "/config").c_str()), 0);
    ASSERT_EQ(symlink("velmoran-missing", (game + "/dangling").c_str()), 0);

    struct Round
    {
        const char* state;
        std::function<void()> change;
        bool plainNames; // the expected answer for "plain" and for a name that does not exist
    };
    const Round rounds[] = {
        {"a real folder", [] {}, false},
        {"a link into /usr/share",
         [&]
         {
             fs::rename(game, root / "game.old");
             fs::create_symlink("/usr/share", game);
         },
         true},
        {"a new real folder",
         [&]
         {
             fs::remove(game);
             fs::create_directory(game);
         },
         false},
        {"a link to another real folder",
         [&]
         {
             fs::remove(game);
             fs::create_directory_symlink(root / "elsewhere", game);
         },
         false},
        {"the first folder again",
         [&]
         {
             fs::remove(game);
             fs::rename(root / "game.old", game);
         },
         false},
    };
    for (const Round& round : rounds)
    {
        SCOPED_TRACE(round.state);
        round.change();
        EXPECT_EQ(IsInSystemFolder(game + "/plain"), round.plainNames);
        EXPECT_EQ(IsInSystemFolder(game + "/velmoran-new"), round.plainNames);
        EXPECT_EQ(IsInSystemFolder(game + "\\plain"), round.plainNames);
    }
    // The links of the first folder, asked for right after a plain name of that folder.
    const std::pair<const char*, bool> links[] = {
        {"tools", true}, {"config", true}, {"dangling", false}, {"plain", false}};
    for (const auto& [name, expected] : links)
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(IsInSystemFolder(game + "/plain"));
        EXPECT_EQ(IsInSystemFolder(game + "/" + name), expected);
    }
}

class RegistryPaths : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
    }
    void TearDown() override
    {
        KRegFlush();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }
    TempDir m_dir;
};

TEST_F(RegistryPaths, AValueNamesAFolderAFileOrNothing)
{
    const std::string game = m_dir / "Game";
    MakeFolders(game + "/Game.app/Contents");
    MakeFolders(m_dir / "Other");
    WriteTextFile(m_dir / "Other/file.txt", "x");
    std::vector<uint8_t> alias;
    ASSERT_TRUE(Velmoran::Platform::MakeAliasRecord((m_dir / "Other").c_str(), alias));
    ASSERT_TRUE(KRegSaveString("Velmoran\\Game", "InstallPath", Velmoran::k_regRootUser, (game + "/Game.app").c_str(), 0));
    ASSERT_TRUE(KRegSaveString("Velmoran\\Game", "Folder", Velmoran::k_regRootUser, game.c_str(), 0));
    ASSERT_TRUE(KRegSaveString("Velmoran\\Game", "File", Velmoran::k_regRootUser, (m_dir / "Other/file.txt").c_str(), 0));
    ASSERT_TRUE(KRegSaveString("Velmoran\\Game", "Gone", Velmoran::k_regRootUser, (m_dir / "gone").c_str(), 0));
    ASSERT_TRUE(KRegSaveData("Velmoran\\Game", "Alias", Velmoran::k_regRootUser, alias.data(), uint32_t(alias.size()), 0));
    ASSERT_TRUE(KRegSaveString("Velmoran\\Game", "Plain", Velmoran::k_regRootUser, (game + "/Game.app").c_str(), 0));

    struct Case
    {
        const char* value;
        std::string expected;
    };
    const Case cases[] = {
        {"InstallPath", ToInternalPath(game) + "\\"},
        {"Plain", ToInternalPath(game) + "\\Game.app\\"},
        {"Folder", ToInternalPath(game) + "\\"},
        {"File", ToInternalPath(m_dir / "Other/file.txt")},
        {"Alias", ToInternalPath(m_dir / "Other") + "\\"},
        {"Gone", ""},
        {"Missing", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(LoadRegistryPath("Velmoran\\Game", c.value, Velmoran::k_regRootUser), c.expected);
    }
    EXPECT_EQ(GetRegistryPath("Velmoran\\Game/InstallPath/ignored", Velmoran::k_regRootUser),
              ToInternalPath(game) + "\\");
}

TEST(FileUtilities, GameArchiveChecks)
{
    TempDir dir;
    const std::string game = ToInternalPath(dir / "Game") + "\\";
    MakeFolders(dir / "Game/Data/frFR");
    MakeFolders(dir / "Game/Data/deDE");
    WriteTextFile(dir / "Game/Data/expansion.DRQ", "");
    WriteTextFile(dir / "Game/Data/deDE/expansion-locale-deDE.DRQ", "");
    EXPECT_TRUE(IsExpansionLocaleCorrupted(game, "frFR"));
    EXPECT_FALSE(IsExpansionLocaleCorrupted(game, "deDE"));
    EXPECT_FALSE(IsExpansionLocaleCorrupted(game, "esES")) << "no locale folder";

    // The common-archive level of the first call holds for the run, whatever later calls pass.
    TempDir other;
    MakeFolders(other / "Data");
    WriteTextFile(other / "Data/common.DRQ", "");
    WriteTextFile(other / "Data/common-2.DRQ", "");
    MakeFolders(other / "Sub");
    EXPECT_EQ(GetCommonArchiveLevel(ToInternalPath(other / "Sub") + "\\"), 3) << "found in the parent";
    EXPECT_EQ(GetCommonArchiveLevel(game), 3);
}

TEST(FileUtilities, CollectTreeListsEachLevelBeforeItsSubtrees)
{
    TempDir dir;
    MakeFolders(dir / "t/a/aa");
    MakeFolders(dir / "t/b");
    WriteTextFile(dir / "t/f", "");
    WriteTextFile(dir / "t/a/g", "");
    WriteTextFile(dir / "t/a/aa/h", "");
    WriteTextFile(dir / "t/b/i", "");
    std::vector<std::string> files;
    std::vector<std::string> folders;
    const std::string t = dir / "t";
    ASSERT_TRUE(CollectTree(t, files, folders, 3));
    // Enumeration order within one folder is the system's; the shape is what counts.
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(files.front(), t + "\\f");
    const auto a = std::find(folders.begin(), folders.end(), t + "\\a");
    const auto aa = std::find(folders.begin(), folders.end(), t + "\\a\\aa");
    ASSERT_NE(a, folders.end());
    EXPECT_LT(a, aa);
    EXPECT_EQ(files.size(), 4u);
    files.clear();
    folders.clear();
    EXPECT_FALSE(CollectTree(t, files, folders, 2)) << "deeper than the depth";
    EXPECT_FALSE(CollectTree(t, files, folders, 0));
}

TEST(FileUtilities, MoveFolderTreeMovesFourteenLevelsButNotFifteen)
{
    struct Case
    {
        int levels;
        bool moved;
    };
    for (const Case c : {Case{14, true}, Case{15, false}})
    {
        SCOPED_TRACE(c.levels);
        TempDir dir;
        const std::string deepest = Nested(dir / "src", c.levels);
        MakeFolders(deepest);
        WriteTextFile(deepest + "/deep.txt", "deep");
        WriteTextFile(dir / "src/top.txt", "top");
        const InstallerStatus result = MoveFolderTree(dir / "src", dir / "dst", false);
        if (c.moved)
        {
            EXPECT_EQ(result, InstallerStatus());
            EXPECT_EQ(ReadTextFile(Nested(dir / "dst", c.levels) + "/deep.txt"), "deep");
            EXPECT_EQ(ReadTextFile(dir / "dst/top.txt"), "top");
            EXPECT_FALSE(Exists(dir / "src"));
        }
        else
        {
            EXPECT_EQ(result.m_severity, k_severityError);
            EXPECT_NE(result.m_message.find(dir / "dst"), std::string::npos) << result;
            EXPECT_TRUE(Exists(deepest + "/deep.txt"));
            EXPECT_FALSE(Exists(dir / "dst"));
        }
    }
}

TEST(FileUtilities, MoveFolderTreeKeepsExistingFilesWhenAsked)
{
    TempDir dir;
    MakeFolders(dir / "src/sub");
    MakeFolders(dir / "dst/sub");
    WriteTextFile(dir / "src/sub/a", "new");
    WriteTextFile(dir / "src/b", "new b");
    WriteTextFile(dir / "dst/sub/a", "old");
    EXPECT_EQ(MoveFolderTree(dir / "src", dir / "dst", true), InstallerStatus());
    EXPECT_EQ(ReadTextFile(dir / "dst/sub/a"), "old");
    EXPECT_EQ(ReadTextFile(dir / "dst/b"), "new b");
    EXPECT_FALSE(Exists(dir / "src"));

    // Without the flag an existing file is a warning and the rest still moves.
    MakeFolders(dir / "src2");
    WriteTextFile(dir / "src2/b", "newer b");
    WriteTextFile(dir / "src2/c", "c");
    const InstallerStatus result = MoveFolderTree(dir / "src2", dir / "dst", false);
    EXPECT_EQ(result.m_severity, k_severityWarning);
    EXPECT_NE(result.m_message.find(dir / "dst/b"), std::string::npos) << result;
    EXPECT_EQ(ReadTextFile(dir / "dst/c"), "c");
    EXPECT_EQ(ReadTextFile(dir / "dst/b"), "new b");
}

TEST(FileUtilities, TreeWalksNeverFollowLinks)
{
    TempDir dir;
    MakeFolders(dir / "outside");
    WriteTextFile(dir / "outside/victim.temp", "keep");
    MakeFolders(dir / "tree/sub");
    WriteTextFile(dir / "tree/a.temp", "");
    WriteTextFile(dir / "tree/a.TEMP", "");
    WriteTextFile(dir / "tree/a.temp.bak", "");
    WriteTextFile(dir / "tree/sub/b.temp", "");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "outside/victim.temp").c_str(), (dir / "tree/file-link.temp").c_str()), 0);

    EXPECT_EQ(DeleteFilesWithExtension(dir / "tree", "temp", 6), InstallerStatus());
    EXPECT_FALSE(Exists(dir / "tree/a.temp"));
    EXPECT_TRUE(Exists(dir / "tree/a.TEMP"));
    EXPECT_TRUE(Exists(dir / "tree/a.temp.bak"));
    EXPECT_FALSE(Exists(dir / "tree/sub")) << "emptied folders go";
    EXPECT_FALSE(Exists(dir / "tree/file-link.temp")) << "a link is deleted as itself";
    EXPECT_TRUE(Exists(dir / "tree/link"));
    EXPECT_EQ(ReadTextFile(dir / "outside/victim.temp"), "keep");

    // A moved link is still a link, pointing where it did; the outside folder is untouched.
    EXPECT_EQ(MoveFolderTree(dir / "tree", dir / "moved", false), InstallerStatus());
    EXPECT_TRUE(fs::is_symlink(dir / "moved/link"));
    EXPECT_EQ(ReadTextFile(dir / "outside/victim.temp"), "keep");
    EXPECT_TRUE(Exists(dir / "outside"));

    // A tree that is itself a link is not walked.
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "linked-tree").c_str()), 0);
    EXPECT_EQ(DeleteFilesWithExtension(dir / "linked-tree", "temp", 6), InstallerStatus());
    EXPECT_EQ(ReadTextFile(dir / "outside/victim.temp"), "keep");
}

// The leftover clean-up after an install: files with a leftover extension go (trash only beside
// its object), then the folders of that extension that are empty and the folders this emptied.
// What a leftover-named folder holds under other names is the user's and stays.
TEST(FileUtilities, LeftoverCleanUpRemovesFilesAndOnlyTheFoldersItEmptied)
{
    struct Case
    {
        const char* path; // ending in '/' for a folder, "->target" for a link
        bool stays;
    };
    const Case cases[] = {
        {"Cache/", true},                   // a new empty folder of the install
        {"a.txt.temp", false},              // a temporary file
        {"Cache.temp/", false},             // an empty temporary folder a killed run left
        {"Data.temp/", true},               // a temporary folder holding a file of another name
        {"Data.temp/half.bin", true},
        {"b.txt.0badf00d.temp", false},
        {"mods.temp/", true},               // the user's folders with leftover-like names
        {"mods.temp/mymod.dat", true},
        {"Screens.Temporary/", true},
        {"Screens.Temporary/shot.png", true},
        {"Backup.Trash/", true},
        {"Backup.Trash/save.dat", true},
        {".Trash/", true},
        {".Trash/recovered.doc", true},
        {"Data/", true},
        {"Data/.temp/", true},
        {"Data/.temp/cache.bin", true},
        {"Empty.Trash/", true},             // nothing at Empty
        {"Box/", true},
        {"Box.Trash/", false},              // empty, and Box is back in place
        {"old.txt.Trash", true},            // nothing at old.txt: maybe its only copy
        {"kept.txt", true},
        {"kept.txt.Trash", false},          // kept.txt is back in place
        {"kept.txt.1234abcd.Trash", true},  // nothing at "kept.txt.1234abcd"
        {"save", true},
        {"save.20261219.Trash", true},      // nothing at "save.20261219"
        {"Gone.0000ffff.Trash/", true},
        {"Gone.0000ffff.Trash/x", true},
        {"target.txt", true},
        {"linked->target.txt", true},
        {"linked.Trash", true},             // a link at the object's name is not the object
        {"only/", false},                   // emptied by the clean-up, upwards
        {"only/deeper/", false},
        {"only/deeper/c.temp", false},
        {"only/deeper/d.Temporary", false},
        {"mixed/", true},
        {"mixed/d.temp", false},
        {"mixed/e.txt", true},
        {"mixed/.Trash", true},             // names no object
        {"gone.temp", false},
        {"gone.temp.Trash", true},          // its object went in the turn of the temporaries
        {"two/", false},                    // emptied only once the second turn is over
        {"two/f.temp", false},
        {"two/g.Temporary", false},
    };
    TempDir dir;
    const std::string root = dir / "G";
    MakeFolders(root);
    for (const Case& c : cases)
    {
        const std::string entry = c.path;
        const size_t arrow = entry.find("->");
        std::string path = root + "/" + entry.substr(0, arrow);
        if (arrow != std::string::npos)
            ASSERT_EQ(symlink(entry.substr(arrow + 2).c_str(), path.c_str()), 0) << path;
        else if (path.back() == '/')
            MakeFolders(path);
        else
            WriteTextFile(path, c.path);
    }
    // The install's clean-up: the three extensions in turn over one walk of the tree.
    EXPECT_EQ(DeleteFilesWithExtensions(ToInternalPath(root), {"temp", "Temporary", "Trash"}, 6), InstallerStatus());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const std::string entry = c.path;
        EXPECT_EQ(fs::exists(fs::symlink_status(root + "/" + entry.substr(0, entry.find("->")))), c.stays);
    }
}

TEST(FileUtilities, CheckDiskSpaceAcceptsANeedEqualToTheFreeSpace)
{
    // The process table's volume has no free bytes and never gains any, so the boundary is exact.
    InstallerLocalization->Clear();
    struct Case
    {
        const char* path;
        uint64_t need;
        int32_t severity;
    };
    const Case cases[] = {
        {"/proc/no such folder/x", 0, k_severitySuccess},
        {"/proc/no such folder/x", 1, k_severityError},
        {"/proc", 1u << 20, k_severityError},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.need);
        const InstallerStatus result = CheckDiskSpace(c.path, "Game", "%s needs %s of %s", c.need);
        EXPECT_EQ(result.m_severity, c.severity) << result;
    }
    EXPECT_EQ(CheckDiskSpace("/proc", "Game", "%s: %s free, %s needed", 1u << 20).m_message,
              "Game: <0.0MB> free, <1.0MB> needed");
}

} // namespace
