// A download killed at random points, thirty times: every restart checks or resumes what the
// last run left, and the last run ends with files equal to the sources and no working names.
#include "tests/downloader/support/StorageCrashFixture.h"
#include "tests/support/CrashHarness.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace Velmoran::Testing
{
namespace
{

void ExpectFilesEqualTheSources(const std::string& tree)
{
    DownloadSource source = MakeCrashSource(tree);
    for (size_t i = 0; i < CrashFiles().size(); ++i)
    {
        const SourceFile& file = CrashFiles()[i];
        SCOPED_TRACE(file.name);
        const std::string path = tree + "/dl/" + file.name;
        EXPECT_FALSE(std::filesystem::exists(path + ".part"));
        if (file.name.find(".hidden_file__") != std::string::npos)
        {
            EXPECT_FALSE(std::filesystem::exists(path));
            continue;
        }
        EXPECT_TRUE(ReadBytes(path) == SourceFileBytes(source, i));
    }
}

TEST(StorageCrashTest, ThirtyKillsAtRandomPointsStillEndWithTheSources)
{
    TempDir dir;
    std::mt19937 random(20261220);
    uint32_t kills = 0;
    uint32_t resumed = 0;
    uint32_t completed = 0;
    std::string tree = dir / "tree0";
    std::filesystem::create_directories(tree);
    for (int run = 0; kills < 30 && run < 200; ++run)
    {
        uint32_t killAt = std::uniform_int_distribution<uint32_t>(1, 60)(random);
        CrashRun result = RunCrashDriver(VELMORAN_STORAGE_CRASH_DRIVER, "download", tree, killAt);
        SCOPED_TRACE("run " + std::to_string(run) + " kill at " + std::to_string(killAt));
        for (const std::string& marker : result.markers)
        {
            resumed += marker == "resumed" ? 1 : 0;
        }
        if (result.killed)
        {
            ++kills;
            continue;
        }
        // It finished before the kill point: the download must be whole; then start afresh.
        ASSERT_EQ(result.status, 0);
        ExpectFilesEqualTheSources(tree);
        ++completed;
        tree = dir / ("tree" + std::to_string(run + 1));
        std::filesystem::create_directories(tree);
    }
    EXPECT_EQ(kills, 30u);
    CrashRun last = RunCrashDriver(VELMORAN_STORAGE_CRASH_DRIVER, "download", tree, 0);
    ASSERT_FALSE(last.killed);
    ASSERT_EQ(last.status, 0);
    ExpectFilesEqualTheSources(tree);
    std::printf("kills %u, runs that completed early %u, starts that resumed %u\n", kills, completed, resumed);
}

} // namespace
} // namespace Velmoran::Testing
