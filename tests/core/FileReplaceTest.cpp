// A replacement handed over in pieces: the pieces land in order as one file, and a fill that stops
// leaves the old file and no temporary beside it.
#include "platform/FileReplace.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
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

} // namespace
