/*
 * Runs the folder permission check and the widening against real trees in a temporary folder.
 * Helpers give files and folders exact modes, then read the modes back from disk, so a test
 * compares what the file system holds as well as the returned result. A folder that already passes
 * the check is expected to stay untouched; otherwise 0074 is added to it and to what lies below.
 * Links inside the tree, objects of another user and refused changes are the exceptions covered.
 */
#include "installer/services/FolderPermissions.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

// The tree as find lists it: each path below root with its mode in octal, as stat -c %a prints it.
std::string Modes(const std::string& root)
{
    // The root is passed as $0, so the shell never parses its characters. Entering it first makes
    // the listed paths relative, which lets two trees at different places compare equal, and
    // sorting removes the order in which find met the entries.
    Velmoran::Testing::ProgramResult listed =
        RunProgram({"sh", "-c", "cd \"$0\" && find . -exec stat -c '%n %a' {} + | sort", root});
    EXPECT_EQ(listed.status, 0);
    return listed.output;
}

mode_t ModeOf(const std::string& path)
{
    // lstat reports on a link itself instead of its target. The zeroed structure makes the result
    // 0 when the call fails.
    struct stat info = {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

void MakeFolder(const std::string& path, mode_t mode)
{
    Velmoran::Testing::MakeFolders(path);
    // The umask can trim the mode a folder is created with, so the exact mode is set afterwards.
    // Only the last folder of the path gets it.
    chmod(path.c_str(), mode);
}

void MakeFile(const std::string& path, mode_t mode)
{
    // The text is written before the mode is set, because a file with mode 0000 could not be
    // opened for writing except by root.
    WriteTextFile(path, "data");
    chmod(path.c_str(), mode);
}

// Undoes chattr +i however the test ends, so the temporary folder can be removed.
class Immutable
{
public:
    explicit Immutable(std::string path) : m_path(std::move(path))
    {
        m_set = RunProgram({"chattr", "+i", m_path}).status == 0;
    }
    ~Immutable()
    {
        if (m_set)
            RunProgram({"chattr", "-i", m_path});
    }
    // A copy would clear the flag when it is destroyed, while the first object still counts on it.
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool IsSet() const { return m_set; }

private:
    std::string m_path;
    bool m_set = false;
};

} // namespace

TEST(FolderPermissions, TheCheckWantsOneBitOfEachMask)
{
    TempDir dir;
    struct Case
    {
        mode_t mode;
        bool passes;
    };
    // The passing rows have group execute (010) together with group write (020) or read for others
    // (004): 0770 has 010 and 020, 0714 has 010 and 004. 0750 has 010 but neither partner, while
    // 0704 and 0720 have a partner but lack 010.
    const Case cases[] = {
        {0775, true},  {0754, true},  {0770, true},  {0714, true},  {0700, false},
        {0750, false}, {0704, false}, {0720, false}, {0000, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        std::string folder = dir / std::to_string(c.mode);
        MakeFolder(folder, c.mode);
        EXPECT_EQ(CheckFolderPermissions(folder.c_str(), 2), c.passes);
    }
    EXPECT_FALSE(CheckFolderPermissions((dir / "missing").c_str(), 2));
    EXPECT_FALSE(WidenFolderPermissions((dir / "missing").c_str()));
    EXPECT_FALSE(CheckFolderPermissions(nullptr, 2));
}

TEST(FolderPermissions, WideningLeavesWhatChmodLeavesAndNothingBeyondTheTree)
{
    TempDir dir;
    std::string outside = dir / "outside";
    MakeFile(outside, 0600);
    std::string ours = dir / "ours";
    MakeFolder(ours, 0700);
    MakeFolder(ours + "/Data", 0700);
    MakeFolder(ours + "/Data/Deep", 0711);
    MakeFolder(ours + "/Open", 0755);
    MakeFile(ours + "/Game", 0644);
    MakeFile(ours + "/Data/a.drq", 0644);
    MakeFile(ours + "/Data/Deep/secret", 0600);
    MakeFile(ours + "/Data/Deep/none", 0000);
    MakeFile(ours + "/Open/tool", 0755);
    // Three links a walk must not follow: one leads out of the tree, one back up to its parent
    // folder and one to itself.
    ASSERT_EQ(symlink(outside.c_str(), (ours + "/Data/link").c_str()), 0);
    ASSERT_EQ(symlink("..", (ours + "/Data/Deep/up").c_str()), 0);
    ASSERT_EQ(symlink("loop", (ours + "/Open/loop").c_str()), 0);
    std::string theirs = dir / "theirs";
    // The copy is taken before the widening and keeps modes and links, so chmod -R on it gives the
    // expected result for the same starting tree. For example, 0711 becomes 0775 and 0000 becomes
    // 0074.
    ASSERT_EQ(RunProgram({"cp", "-a", ours, theirs}).status, 0);
    ASSERT_EQ(RunProgram({"chmod", "-R", "g+rwx,o+r", theirs}).status, 0);

    EXPECT_TRUE(WidenFolderPermissions(ours.c_str()));
    EXPECT_EQ(Modes(ours), Modes(theirs));
    EXPECT_EQ(ModeOf(ours), 0774u);
    EXPECT_EQ(ModeOf(ours + "/Game"), 0674u);
    EXPECT_EQ(ModeOf(outside), 0600u) << "a link below is not followed";
    EXPECT_EQ(ReadTextFile(ours + "/Data/a.drq"), "data");
}

TEST(FolderPermissions, AFolderThatPassesIsLeftAsItIs)
{
    TempDir dir;
    std::string folder = dir / "Game";
    // 0755 holds 010 and 004 and so passes, which is why the private file below must keep 0600
    // although widening would make it 0674.
    MakeFolder(folder, 0755);
    MakeFile(folder + "/private", 0600);
    EXPECT_TRUE(WidenFolderPermissions(folder.c_str()));
    EXPECT_EQ(ModeOf(folder + "/private"), 0600u);
}

// The path handed in is followed when it is a link, unlike links met below it, so the target and
// its contents change.
TEST(FolderPermissions, AFolderNamedThroughALinkIsWidened)
{
    TempDir dir;
    std::string folder = dir / "Game";
    MakeFolder(folder, 0700);
    MakeFile(folder + "/file", 0600);
    std::string link = dir / "Shortcut";
    ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
    EXPECT_FALSE(CheckFolderPermissions(link.c_str(), 2));
    EXPECT_TRUE(WidenFolderPermissions(link.c_str()));
    EXPECT_EQ(ModeOf(folder), 0774u);
    EXPECT_EQ(ModeOf(folder + "/file"), 0674u);
    EXPECT_TRUE(CheckFolderPermissions(link.c_str(), 2));
}

TEST(FolderPermissions, AnotherUsersObjectKeepsItsMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to nobody needs root";
    TempDir dir;
    std::string folder = dir / "Game";
    MakeFolder(folder, 0700);
    MakeFile(folder + "/theirs", 0600);
    MakeFile(folder + "/ours", 0600);
    ASSERT_EQ(chown((folder + "/theirs").c_str(), 65534, 65534), 0);
    // Root could change the other user's file, so its unchanged 0600 shows that it was skipped,
    // and skipping does not turn the result into a failure.
    EXPECT_TRUE(WidenFolderPermissions(folder.c_str()));
    EXPECT_EQ(ModeOf(folder + "/theirs"), 0600u);
    EXPECT_EQ(ModeOf(folder + "/ours"), 0674u);
}

TEST(FolderPermissions, ARefusedChangeFailsTheWideningAndTheRestIsWidened)
{
    TempDir dir;
    // The folder itself is changed first, so a refusal there is followed by every other change.
    for (const char* refused : {"", "/Data/locked"})
    {
        SCOPED_TRACE(refused);
        std::string folder = dir / (refused[0] ? "GameWithALockedFile" : "LockedGame");
        MakeFolder(folder, 0700);
        MakeFolder(folder + "/Data", 0700);
        MakeFile(folder + "/Data/locked", 0644);
        MakeFile(folder + "/Data/free", 0644);
        MakeFile(folder + "/last", 0600);
        // The flag is set after the tree is filled, since an immutable folder accepts no new
        // entries. It covers this one object, so entries below a locked folder can still change,
        // and it is cleared at the end of each round, before the temporary folder goes.
        Immutable locked(folder + refused);
        if (!locked.IsSet())
            GTEST_SKIP() << "chattr +i needs root and a volume that keeps the flag";
        EXPECT_FALSE(WidenFolderPermissions(folder.c_str()));
        EXPECT_EQ(ModeOf(folder + refused), refused[0] ? 0644u : 0700u);
        // Only the added bits are compared, because the two files start from different modes, 0644
        // and 0600.
        for (const char* widened : {"/Data/free", "/last"})
            EXPECT_EQ(ModeOf(folder + widened) & 074, 074u) << widened;
        EXPECT_EQ(ModeOf(folder + "/Data"), 0774u);
    }
}
