// This compiler's inliner reports a false "may be used uninitialized" inside the standard
// library's regular expressions when the sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "core/Log.h"

#include "platform/Process.h"
#include "tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace Velmoran;
using Velmoran::Testing::CountOccurrences;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;

namespace
{

// The line that opens and closes a header: the first entry of a file follows directly after it.
const char k_rule[] = "#-----------------------------------------------------------\n";

// Returns the UTC date as six digits, such as 260301 for the first of March 2026. It asks the date
// program, so the expected names do not depend on the log's own time code; the substr drops the
// newline.
std::string Today()
{
    std::string date = Testing::RunProgram({"date", "-u", "+%y%m%d"}).output;
    return date.substr(0, 6);
}

// The log system is one per process: every test gives log 0 a folder of its own.
class LogTest : public ::testing::Test
{
protected:
    void SetUp() override { Log::SetProperty(0, Log::k_propertyFolder, (m_folder.Path() + "/").c_str()); }
    // Runs before the members are destroyed, so buffered entries are written while m_folder still
    // exists.
    void TearDown() override { Log::Flush(0); }
    TempDir m_folder;
};

TEST_F(LogTest, TemplatesExpandTheStartTime)
{
    std::string today = Today();
    struct Case
    {
        const char* name;
        std::string pattern; // of the file name
    };
    // %Y becomes the six-digit date, %T the date, a dash and six more digits, and %% a single
    // percent sign. An unknown letter vanishes together with its percent sign, and so does a lone
    // percent sign at the end: x%qy% gives xy. Backslashes separate folders.
    const Case cases[] = {
        {"Logs/%Y-%%.log", today + "-%\\.log"},       {"Logs/a%Yb.log", "a" + today + "b\\.log"},
        {"Logs/%T.log", today + "-[0-9]{6}\\.log"},   {"Logs/x%qy%", "xy"},
        {"Logs\\Back\\slashes.log", "slashes\\.log"},
    };
    for (const Case& c : cases)
        Log::Printf(0, c.name, "entry of %s\n", c.name);
    Log::Flush(0);
    for (const Case& c : cases)
    {
        bool found = false;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder / "Logs"))
            if (entry.is_regular_file() &&
                std::regex_match(entry.path().filename().string(), std::regex(c.pattern)))
            {
                found = true;
                std::string text = ReadTextFile(entry.path());
                // Position 0 means that the start header, with its leading blank line, is the very
                // first thing in the file.
                EXPECT_EQ(text.find(std::string("\n") + k_rule + "# System started at 20"), 0u) << c.name;
                EXPECT_TRUE(
                    std::regex_search(text, std::regex("\n[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4} entry of ")))
                    << c.name;
            }
        EXPECT_TRUE(found) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(m_folder / "Logs/Back/slashes.log"));
}

TEST_F(LogTest, MutedLogsWriteNothing)
{
    // Log 3 starts out muted, so this entry must not even create the file.
    Log::Printf(3, "three.log", "muted by default\n");
    Log::Flush(0);
    EXPECT_FALSE(std::filesystem::exists(m_folder / "three.log"));

    Log::SetProperty(3, Log::k_propertyMuted, 0);
    // Without the time prefix an entry follows the header's closing rule directly, which is what
    // the search for the rule plus the text relies on.
    Log::SetProperty(3, Log::k_propertyNoTimePrefix, 1);
    Log::Printf(3, "three.log", "now heard\n");
    // Muting log 0 silences the other logs too, including log 3, which is not muted itself at this
    // point.
    Log::SetProperty(0, Log::k_propertyMuted, 1);
    Log::Printf(1, "one.log", "silenced by log 0\n");
    Log::Printf(3, "three.log", "silenced too\n");
    // Settings last as long as the process, so both mutes are put back for the tests that follow.
    Log::SetProperty(0, Log::k_propertyMuted, 0);
    Log::SetProperty(3, Log::k_propertyMuted, 1);
    Log::Flush(0);
    std::string three = ReadTextFile(m_folder / "three.log");
    EXPECT_NE(three.find(k_rule + std::string("now heard\n")), std::string::npos);
    EXPECT_EQ(three.find("silenced"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m_folder / "one.log"));
}

TEST_F(LogTest, ManyThreadsWriteOnlyWholeLines)
{
    constexpr int k_threads = 8;
    constexpr int k_lines = 400;
    // Long entries make it likelier that a write torn by another thread shows up as a line the
    // pattern rejects.
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int line = 0; line < k_lines; ++line)
                    Log::Printf(0, "Logs/threads.log", "thread %d line %d %s\n", t, line, payload.c_str());
            });
    for (std::thread& thread : threads)
        thread.join();
    Log::Flush(0);

    std::istringstream text(ReadTextFile(m_folder / "Logs/threads.log"));
    std::regex whole("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4} thread ([0-9]+) line ([0-9]+) x{300}");
    std::set<std::pair<int, int>> seen;
    std::string line;
    int entries = 0;
    while (std::getline(text, line))
    {
        // Headers and the blank lines around them are not entries.
        if (line.empty() || line[0] == '#')
            continue;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 80);
        seen.emplace(std::stoi(match[1]), std::stoi(match[2]));
        ++entries;
    }
    EXPECT_EQ(entries, k_threads * k_lines);
    // 8 threads times 400 lines is 3200. The total rules out lost lines, and the same number of
    // distinct pairs rules out one line written twice in place of another.
    EXPECT_EQ(seen.size(), static_cast<size_t>(k_threads * k_lines));
}

TEST_F(LogTest, SeventeenthFileReusesTheSlotWrittenLongestAgo)
{
    for (int i = 0; i < 16; ++i)
    {
        Log::Printf(0, ("Logs/f" + std::to_string(i) + ".log").c_str(), "file %d\n", i);
        // Spaces the writes in time, so that f0 is clearly the file written longest ago.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // All sixteen files are open with their text still buffered.
    EXPECT_EQ(ReadTextFile(m_folder / "Logs/f0.log"), "");
    Log::Printf(0, "Logs/f16.log", "file 16\n");
    // The slot of f0 was taken, so f0 was closed and its text reached the disk; f1 stays open.
    EXPECT_NE(ReadTextFile(m_folder / "Logs/f0.log").find("file 0\n"), std::string::npos);
    // Still empty on disk, which shows that just one slot was given up for the new file.
    EXPECT_EQ(ReadTextFile(m_folder / "Logs/f1.log"), "");
    Log::Flush(0);
    // That slot had written a start header in this run: the new file begins with a day header.
    std::string reused = ReadTextFile(m_folder / "Logs/f16.log");
    EXPECT_TRUE(std::regex_search(reused, std::regex("^\n#-{59}\n# [0-9]{4}-[0-9]{2}-[0-9]{2}\n# system: ")))
        << reused;
}

TEST_F(LogTest, FoldersOfOtherLogsAndAbsoluteNames)
{
    TempDir elsewhere;
    // A relative folder is placed below the folder of log 0, and its backslash counts as a
    // separator: the entry lands in sub/six.log.
    Log::SetProperty(6, Log::k_propertyFolder, "sub\\");
    Log::Printf(6, "six.log", "relative folder of log 6\n");
    Log::Printf(4, "four.log", "log 4 is log 0 in every field\n");
    std::string absolute = elsewhere / "abs.log";
    // An absolute name is used as it stands, without any log's folder in front.
    Log::Printf(5, absolute.c_str(), "absolute\n");
    Log::Flush(0);
    EXPECT_NE(ReadTextFile(m_folder / "sub/six.log").find("relative folder"), std::string::npos);
    EXPECT_NE(ReadTextFile(m_folder / "four.log").find("log 4 is log 0"), std::string::npos);
    EXPECT_NE(ReadTextFile(absolute).find("absolute"), std::string::npos);
    // The setting would outlast this test, so log 6 gives up its folder again.
    Log::SetProperty(6, Log::k_propertyFolder, static_cast<const char*>(nullptr));

    char path[1024];
    // MakeLogPath has to work while the calling thread already holds the lock; the next test calls
    // it without.
    ASSERT_TRUE(Log::Lock(0));
    EXPECT_TRUE(Log::MakeLogPath(0, "Logs/name.log", path, sizeof path, false));
    EXPECT_EQ(std::string(path), m_folder / "Logs/name.log");
    std::string longName = "Logs/" + std::string(1500, 'n') + ".log";
    // A path that does not fit is reported as a failure: first the name is longer than the 1024
    // bytes, then the buffer has room for just 10.
    EXPECT_FALSE(Log::MakeLogPath(0, longName.c_str(), path, sizeof path, false));
    EXPECT_FALSE(Log::MakeLogPath(0, "Logs/name.log", path, 10, false));
    Log::Unlock();
}

// The downloader asks for a log folder from its own thread while others configure their logs.
TEST_F(LogTest, LogPathsAreMadeWhileAnotherThreadGrowsTheSettings)
{
    std::atomic<bool> done{false};
    std::thread configuring(
        [&]
        {
            // Touching ever higher numbers forces the settings to grow while the other thread is
            // reading those of log 0.
            for (int32_t id = 10; id < 400; ++id)
                Log::SetProperty(id, Log::k_propertyMaximumIdleMs, int64_t{15000});
            done = true;
        });
    const std::string expected = m_folder / "Logs/x.log";
    int wrong = 0;
    // Checks at least once, even if the other thread has finished before the loop starts.
    // Mismatches are counted and reported after the join, since leaving early would destroy a
    // running thread.
    do
    {
        char path[1024];
        if (!Log::MakeLogPath(0, "Logs/x.log", path, sizeof path, false) || path != expected)
            ++wrong;
    } while (!done);
    configuring.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(LogTest, LogOneClosesAtTheNextFlushOfTheThread)
{
    Log::Printf(1, "one.log", "reaches the disk without Flush\n");
    // The deadline limits how long a failure takes; the loop ends as soon as the text is on disk.
    // No Flush is called, because the log's own thread has to write it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    while (ReadTextFile(m_folder / "one.log").find("without Flush") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(ReadTextFile(m_folder / "one.log").find("without Flush"), std::string::npos);
}

// Run as a child by TwoDaysGiveTwoStartHeaders: one entry, then shutdown and one more.
TEST(LogChild, WriteAndShutDown)
{
    // In an ordinary run of all tests the variable is not set and this test skips itself.
    const char* folder = std::getenv("VELMORAN_LOG_FOLDER");
    if (folder == nullptr)
        GTEST_SKIP() << "only run as a child";
    Log::SetProperty(0, Log::k_propertyFolder, folder);
    Log::Printf(0, "Logs/days.log", "an entry\n");
    Log::Shutdown();
    // Has to be dropped quietly; the parent checks that this text is nowhere in the file.
    Log::Printf(0, "Logs/days.log", "after shutdown\n");
}

TEST(LogTwoRunsTest, TwoDaysGiveTwoStartHeaders)
{
    TempDir folder;
    // The test binary starts itself again, so each run gets a fresh log system.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    setenv("VELMORAN_LOG_FOLDER", (folder.Path() + "/").c_str(), 1);
    // The faked clock comes in by preloading, which the sanitizers must not refuse.
    std::string sanitizer = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    // Existing options are kept and the new one is added after them; the children inherit the
    // result.
    setenv("ASAN_OPTIONS", (sanitizer + ":verify_asan_link_order=0").c_str(), 1);
    // Both runs write to the same file name, so the second has to append to what the first left.
    for (const char* day : {"2026-03-01 10:00:00", "2026-03-02 11:30:00"})
    {
        pid_t child =
            Platform::SpawnProgram("faketime", {"faketime", day, self, "--gtest_filter=LogChild.*"}, true);
        ASSERT_GT(child, 0);
        // Waits for the child to end before the next one starts, which keeps the two runs in order
        // in the file.
        EXPECT_EQ(Platform::WaitForProgram(child), 0) << day;
    }
    setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    unsetenv("VELMORAN_LOG_FOLDER");

    std::string text = ReadTextFile(folder / "Logs/days.log");
    // The seconds are left out of the comparison, since the faked clock keeps running while the
    // child starts.
    EXPECT_EQ(CountOccurrences(text, "# System started at 2026-03-01 10:00:"), 1u) << text;
    EXPECT_EQ(CountOccurrences(text, "# System started at 2026-03-02 11:30:"), 1u) << text;
    EXPECT_EQ(CountOccurrences(text, "an entry\n"), 2u);
    EXPECT_EQ(CountOccurrences(text, "after shutdown"), 0u);
    EXPECT_LT(text.find("2026-03-01"), text.find("2026-03-02"));
}

} // namespace
