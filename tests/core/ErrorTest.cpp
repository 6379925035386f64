/*
 * Exercises the per-thread error record, which is a chain of entries and a separate last error
 * code, and then path normalising and assertion reports. A new error appears at the head of the
 * chain and older ones follow through m_previous. The fixture resets the chain, the code and the
 * recording switch before each of its tests, because they outlive a test when several run in one
 * process. The assertion tests abort, so they do it in child processes.
 */
#include "core/Error.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Velmoran;

namespace
{

class ErrorChainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetErrorTextEnabled(true);
        SetErrorChain(nullptr);
        SetLastErrorCode(0);
    }
    // Recording is switched back on here because a test may end with it off, and later tests in
    // the same process would then record nothing.
    void TearDown() override
    {
        SetErrorTextEnabled(true);
        SetErrorChain(nullptr);
    }

    // Lists the chain from newest to oldest. The pointers are borrowed from the chain, so they
    // must not be used once it has been emptied.
    static std::vector<ErrorEntry*> Entries()
    {
        std::vector<ErrorEntry*> entries;
        for (ErrorEntry* entry = GetErrorChain(); entry; entry = entry->m_previous)
        {
            entries.push_back(entry);
        }
        return entries;
    }
};

// Codes 100 to 116 are recorded and the oldest, "first", falls out. Depths start at 0 and are not
// renumbered when an entry is dropped, so the newest has 16 and the oldest one kept has 1.
TEST_F(ErrorChainTest, SeventeenErrorsKeepTheNewestSixteenAndTheHeadKeepsItsAddress)
{
    SetError(100, "first", 1);
    ErrorEntry* head = GetErrorChain();
    for (uint32_t i = 1; i < 17; ++i)
    {
        SetError(100 + i, ("error " + std::to_string(i)).c_str(), 1);
        // The newest error is found at the same address each time, so a saved head pointer shows
        // the latest error and not the one it was taken for.
        ASSERT_EQ(GetErrorChain(), head);
    }
    std::vector<ErrorEntry*> entries = Entries();
    ASSERT_EQ(entries.size(), 16u);
    EXPECT_EQ(entries.front()->m_depth, 16);
    EXPECT_EQ(entries.front()->m_code, 116u);
    EXPECT_STREQ(entries.front()->m_message, "error 16");
    EXPECT_EQ(entries.back()->m_depth, 1);
    EXPECT_STREQ(entries.back()->m_message, "error 1");
    for (size_t i = 1; i < entries.size(); ++i)
    {
        EXPECT_EQ(entries[i - 1]->m_depth, entries[i]->m_depth + 1);
    }
}

TEST_F(ErrorChainTest, NullMessageIsEmptyAndLastErrorCodeIsSeparate)
{
    SetLastErrorCode(8);
    // The code 3 belongs to the chain entry alone; the last error code set before must still be 8
    // afterwards.
    SetError(3, nullptr, 4);
    ASSERT_NE(GetErrorChain(), nullptr);
    EXPECT_STREQ(GetErrorChain()->m_message, "");
    EXPECT_EQ(GetErrorChain()->m_domain, 4u);
    EXPECT_EQ(GetLastErrorCode(), 8);
}

TEST_F(ErrorChainTest, RecordingOffLeavesChainAndCodeUntouched)
{
    SetError(1, "kept", 1);
    ErrorEntry* before = GetErrorChain();
    SetLastErrorCode(9);
    SetErrorTextEnabled(false);
    SetError(2, "dropped", 1);
    EXPECT_EQ(GetErrorChain(), before);
    // An equal head pointer proves little, since the head keeps its address when an error is
    // added. The message and the null m_previous show that nothing was recorded.
    EXPECT_STREQ(GetErrorChain()->m_message, "kept");
    EXPECT_EQ(GetErrorChain()->m_previous, nullptr);
    EXPECT_EQ(GetLastErrorCode(), 9);
}

TEST_F(ErrorChainTest, SetErrorChainWithTheHeadChangesNothingAndNullEmptiesIt)
{
    SetError(1, "a", 1);
    SetError(2, "b", 1);
    ErrorEntry* head = GetErrorChain();
    // Installing the current head must not free the entries it is about to keep. Emptying the
    // chain also restarts the depth at 0.
    SetErrorChain(head);
    ASSERT_EQ(Entries().size(), 2u);
    SetErrorChain(nullptr); // the sanitizer build reports any entry left behind
    EXPECT_EQ(GetErrorChain(), nullptr);
    SetError(3, "c", 1);
    EXPECT_EQ(GetErrorChain()->m_depth, 0);
}

TEST_F(ErrorChainTest, CollectErrorsPicksOneDomainNewestFirst)
{
    std::vector<ErrorEntry*> list;
    EXPECT_FALSE(CollectErrors(nullptr, 21, list));
    SetError(1, "storage", 20);
    SetError(2, "download a", 21);
    SetError(3, "file", 1);
    SetError(4, "download b", 21);

    list.push_back(nullptr); // existing contents stay in front
    // 4 is the code of "download b" but no entry's domain, so this fails if codes are matched by
    // mistake. A search without a match returns false and adds nothing to the list.
    EXPECT_FALSE(CollectErrors(GetErrorChain(), 4, list));
    EXPECT_EQ(list.size(), 1u);
    ASSERT_TRUE(CollectErrors(GetErrorChain(), 21, list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_STREQ(list[1]->m_message, "download b");
    EXPECT_STREQ(list[2]->m_message, "download a");
}

TEST_F(ErrorChainTest, EachThreadHasItsOwnRecordFreedWhenItEnds)
{
    SetError(1, "main", 1);
    SetLastErrorCode(5);
    std::thread worker(
        []
        {
            // A new thread starts with no chain and code 0, whatever the main thread has recorded.
            EXPECT_EQ(GetErrorChain(), nullptr);
            EXPECT_EQ(GetLastErrorCode(), 0);
            SetError(2, "worker", 1); // freed by the slot's destroy function at thread end
            SetLastErrorCode(8);
        });
    worker.join();
    EXPECT_STREQ(GetErrorChain()->m_message, "main");
    EXPECT_EQ(GetLastErrorCode(), 5);
}

TEST(NormalizeSourcePathTest, TurnsBackslashesAndCutsToSize)
{
    struct Case
    {
        const char* path;
        size_t size;
        std::string expected;
    };
    const std::string longPath(600, 'x');
    // The size counts the terminator, so 4 leaves room for "a/b". The last case has room for 1023
    // characters but gets 511: a limit of its own applies besides the buffer's size.
    const Case cases[] = {
        {nullptr, 16, ""},
        {"C:\\src\\core\\File.cpp", 64, "C:/src/core/File.cpp"},
        {"a\\b\\c", 4, "a/b"},
        {longPath.c_str(), 256, std::string(255, 'x')},
        {longPath.c_str(), 1024, std::string(511, 'x')},
    };
    for (const Case& c : cases)
    {
        std::vector<char> buffer(c.size, '#');
        EXPECT_EQ(Debug::NormalizeSourcePath(c.path, buffer.data(), buffer.size()), buffer.data());
        EXPECT_EQ(std::string(buffer.data()), c.expected) << (c.path ? c.path : "(null)");
    }
    char untouched = '#';
    // With size 0 not even a terminator may be written.
    Debug::NormalizeSourcePath("abc", &untouched, 0);
    EXPECT_EQ(untouched, '#');
}

std::string s_assertLogPath;

// Closes the file after each line, because abort does not flush stdio buffers and the line would
// be lost. The path comes from a global, as only the line is passed in.
void WriteAssertLog(const char* line)
{
    if (FILE* file = std::fopen(s_assertLogPath.c_str(), "a"))
    {
        std::fputs(line, file);
        std::fclose(file);
    }
}

TEST(AssertionDeathTest, ReportsTheLineOnStandardErrorAndTheLogAndAborts)
{
    // The forked child must write into the folder made here, so no re-executing death style.
    GTEST_FLAG_SET(death_test_style, "fast");
    Velmoran::Testing::TempDir folder;
    s_assertLogPath = folder / "Assert.log";

    const char* expected = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  "
                           "src/core/Thing\\.cpp\\(42\\) : Assertion failed: count > 0  \"no items\"\n";
    // The writer is installed inside the statement, so only the forked child has it. The child
    // inherits the log path set above, and the parent reads the file once the child has died.
    EXPECT_DEATH(
        {
            Debug::SetAssertLogWriter(WriteAssertLog);
            Debug::AssertionFailed("count > 0", "no items", "src\\core\\Thing.cpp", 42);
        },
        expected);

    FILE* log = std::fopen(s_assertLogPath.c_str(), "r");
    ASSERT_NE(log, nullptr);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, log), nullptr);
    std::fclose(log);
    EXPECT_NE(std::string(line).find("src/core/Thing.cpp(42) : Assertion failed: count > 0  \"no items\"\n"),
              std::string::npos);
}

TEST(AssertionDeathTest, MacroWithoutMessageEndsWithEmptyQuotes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int items = 0;
    // The report quotes the condition as written in the source, not its value. With items at 0
    // both conditions are false.
    EXPECT_DEATH(VELMORAN_ASSERT(items == 1), "Assertion failed: items == 1  \"\"\n");
    EXPECT_DEATH(VELMORAN_ASSERT_MSG(items == 2, "two"), "Assertion failed: items == 2  \"two\"\n");
}

} // namespace
