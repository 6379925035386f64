// The path view's rows over real folders: new folders under a tmpfs the test mounts, folders that
// exist up to the file system's root, and a folder nobody may search.
#include "platform/ui/PathRows.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Velmoran::UI
{
// How a failed comparison shows a row.
void PrintTo(const PathRow& row, std::ostream* out)
{
    *out << "{" << row.name << ", " << row.icon << "}";
}
} // namespace Velmoran::UI

namespace
{

using namespace Velmoran::Testing;
using Velmoran::UI::FindPathRows;
using Velmoran::UI::PathRow;

// Set only for the second run, made as nobody. Its value is the shared folder's path, and its
// presence tells the test which of the two runs it is in.
constexpr const char* k_nobodyVariable = "VELMORAN_PATH_ROWS_AS_NOBODY";

TEST(PathRowsTest, NewFoldersThenFoldersUpToTheMountPoint)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    // Declared before the mount and so destroyed after it: the folder must outlive what is mounted
    // in it.
    const TempDir dir;
    const std::string point = dir / "Volume Name";
    const ScopedMount mount("tmpfs", point, "size=1m");
    ASSERT_TRUE(mount.IsMounted());
    MakeFolders(point + "/Games");

    struct Case
    {
        const char* what;
        std::string path;
        std::string newFolder;
        std::vector<PathRow> rows;
    };
    // The mounted folder is the root of its own file system, so it is the last row of every case
    // although the temporary folder has parents above it.
    const PathRow volume{"Volume Name", "drive-harddisk"};
    // Rows run from the innermost folder outwards. For point + "/a" with new folder "b", neither
    // exists yet, so both get "folder-open"; Games was made above and gets "folder". Extra
    // separators must not produce rows with empty names.
    const Case cases[] = {
        {"two new folders", point + "/a", "b", {{"b", "folder-open"}, {"a", "folder-open"}, volume}},
        {"no new folder, no separator", point + "/a", "", {{"a", "folder-open"}, volume}},
        {"an existing folder", point + "/Games", "Orrenhold", {{"Orrenhold", "folder-open"}, {"Games", "folder"}, volume}},
        {"the volume itself", point, "", {volume}},
        {"doubled and trailing separators", point + "//Games/", "x/", {{"x", "folder-open"}, {"Games", "folder"}, volume}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FindPathRows(c.path, c.newFolder), c.rows);
    }
}

TEST(PathRowsTest, TheRootFileSystemEndsWithSlash)
{
    const std::vector<PathRow> rows = FindPathRows("/", "");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (PathRow{"/", "drive-harddisk"}));
    // /proc is a file system of its own.
    EXPECT_EQ(FindPathRows("/proc/self", "new"),
              (std::vector<PathRow>{{"new", "folder-open"}, {"self", "folder"}, {"proc", "drive-harddisk"}}));
}

// Root can search any folder, so the root run only prepares the folders and starts this same test
// again as nobody, where the checks are made.
TEST(PathRowsTest, AFolderThatMayNotBeSearchedEndsTheList)
{
    const auto check = [](const std::string& shared)
    {
        // Nothing below the locked folder can be examined: no row, and no end of the process.
        EXPECT_EQ(FindPathRows(shared + "/locked/inner", "new"), std::vector<PathRow>{});
        const std::vector<PathRow> open = FindPathRows(shared + "/open", "new");
        // The new folder, "open" and the drive are certain. How many rows lie between depends on
        // where the temporary folder is, so only the first two and the last are compared.
        ASSERT_GE(open.size(), 3u);
        EXPECT_EQ(open[0], (PathRow{"new", "folder-open"}));
        EXPECT_EQ(open[1], (PathRow{"open", "folder"}));
        EXPECT_EQ(open.back().icon, "drive-harddisk");
    };
    if (const char* shared = std::getenv(k_nobodyVariable))
    {
        // As root the locked folder would be searchable and the check would prove nothing.
        ASSERT_NE(geteuid(), 0u);
        check(shared);
        return;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "root makes the folder nobody may search";
    const TempDir shared(true);
    MakeFolders(shared / "locked/inner");
    MakeFolders(shared / "open");
    // Root owns the folder and 0700 gives others no search right, so nobody cannot even ask
    // whether "inner" exists.
    ASSERT_EQ(chmod((shared / "locked").c_str(), 0700), 0);
    // The name must stay equal to this test's suite and name, since it selects what the second run
    // executes.
    const ProgramResult result = RunTestAsNobody(shared, "PathRowsTest.AFolderThatMayNotBeSearchedEndsTheList",
                                                 k_nobodyVariable, shared.Path());
    EXPECT_EQ(result.status, 0) << result.output;
}

} // namespace
