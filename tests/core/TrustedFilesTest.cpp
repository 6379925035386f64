// What another account could have planted is never trusted: the check on files and folders read
// for trust, the message log's own rule, the explicit modes of folders made for trust, and the
// clean-up of private temporary folders that ended runs left behind.
#include "platform/Folders.h"
#include "platform/TrustedFiles.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Platform::Trust;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::ReadTree;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

// chown takes a bare number, so no account with this id has to exist.
constexpr uid_t k_nobody = 65534;

// The effective user decides whether chown may give a file to another owner.
bool IsRoot()
{
    return geteuid() == 0;
}

// lstat looks at a link itself and not at its target. The mask drops the file type, so 0100600
// becomes 0600. If lstat fails, the zeroed struct yields 0 and the expectation has already failed.
mode_t ModeOf(const std::string& path)
{
    struct stat info = {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Each case makes one object at `path`; `file` and `folder` are the verdicts as a file and as a
// folder.
struct TrustCase
{
    const char* label;
    // `dir` lets a case put a second object beside `path`, such as the target of a link.
    std::function<void(const std::string& path, const TempDir& dir)> make;
    Trust file;
    Trust folder;
};

TEST(TrustedFiles, OnlyARealObjectOfThisUserClosedToOthersIsTrusted)
{
    if (!IsRoot())
        GTEST_SKIP() << "files of another owner are made with chown";
    // Reading by others costs no trust; writing by the group or others does. The kind is settled
    // before the mode, so a group-writable file asked about as a folder is wrongKind and not
    // openToOthers. Each mode is set by chmod after the object is made, because the umask would
    // alter a mode given at creation.
    const TrustCase cases[] = {
        {"a private file", [](const std::string& p, const TempDir&) { WriteTextFile(p, "x"), chmod(p.c_str(), 0600); },
         Trust::trusted, Trust::wrongKind},
        {"a file others may read", [](const std::string& p, const TempDir&) { WriteTextFile(p, "x"), chmod(p.c_str(), 0644); },
         Trust::trusted, Trust::wrongKind},
        {"a private folder", [](const std::string& p, const TempDir&) { MakeFolders(p), chmod(p.c_str(), 0700); },
         Trust::wrongKind, Trust::trusted},
        {"group-writable", [](const std::string& p, const TempDir&) { WriteTextFile(p, "x"), chmod(p.c_str(), 0620); },
         Trust::openToOthers, Trust::wrongKind},
        {"a group-writable folder", [](const std::string& p, const TempDir&) { MakeFolders(p), chmod(p.c_str(), 0770); },
         Trust::wrongKind, Trust::openToOthers},
        {"writable by others", [](const std::string& p, const TempDir&) { WriteTextFile(p, "x"), chmod(p.c_str(), 0602); },
         Trust::openToOthers, Trust::wrongKind},
        {"another user's", [](const std::string& p, const TempDir&) {
             // The owner changes last, after the mode is already private, so ownership is the one
             // thing left to refuse.
             WriteTextFile(p, "x"), chmod(p.c_str(), 0600), (void)chown(p.c_str(), k_nobody, k_nobody); },
         Trust::foreignOwner, Trust::wrongKind},
        {"a link to a private file",
         [](const std::string& p, const TempDir& d) {
             // The target alone would pass as a file, so the verdict comes from the link, and it
             // is the same whichever kind is asked for.
             WriteTextFile(d / "target", "x"), chmod((d / "target").c_str(), 0600);
             fs::create_symlink(d / "target", p);
         },
         Trust::link, Trust::link},
        {"a FIFO", [](const std::string& p, const TempDir&) { mkfifo(p.c_str(), 0600); }, Trust::wrongKind, Trust::wrongKind},
        {"nothing", [](const std::string&, const TempDir&) {}, Trust::missing, Trust::missing},
    };
    for (const TrustCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A new folder for each case keeps one case's object and link target away from the next.
        TempDir dir;
        const std::string path = dir / "object";
        c.make(path, dir);
        EXPECT_EQ(Velmoran::Platform::CheckTrustedPath(path, false), c.file);
        EXPECT_EQ(Velmoran::Platform::CheckTrustedPath(path, true), c.folder);
        // The open checks what it opened, and no FIFO holds it.
        Trust opened = Trust::trusted;
        // `opened` starts as trusted, so a refusal that failed to set it would be noticed. A
        // descriptor comes back exactly when the verdict is trusted, and the caller closes it.
        const int file = Velmoran::Platform::OpenTrustedFile(path, opened);
        EXPECT_EQ(opened, c.file);
        EXPECT_EQ(file >= 0, c.file == Trust::trusted);
        if (file >= 0)
            close(file);
    }
}

TEST(TrustedFiles, TheMessageLogIsAFileOfThisUserThatOthersCannotWrite)
{
    if (!IsRoot())
        GTEST_SKIP() << "files of another owner are made with chown";
    struct Case
    {
        const char* label;
        std::function<void(const std::string& path, const TempDir& dir)> make;
        std::string why; // "" when the log can be used
    };
    // An empty reason marks the cases that must open. The log may be missing, in which case it is
    // made, but a link is refused even when it dangles, since creating through it would make its
    // target. Opening a FIFO for writing normally waits for a reader, so that case must fail at
    // once instead of hanging.
    const Case cases[] = {
        {"missing: created", [](const std::string&, const TempDir&) {}, ""},
        {"an earlier log", [](const std::string& p, const TempDir&) { WriteTextFile(p, "old\n"); }, ""},
        {"readable by others", [](const std::string& p, const TempDir&) { WriteTextFile(p, "old\n"), chmod(p.c_str(), 0644); },
         ""},
        {"group-writable", [](const std::string& p, const TempDir&) { WriteTextFile(p, "old\n"), chmod(p.c_str(), 0620); },
         "it can be written by other users"},
        {"writable by others", [](const std::string& p, const TempDir&) { WriteTextFile(p, "old\n"), chmod(p.c_str(), 0646); },
         "it can be written by other users"},
        {"another user's", [](const std::string& p, const TempDir&) {
             WriteTextFile(p, "old\n"), (void)chown(p.c_str(), k_nobody, k_nobody); },
         "it is owned by another user"},
        {"a link to a file of this user",
         [](const std::string& p, const TempDir& d) { WriteTextFile(d / "target", "old\n"), fs::create_symlink(d / "target", p); },
         "it is a symbolic link"},
        {"a dangling link",
         [](const std::string& p, const TempDir& d) { fs::create_symlink(d / "target", p); }, "it is a symbolic link"},
        {"a folder", [](const std::string& p, const TempDir&) { MakeFolders(p); }, "it cannot be opened"},
        {"a FIFO without a reader", [](const std::string& p, const TempDir&) { mkfifo(p.c_str(), 0600); },
         "it cannot be opened"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string path = dir / "messages.log";
        c.make(path, dir);
        const fs::path targetBefore = dir / "target";
        // True for the link to an existing file alone; the dangling link must still have no target
        // afterwards.
        const bool hadTarget = fs::exists(targetBefore);
        std::string why;
        const int file = Velmoran::Platform::OpenMessageLog(path, why);
        if (c.why.empty())
        {
            ASSERT_GE(file, 0) << why;
            ASSERT_EQ(write(file, "new\n", 4), 4);
            close(file);
            // Checking the end of the text serves both a new log and one that already held "old".
            EXPECT_TRUE(ReadTextFile(path).ends_with("new\n"));
            // symlink_status does not follow links, so the log itself must be a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        }
        else
        {
            EXPECT_LT(file, 0);
            // rfind from position 0 can match at the start alone, so the reason must begin with
            // this text and may go on with more detail.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        }
        // Nothing is ever made or changed at a link's target.
        EXPECT_EQ(fs::exists(targetBefore), hadTarget);
        if (hadTarget)
        {
            // The target's text must be as it was, without the line a usable log would get.
            EXPECT_EQ(ReadTextFile(targetBefore), "old\n");
        }
    }
}

// Short of descriptors, a walk's level cannot be examined: the system's reason is left in errno
// for the line that says so, whatever the walk closed after the failed open.
TEST(TrustedFiles, ALevelThatCannotBeOpenedLeavesTheSystemsReason)
{
    TempDir dir;
    MakeFolders(dir / "a/b");
    // Each level gets a mode that passes the check, so that the shortage of descriptors is the one
    // thing that can stop the walk.
    chmod((dir / "a").c_str(), 0700);
    chmod((dir / "a/b").c_str(), 0700);
    WriteTextFile(dir / "a/b/file", "x");
    chmod((dir / "a/b/file").c_str(), 0600);
    // Opened before the limit is lowered, so the walk's starting point does not use up a spare
    // descriptor.
    const int root = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    const std::string names[] = {"a", "b", "file"};
    struct Case
    {
        const char* name;
        int spare; // descriptors the call may open before the limit
        std::function<int(Velmoran::Platform::Trust&)> open;
    };
    const Case cases[] = {
        {"a walk's root", 0, [&](auto& trust) { return Velmoran::Platform::OpenTrustedFolder(dir / "a", trust); }},
        {"a file", 0, [&](auto& trust) { return Velmoran::Platform::OpenTrustedFile(dir / "a/b/file", trust); }},
        {"a level after one that passed", 1,
         [&](auto& trust) {
             // The one spare descriptor goes to the first level, so the failure comes at a later
             // one, while an earlier level is still open and has to be closed. That close must not
             // disturb errno.
             size_t passed = 0;
             return Velmoran::Platform::OpenTrustedLevels(root, names, false, passed, trust);
         }},
    };
    rlimit limit{};
    // The old limit is kept so that each case can put it back.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The lowest free descriptor and the ones after it: the limit lets `spare` of them be taken.
        const int next = dup(0);
        ASSERT_GE(next, 0);
        close(next);
        rlimit lowered = limit;
        // The limit is one above the highest descriptor allowed. If `next` is 7, a spare of 0
        // allows 0 to 6 and the next open fails, while a spare of 1 lets descriptor 7 be taken
        // first.
        lowered.rlim_cur = static_cast<rlim_t>(next + c.spare);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        errno = 0;
        Velmoran::Platform::Trust trust = Velmoran::Platform::Trust::trusted;
        const int opened = c.open(trust);
        // Copied at once, because setrlimit and the test's own checks may change errno.
        const int error = errno;
        // The limit goes back up before the expectations, as reporting a failure may itself need a
        // descriptor.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(opened, -1);
        EXPECT_EQ(trust, Velmoran::Platform::Trust::unreadable);
        EXPECT_EQ(error, EMFILE) << std::strerror(error);
        // Reached with a descriptor just when the expectation above has failed; it keeps the next
        // case's count right.
        if (opened >= 0)
            close(opened);
    }
    close(root);
}

TEST(TrustedFiles, TheStandardStreamsAreTheirDescriptors)
{
    for (const char* name : {"/dev/stdout", "/dev/stderr"})
    {
        SCOPED_TRACE(name);
        std::string why;
        const int file = Velmoran::Platform::OpenMessageLog(name, why);
        ASSERT_GE(file, 0) << why;
        struct stat opened = {};
        struct stat stream = {};
        ASSERT_EQ(fstat(file, &opened), 0);
        ASSERT_EQ(fstat(std::string(name) == "/dev/stdout" ? 1 : 2, &stream), 0);
        // An inode number can repeat on another device, so both numbers must agree before two
        // descriptors count as the same file.
        EXPECT_EQ(opened.st_ino, stream.st_ino);
        EXPECT_EQ(opened.st_dev, stream.st_dev);
        close(file);
    }
}

TEST(TrustedFiles, FoldersMadeForTrustAreTheOwnersAloneWhateverTheUmask)
{
    // Mask 002 would let group access through if the mode were left to it. Mask 0277 turns a
    // requested 0700 into 0500, a folder in which an ordinary user could not make the next level,
    // so each mode has to be set explicitly on the way down.
    for (mode_t mask : {mode_t(022), mode_t(002), mode_t(0277)})
    {
        SCOPED_TRACE(mask);
        TempDir dir;
        const mode_t old = umask(mask);
        const bool made = Velmoran::Platform::MakeFolders(dir / "a/b");
        // The umask belongs to the whole process, so it is restored before an assertion can leave
        // the test.
        umask(old);
        ASSERT_TRUE(made);
        EXPECT_EQ(ModeOf(dir / "a"), 0700u);
        EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);
        EXPECT_EQ(Velmoran::Platform::CheckTrustedPath(dir / "a/b", true), Trust::trusted);
    }
}

// The clean-up looks where the private temporary folders are made: TMPDIR here.
class AbandonedFolders : public ::testing::Test
{
protected:
    // Points the search for private folders at m_base and removes XDG_RUNTIME_DIR, so that it
    // cannot lead elsewhere. The old values are copied into strings first, because the pointers
    // from getenv may not survive setenv and unsetenv.
    void SetUp() override
    {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const char* tmpdir = std::getenv("TMPDIR");
        m_runtime = runtime ? runtime : "";
        m_tmpdir = tmpdir ? tmpdir : "";
        // Tells a variable that was unset from one that was set to nothing, so that TearDown
        // restores the right one of the two.
        m_hadRuntime = runtime != nullptr;
        m_hadTmpdir = tmpdir != nullptr;
        unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", m_base.Path().c_str(), 1);
    }
    void TearDown() override
    {
        // No else is needed here, since SetUp has already unset the variable.
        if (m_hadRuntime)
            setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
        if (m_hadTmpdir)
            setenv("TMPDIR", m_tmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    // A folder as an ended run leaves it: mode 0700, its lock file, its temporary data.
    std::string Leftover(const std::string& name)
    {
        const std::string folder = m_base / name;
        MakeFolders(folder + "/Velmoran Installer Temporary Data - 0000abcd/Pages");
        WriteTextFile(folder + "/Velmoran Installer Temporary Data - 0000abcd/Pages/index.html", "page");
        WriteTextFile(folder + "/lock", "");
        // The mode comes last and is set explicitly, because the folders above were made without
        // one; the first test shows that a 0755 folder is left alone.
        chmod(folder.c_str(), 0700);
        return folder;
    }

    // Members are built before SetUp runs, so both folders are made under the original TMPDIR. The
    // clean-up searches m_base; m_outside holds what it must not reach.
    TempDir m_base;
    TempDir m_outside;
    std::string m_runtime;
    std::string m_tmpdir;
    bool m_hadRuntime = false;
    bool m_hadTmpdir = false;
};

TEST_F(AbandonedFolders, OnlyFoldersOfEndedRunsGoAndNoLinkIsFollowed)
{
    MakeFolders(m_outside / "tree");
    WriteTextFile(m_outside / "tree/kept.txt", "kept");
    WriteTextFile(m_outside / "lock", "");
    // Taken before the clean-up and compared after it, to show that nothing was changed through a
    // link.
    const auto outsideBefore = ReadTree(m_outside.Path());

    // Its lock file exists but nobody holds the lock, which is how an ended run looks.
    const std::string ended = Leftover("velmoran-Ab12Cd");
    // A link inside an ended run's folder goes as a link; its target stays.
    fs::create_directory_symlink(m_outside / "tree", ended + "/linked");
    const std::string running = Leftover("velmoran-Run001");
    const int held = open((running + "/lock").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // An flock lock belongs to the open file and not to the process, so it stands in the way of
    // another open of the same file even inside this process.
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    // This variable hides the open() function for the rest of the test, so the descriptor above
    // has to be opened before it.
    const std::string open = Leftover("velmoran-Open01");
    chmod(open.c_str(), 0755);
    // Without a lock file nothing shows that the run has ended, so the folder stays.
    const std::string noLock = Leftover("velmoran-NoLock");
    fs::remove(noLock + "/lock");
    const std::string lockLink = Leftover("velmoran-LkLink");
    fs::remove(lockLink + "/lock");
    // The link leads to a file nobody has locked, so following it would make the run look ended.
    // The folder must stay.
    fs::create_symlink(m_outside / "lock", lockLink + "/lock");
    // The name fits but the entry is a link, so neither it nor the folder it leads to may go.
    fs::create_directory_symlink(m_outside.Path(), m_base / "velmoran-Linked");
    // Has the same content and mode as the ended run's folder and differs in the form of its name,
    // which is enough to keep it.
    const std::string otherName = Leftover("velmoran-test-abcdef");
    const std::string foreign = Leftover("velmoran-Foreign");
    const bool root = IsRoot();
    if (root)
    {
        ASSERT_EQ(chown(foreign.c_str(), k_nobody, k_nobody), 0);
    }

    Velmoran::Platform::RemoveAbandonedTemporaryFolders();

    // symlink_status also reports a link that dangles, so nothing of that name may be left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ended)));
    // Looks for a file deep inside, because a folder that was emptied but not removed would also
    // be a failure.
    for (const std::string& kept : {running, open, noLock, lockLink, otherName})
        EXPECT_TRUE(fs::exists(kept + "/Velmoran Installer Temporary Data - 0000abcd/Pages/index.html")) << kept;
    if (root)
    {
        EXPECT_TRUE(fs::exists(foreign + "/lock"));
    }
    EXPECT_TRUE(fs::is_symlink(m_base / "velmoran-Linked"));
    EXPECT_EQ(ReadTree(m_outside.Path()), outsideBefore);
    // Closing the descriptor gives up the lock, so this folder now looks like that of an ended
    // run.
    close(held);

    // Once its run has ended, the folder goes at the next start.
    Velmoran::Platform::RemoveAbandonedTemporaryFolders();
    EXPECT_FALSE(fs::exists(running));
}

TEST_F(AbandonedFolders, ThisProcesssOwnFolderIsHeldForItsLife)
{
    std::string own;
    ASSERT_TRUE(Velmoran::Platform::GetPrivateTemporaryFolder(own));
    // The folder is made once per process: run alone, this test sees it made under its TMPDIR.
    if (fs::path(own).parent_path() != fs::path(m_base.Path()))
        GTEST_SKIP() << "the process made its folder before this test";
    EXPECT_EQ(ModeOf(own), 0700u);
    EXPECT_TRUE(fs::is_regular_file(own + "/lock"));
    EXPECT_FALSE(fs::exists(own + "/.lock-new"));
    WriteTextFile(own + "/data.bin", "in use");
    // Another process's clean-up meets the lock this one holds.
    const auto result = Velmoran::Testing::RunProgram(
        {"flock", "--nonblock", "--exclusive", own + "/lock", "true"});
    // flock runs `true`, and so returns 0, if it gets the lock; with --nonblock it fails at once
    // when the lock is held.
    EXPECT_NE(result.status, 0);
    // The folder lies where the clean-up looks, and its own process is the one asking, yet the
    // held lock must keep it.
    Velmoran::Platform::RemoveAbandonedTemporaryFolders();
    EXPECT_EQ(ReadTextFile(own + "/data.bin"), "in use");
    fs::remove_all(own);
}

// Run by AKilledRunsFolderGoesAtTheNextStart: makes its private folder, names it, then waits.
TEST(AbandonedFoldersChild, MakeTheFolderAndWait)
{
    // The variable is both the sign that this is the child run and the path where the folder's
    // name goes.
    const char* record = std::getenv("VELMORAN_PRIVATE_FOLDER_RECORD");
    if (record == nullptr)
        GTEST_SKIP() << "only run as a child";
    std::string own;
    ASSERT_TRUE(Velmoran::Platform::GetPrivateTemporaryFolder(own));
    // Written before the record appears, because the parent reads this file as soon as it has the
    // folder's name.
    WriteTextFile(own + "/data.bin", "in use");
    WriteTextFile(std::string(record) + ".part", own);
    // A rename within one folder happens in one step, so the waiting parent finds either no record
    // or the whole name.
    fs::rename(std::string(record) + ".part", record);
    // Keeps the process alive, and with it the lock, until the parent's signal.
    pause();
}

TEST_F(AbandonedFolders, AKilledRunsFolderGoesAtTheNextStart)
{
    // Lies outside m_base, where the clean-up does not look.
    const std::string record = m_outside / "folder.txt";
    setenv("VELMORAN_PRIVATE_FOLDER_RECORD", record.c_str(), 1);
    // Starts this same test program again with a single test. The child inherits the TMPDIR that
    // SetUp set, so its folder is made in m_base.
    const pid_t child = Velmoran::Testing::StartProgram(
        {"/proc/self/exe", "--gtest_filter=AbandonedFoldersChild.MakeTheFolderAndWait"});
    // The child has its own copy of the environment by now, and programs started later must not
    // take themselves for it.
    unsetenv("VELMORAN_PRIVATE_FOLDER_RECORD");
    ASSERT_GT(child, 0);
    // Only ends a hang.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i)
        usleep(10000);
    // The wait lasts at most about 3000 * 10 ms, or 30 seconds, and goes on as soon as the record
    // exists.
    ASSERT_TRUE(fs::exists(record));
    const std::string folder = ReadTextFile(record);
    Velmoran::Platform::RemoveAbandonedTemporaryFolders();
    EXPECT_EQ(ReadTextFile(folder + "/data.bin"), "in use") << "the run is alive";
    // SIGKILL cannot be caught, so the child has no chance to tidy up, and the system closes its
    // descriptors and frees the lock.
    kill(child, SIGKILL);
    // Waits until the child is really gone, since the lock could still be held while it is ending.
    Velmoran::Testing::WaitForProgram(child);
    // The folder has outlived its process, so its removal below is the clean-up's doing.
    ASSERT_TRUE(fs::exists(folder));
    Velmoran::Platform::RemoveAbandonedTemporaryFolders();
    EXPECT_FALSE(fs::exists(folder));
}

} // namespace
