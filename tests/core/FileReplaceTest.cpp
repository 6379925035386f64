// A replacement handed over in pieces: the pieces land in order as one file, and a fill that stops
// leaves the old file and no temporary beside it.
#include "platform/FileReplace.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#include <mutex>
#include <string>
#include <vector>

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    while (dirent* entry = listing ? readdir(listing) : nullptr)
    {
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.emplace_back(entry->d_name);
    }
    if (listing)
        closedir(listing);
    return names;
}

TEST(FileReplace, PiecesLandInOrderAndAStoppedFillLeavesTheOldFile)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> pieces;
        size_t failAt; // the piece the fill refuses to make; pieces.size() when none
    };
    const Case cases[] = {
        {"no piece", {}, 0},
        {"one piece", {"whole"}, 1},
        {"several, one empty", {"first ", "", std::string(100000, 'x'), " last"}, 4},
        {"stopped before any", {"never"}, 0},
        {"stopped after one", {"first", "second"}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string path = folder / "file";
        WriteTextFile(path, "old");
        const bool whole = c.failAt == c.pieces.size();
        const bool replaced = Velmoran::Platform::ReplaceFile(
            path, 0600,
            [&](const Velmoran::Platform::PieceWriter& write)
            {
                for (size_t i = 0; i < c.pieces.size(); ++i)
                {
                    if (i == c.failAt)
                    {
                        errno = ENOSPC;
                        return false;
                    }
                    if (!write(c.pieces[i].data(), c.pieces[i].size()))
                        return false;
                }
                return true;
            });
        EXPECT_EQ(replaced, whole);
        std::string expected;
        for (const std::string& piece : c.pieces)
            expected += piece;
        EXPECT_EQ(ReadTextFile(path), whole ? expected : "old");
        EXPECT_EQ(Names(folder.Path()), std::vector<std::string>{"file"}) << "no temporary is left";
    }
}

std::mutex s_syncsLock;
std::string s_renamed;        // the name whose presence each sync notes; "" while none is watched
std::vector<bool> s_syncs;    // for each sync of a file system, whether the name was there as it began

// A sync started early (while the caller renames) makes nothing durable that the caller changes
// after it starts: the caller still makes the sync it waits for, once a file system, after its
// change.
TEST(FileReplace, AnEarlySyncLeavesTheSyncThatCountsToSync)
{
    TempDir folder;
    WriteTextFile(folder / "new.temp", "bytes");
    {
        std::lock_guard<std::mutex> guard(s_syncsLock);
        s_renamed = folder / "new";
    }
    {
        Velmoran::Platform::FileSystemSync durable;
        ASSERT_TRUE(durable.Add(folder.Path()));
        ASSERT_TRUE(durable.Add(folder / "new.temp")); // the same file system
        durable.StartEarly();
        durable.StartEarly(); // one at a time
        ASSERT_EQ(std::rename((folder / "new.temp").c_str(), (folder / "new").c_str()), 0);
        EXPECT_TRUE(durable.Sync());
    }
    std::lock_guard<std::mutex> guard(s_syncsLock);
    s_renamed.clear();
    ASSERT_EQ(s_syncs.size(), 2u);
    EXPECT_TRUE(s_syncs.back()) << "the sync waited for began after the rename";
    EXPECT_EQ(ReadTextFile(folder / "new"), "bytes");
}

} // namespace

// Every sync of a file system this program makes, as it reaches the system.
extern "C" int syncfs(int descriptor)
{
    static const auto s_next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "syncfs"));
    {
        std::lock_guard<std::mutex> guard(s_syncsLock);
        if (!s_renamed.empty())
            s_syncs.push_back(access(s_renamed.c_str(), F_OK) == 0);
    }
    return s_next(descriptor);
}
