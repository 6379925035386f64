// Several threads report at once (the install thread, the preload thread, the main thread): every
// block must reach the message log whole.
#include "installer/services/InstallerStartup.h"
#include "installer/services/ShowMessages.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

TEST(MessageLogThreadsTest, EightThreadsLeaveOnlyWholeBlocks)
{
    Velmoran::Testing::TempDir folder;
    std::string log = folder / "messages.log";
    std::string option = "--errors=" + log;
    const char* argv[] = {"updater", option.c_str(), nullptr};
    ResetStartupRecord();
    ASSERT_TRUE(ParseCommandLineOptions(2, argv).ok);

    constexpr int k_threads = 8;
    constexpr int k_blocksEach = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < k_blocksEach; ++i)
                {
                    std::string text = "thread " + std::to_string(t) + " block " + std::to_string(i);
                    // Long enough that a block is written in more than one piece only if unlocked.
                    ShowMessages({{2, text}, {3, std::string(3000, 'x')}}, "T", "OK", nullptr, 1);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    ResetStartupRecord();

    const std::string text = Velmoran::Testing::ReadTextFile(log);
    // Each block: its header with a 24-character time, the two messages, the button.
    const std::string opening = "\r\n====  Message Log ";
    const std::string afterTime = "  ====\r\nWARNING: ";
    const std::string closing = "\r\n  ERROR: " + std::string(3000, 'x') + "\r\nCLICKED: OK\r\n";
    std::set<std::string> seen;
    size_t position = 0;
    while (position < text.size())
    {
        SCOPED_TRACE("block at " + std::to_string(position));
        ASSERT_EQ(text.compare(position, opening.size(), opening), 0);
        position += opening.size() + 24;
        ASSERT_EQ(text.compare(position, afterTime.size(), afterTime), 0);
        position += afterTime.size();
        size_t end = text.find("\r\n", position);
        ASSERT_NE(end, std::string::npos);
        seen.insert(text.substr(position, end - position));
        position = end;
        ASSERT_EQ(text.compare(position, closing.size(), closing), 0);
        position += closing.size();
    }
    EXPECT_EQ(seen.size(), size_t{k_threads * k_blocksEach});
}

} // namespace
