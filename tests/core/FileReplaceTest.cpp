// A replacement handed over in pieces: the pieces land in order as one file, and a fill that stops
// leaves the old file and no temporary beside it.
#include "platform/FileReplace.h"
#include "platform/TreeChanges.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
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
std::vector<std::string> s_syncs;

void RecordSync(const char* call, const char*)
{
    std::lock_guard<std::mutex> guard(s_syncsLock);
    s_syncs.emplace_back(call);
}

// A sync started early (while the caller renames) makes nothing durable in the eyes of the crash
// tests, which must still see the sync the caller waits for, once a file system, after it.
TEST(FileReplace, AnEarlySyncLeavesTheSyncThatCountsToSync)
{
    TempDir folder;
    WriteTextFile(folder / "new.temp", "bytes");
    Velmoran::Platform::SetTreeChangeObserver(RecordSync);
    {
        Velmoran::Platform::FileSystemSync durable;
        ASSERT_TRUE(durable.Add(folder.Path()));
        ASSERT_TRUE(durable.Add(folder / "new.temp")); // the same file system
        durable.StartEarly();
        durable.StartEarly(); // one at a time
        ASSERT_EQ(std::rename((folder / "new.temp").c_str(), (folder / "new").c_str()), 0);
        {
            std::lock_guard<std::mutex> guard(s_syncsLock);
            EXPECT_TRUE(s_syncs.empty());
        }
        EXPECT_TRUE(durable.Sync());
    }
    Velmoran::Platform::SetTreeChangeObserver(nullptr);
    EXPECT_EQ(s_syncs, std::vector<std::string>{"syncfs"});
    EXPECT_EQ(ReadTextFile(folder / "new"), "bytes");
}

} // namespace
