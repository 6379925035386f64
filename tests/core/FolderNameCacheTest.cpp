// Names that do not exist as spelled are matched from a cache of folder listings; these tests
// change the folders behind its back (other processes, other threads, a forked child) and check
// that every answer is the one a fresh read of the folder would give.
#include "core/Error.h"
#include "core/File.h"
#include "core/FolderNameCacheInternal.h"
#include "core/Memory.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Velmoran;
using namespace Velmoran::File;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

void Shell(const std::string& script)
{
    ASSERT_EQ(RunProgram({"sh", "-c", script}).status, 0) << script;
}

std::string Quoted(const std::string& path)
{
    return "'" + path + "'";
}

std::string Load(const std::string& path)
{
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!LoadFile(path.c_str(), &data, &size))
        return "<none>";
    std::string text(reinterpret_cast<char*>(data), size);
    Memory::Free(data);
    return text;
}

// The watches the process's change feeds hold, as the kernel lists them.
size_t HeldWatches()
{
    size_t watches = 0;
    for (int fd = 0; fd < 1024; ++fd)
    {
        char link[64];
        char target[64] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) <= 0 || std::string(target) != "anon_inode:inotify")
            continue;
        const std::string info = ReadTextFile("/proc/self/fdinfo/" + std::to_string(fd));
        for (size_t at = info.find("inotify wd:"); at != std::string::npos; at = info.find("inotify wd:", at + 1))
            ++watches;
    }
    return watches;
}

} // namespace

TEST(FolderNameCache, ChangesMadeByAnotherProcessAreSeen)
{
    TempDir dir;
    Testing::MakeFolders(dir / "Data");
    WriteTextFile(dir / "Data/Keep.txt", "kept");
    const std::string data = dir / "Data";
    ASSERT_EQ(Exists((data + "/new.TXT").c_str()), missing);
    ASSERT_EQ(Load(data + "/keep.TXT"), "kept");

    struct Step
    {
        const char* script; // run by sh in the folder dir
        const char* asked;  // a spelling relative to dir
        std::string expected;
    };
    const Step steps[] = {
        {"echo new >Data/New.txt", "Data/new.TXT", "new\n"},
        {"true", "DATA/NEW.txt", "new\n"},
        // An exact match wins over its case twin; a spelling that is neither is ambiguous.
        {"echo twin >Data/NEW.txt", "Data/NEW.txt", "twin\n"},
        {"true", "Data/New.txt", "new\n"},
        {"true", "Data/new.txt", "<none>"},
        {"rm Data/NEW.txt", "Data/new.txt", "new\n"},
        {"rm Data/New.txt", "Data/new.txt", "<none>"},
        // The same for a name spelled in lower case, as most are, and its twin.
        {"echo low >Data/low.txt", "Data/LOW.txt", "low\n"},
        {"echo up >Data/LOW.txt", "Data/low.txt", "low\n"},
        {"true", "Data/LOW.txt", "up\n"},
        {"true", "Data/Low.txt", "<none>"},
        {"rm Data/LOW.txt", "Data/Low.TXT", "low\n"},
        {"echo up >Data/LOW.txt && rm Data/low.txt", "Data/low.txt", "up\n"},
        {"rm Data/LOW.txt", "Data/low.txt", "<none>"},
        {"mv Data/Keep.txt Data/Moved.txt", "Data/moved.TXT", "kept"},
        {"true", "Data/keep.txt", "<none>"},
        // The folder itself replaced by another of the same name.
        {"mv Data Old && mkdir Data && echo other >Data/Other.txt", "Data/other.TXT", "other\n"},
        {"true", "data/moved.txt", "<none>"},
        {"true", "old/MOVED.txt", "kept"},
        {"mkdir Data/Sub && echo deep >Data/Sub/Deep.txt", "data/sub/DEEP.TXT", "deep\n"},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(std::string(step.script) + " then " + step.asked);
        Shell("cd " + Quoted(dir.Path()) + " && " + step.script);
        EXPECT_EQ(Load(dir / step.asked), step.expected);
    }
    SetLastErrorCode(0);
    Shell("cd " + Quoted(dir.Path()) + " && echo a >Data/Twin && echo b >Data/TWIN");
    EXPECT_EQ(Exists((data + "/twin").c_str()), missing);
    EXPECT_EQ(GetLastErrorCode(), 8) << "two case variants of a missing spelling are an error";
}

TEST(FolderNameCache, ForkedChildLeavesTheParentsChangesAlone)
{
    TempDir dir;
    Testing::MakeFolders(dir / "Data");
    ASSERT_EQ(Exists((dir / "Data/later.txt").c_str()), missing);
    Shell("echo later >" + Quoted(dir / "Data/Later.txt"));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child asks in the same folder; its answers must not consume the parent's changes.
        bool ok = Exists((dir / "Data/LATER.txt").c_str()) == k_kindFile &&
                  Exists((dir / "Data/never.txt").c_str()) == missing;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Load(dir / "Data/later.TXT"), "later\n");
}

// Once the watching stops no watch is held (the process's exit would wait for the kernel to retire
// it), and matching goes on from fresh listings, changes made since included.
TEST(FolderNameCache, StoppedWatchingHoldsNoWatchAndStillMatches)
{
    TempDir dir;
    Testing::MakeFolders(dir / "Data");
    WriteTextFile(dir / "Data/Keep.txt", "kept");
    pid_t child = fork(); // a cache of its own, left stopped when the child ends
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const bool watched = Load(dir / "Data/KEEP.txt") == "kept" && PosixInternal::CachedFolderCount() == 1 &&
                             HeldWatches() == 1;
        PosixInternal::StopWatchingFolders();
        const bool released = PosixInternal::CachedFolderCount() == 0 && HeldWatches() == 0;
        WriteTextFile(dir / "Data/Later.txt", "later");
        const bool matched = Load(dir / "Data/later.TXT") == "later" && Load(dir / "data/keep.txt") == "kept" &&
                             Exists((dir / "Data/never.txt").c_str()) == missing;
        const bool stillNone = PosixInternal::CachedFolderCount() == 0 && HeldWatches() == 0;
        _exit((watched ? 0 : 1) | (released ? 0 : 2) | (matched ? 0 : 4) | (stillNone ? 0 : 8));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not watched at first, 2: a watch held after the stop, "
                                         "4: a wrong match, 8: watched again";
}

TEST(FolderNameCache, ManyFoldersAndThreadsAtOnce)
{
    TempDir dir;
    constexpr int k_threads = 8;
    constexpr int k_files = 150;
    constexpr int k_folders = 80; // more than the cache keeps, so folders are dropped and read again
    for (int f = 0; f < k_folders; ++f)
        Testing::MakeFolders(dir / ("Folder" + std::to_string(f)));

    // The file stack is built by its first call, which must not race with others.
    ASSERT_EQ(Exists(dir.Path().c_str()), k_kindFolder);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
    {
        threads.emplace_back([&dir, t] {
            for (int i = 0; i < k_files; ++i)
            {
                std::string folder = dir / ("Folder" + std::to_string((t * k_files + i) % k_folders));
                std::string stem = "/Thread" + std::to_string(t) + "_File" + std::to_string(i);
                std::string upper = folder + stem + ".DAT";
                std::string lower = folder + "/thread" + std::to_string(t) + "_file" + std::to_string(i) + ".dat";
                EXPECT_EQ(Exists(lower.c_str()), missing) << lower;
                EXPECT_TRUE(Touch((folder + stem + ".Dat").c_str(), k_modeCreateNewForWrite)) << stem;
                EXPECT_EQ(Exists(upper.c_str()), k_kindFile) << upper;
                if (i % 2)
                {
                    EXPECT_TRUE(Delete(lower.c_str())) << lower;
                }
                EXPECT_EQ(Exists(upper.c_str()), i % 2 ? missing : k_kindFile) << upper;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(PosixInternal::CachedFolderCount(), 64u);

    size_t listed = 0;
    for (int f = 0; f < k_folders; ++f)
    {
        Testing::ProgramResult found = RunProgram({"find", dir / ("Folder" + std::to_string(f)), "-type", "f"});
        for (char c : found.output)
            listed += c == '\n';
    }
    EXPECT_EQ(listed, size_t(k_threads * (k_files / 2)));
}
