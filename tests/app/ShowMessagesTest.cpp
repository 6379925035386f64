/*
 * Checks where a message list goes and which button it returns. With a log path given through
 * --errors, a block is appended to that file and the answer is the number passed as the call's
 * last argument; without the option the list goes to the UI backend as a sheet, whose answer is
 * returned. The fixture installs a recording backend and clears the startup record around its
 * tests, so a test chooses the log by calling SetErrorsOption before it shows anything. Paths that
 * must be refused, a very large log and the check made at startup are covered as well.
 */
#include "installer/services/InstallerStartup.h"
#include "installer/services/ShowMessages.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

// Severity 2 is logged as WARNING and 3 as ERROR, so this one list shows that a block holds a line
// per status, in list order.
const std::vector<InstallerStatus> k_warningAndError = {{2, "Disk nearly full"}, {3, "Write failed"}};

// Goes through the real command line parser instead of setting the record directly. A failed
// ASSERT_TRUE leaves only this helper, so the calling test still runs on.
void SetErrorsOption(const std::string& path)
{
    std::string option = "--errors=" + path;
    const char* argv[] = {"updater", option.c_str(), nullptr};
    ASSERT_TRUE(ParseCommandLineOptions(2, argv).ok);
}

class ShowMessagesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The startup record is global: an --errors path left by an earlier test would send this
        // test's messages to a file instead of the sheet.
        ResetStartupRecord();
        Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
        Velmoran::UI::SetBackend(&m_backend);
    }
    void TearDown() override
    {
        // The backend is a member of the fixture, so the global pointer to it must be cleared
        // before the fixture is destroyed.
        Velmoran::UI::SetBackend(nullptr);
        ResetStartupRecord();
    }

    Velmoran::UI::HeadlessBackend m_backend;
    TempDir m_folder;
};

// Run by BlocksMatchTheFormatByteForByte under a faked clock: three calls into one new log.
TEST(MessageLogChild, WriteThreeBlocks)
{
    const char* path = std::getenv("VELMORAN_MESSAGE_LOG");
    // A normal run of the whole program reaches this test too, without the variable, and must not
    // fail there.
    if (path == nullptr)
        GTEST_SKIP() << "only run as a child";
    SetErrorsOption(path);
    EXPECT_EQ(ShowMessages(k_warningAndError, "Title is not logged", "OK", "Skip Warnings", 1), 1);
    // The status has no text, so its line ends after the colon and blank, and the ampersand in the
    // label is not logged: "&OK" becomes "CLICKED: OK".
    EXPECT_EQ(ShowMessage(InstallerStatus(4), "T", "&OK", nullptr, 1), 1);
    EXPECT_EQ(ShowMessage(InstallerStatus(1, "100% done: {Name} stays"), "T", "Go on", "Quit", 2), 2);
}

TEST_F(ShowMessagesTest, BlocksMatchTheFormatByteForByte)
{
    std::string log = m_folder / "messages.log";
    // Resolved here because /proc/self names whichever process reads it, and the child is started
    // through faketime.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    setenv("VELMORAN_MESSAGE_LOG", log.c_str(), 1);
    setenv("TZ", "UTC", 1);
    // The faked clock comes in by preloading, which the sanitizers must not refuse. It stands
    // still, so a slow run cannot carry the header into the next second.
    std::string sanitizer = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (sanitizer + ":verify_asan_link_order=0").c_str(), 1);
    Velmoran::Testing::ProgramResult child = Velmoran::Testing::RunProgram(
        {"faketime", "--exclude-monotonic", "-f", "2026-12-17 14:38:23", self,
         "--gtest_filter=MessageLogChild.*"});
    setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    unsetenv("VELMORAN_MESSAGE_LOG");
    unsetenv("TZ");
    // Checked only after the environment is put back, since a failed ASSERT returns at once and
    // would leave the changes to later tests.
    ASSERT_EQ(child.status, 0) << child.output;

    const std::string header = "\r\n====  Message Log Thu Dec 17 14:38:23 2026  ====\r\n";
    EXPECT_EQ(ReadTextFile(log), header +
                                     "WARNING: Disk nearly full\r\n"
                                     "  ERROR: Write failed\r\n"
                                     "CLICKED: OK\r\n" +
                                     header +
                                     " CANCEL: \r\n"
                                     "CLICKED: OK\r\n" +
                                     header +
                                     "MESSAGE: 100% done: {Name} stays\r\n"
                                     "CLICKED: Quit\r\n");
    EXPECT_TRUE(m_backend.Calls().empty());
}

TEST_F(ShowMessagesTest, WithoutTheOptionTheSheetAnswers)
{
    m_backend.QueueAnswer(2);
    // The queued answer 2 wins over the 1 passed as the last argument, the reverse of what happens
    // with a log.
    EXPECT_EQ(ShowMessages(k_warningAndError, "Velmoran Updater", "Retry", "Cancel", 1), 2);
    // The lone cancellation without text and without a second button shows nothing.
    EXPECT_EQ(ShowMessage(InstallerStatus(4), "T", "OK", nullptr, 2), 1);
    // With a text, or a second button, it is shown like any list.
    m_backend.QueueAnswer(2);
    EXPECT_EQ(ShowMessage(InstallerStatus(4), "T", "OK", "Quit", 1), 2);
    EXPECT_EQ(ShowMessage(InstallerStatus(4, "Stopped"), "T", "OK", nullptr, 2), 1);

    // Four calls leave three entries. An entry holds the title, both buttons, then a severity and
    // text pair for each status; a missing button or text is recorded as an empty string.
    std::vector<Velmoran::UI::RecordedCall> expected = {
        {"ShowErrorSheet",
         {"Velmoran Updater", "Retry", "Cancel", "2", "Disk nearly full", "3", "Write failed"}},
        {"ShowErrorSheet", {"T", "OK", "Quit", "4", ""}},
        {"ShowErrorSheet", {"T", "OK", "", "4", "Stopped"}}};
    EXPECT_EQ(m_backend.Calls(), expected);
}

TEST_F(ShowMessagesTest, AppendsAndNeverChangesWhatTheLogHolds)
{
    std::string log = m_folder / "messages.log";
    // The old content has no line end, so the line break that opens a header is what keeps the new
    // block off its last line.
    WriteTextFile(log, "kept by an earlier run");
    SetErrorsOption(log);
    EXPECT_EQ(ShowMessage(InstallerStatus(2, "one"), "T", "OK", nullptr, 1), 1);
    EXPECT_EQ(ShowMessage(InstallerStatus(3, "two"), "T", "OK", nullptr, 1), 1);
    std::string text = ReadTextFile(log);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. The date is left out because the clock is real here.
    EXPECT_EQ(text.rfind("kept by an earlier run\r\n====  Message Log ", 0), 0u) << text;
    EXPECT_NE(text.find("WARNING: one\r\nCLICKED: OK\r\n\r\n====  Message Log "), std::string::npos);
    // 27 is the length of the expected ending: 14 characters for the ERROR line and 13 for the
    // CLICKED line, line ends included.
    EXPECT_EQ(text.substr(text.size() - 27), "  ERROR: two\r\nCLICKED: OK\r\n");
    EXPECT_TRUE(m_backend.Calls().empty());
}

TEST_F(ShowMessagesTest, ABlockThatCannotBeWrittenGoesToStandardError)
{
    struct Case
    {
        const char* name;
        std::string path;
    };
    // Nothing is ever written through a link, nor into a file another user could change.
    const std::string target = m_folder / "target.log";
    WriteTextFile(target, "first bytes");
    std::filesystem::create_symlink(target, m_folder / "link.log");
    const std::string open = m_folder / "open.log";
    WriteTextFile(open, "first bytes");
    // Set explicitly because the umask would normally take the write bits for others away when the
    // file is created.
    chmod(open.c_str(), 0666);
    const Case cases[] = {{"no such folder", m_folder / "missing/messages.log"},
                          {"a link", m_folder / "link.log"},
                          {"writable by others", open}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetErrorsOption(c.path);
        testing::internal::CaptureStderr();
        // The caller still gets its answer, 2, when the log cannot be written; only the block
        // changes its destination.
        EXPECT_EQ(ShowMessage(InstallerStatus(3, "lost?"), "T", "OK", "Skip", 2), 2);
        std::string error = testing::internal::GetCapturedStderr();
        EXPECT_NE(error.find("====  Message Log "), std::string::npos) << error;
        EXPECT_NE(error.find("  ERROR: lost?\r\nCLICKED: Skip\r\n"), std::string::npos) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(m_folder / "missing"));
    EXPECT_EQ(ReadTextFile(target), "first bytes");
    EXPECT_EQ(ReadTextFile(open), "first bytes");
}

TEST_F(ShowMessagesTest, ALogOf4GiBKeepsItsBytesAndGainsTheBlock)
{
    // The block is appended by the system, so no 32-bit position can wrap over the start.
    std::string huge = m_folder / "huge.log";
    WriteTextFile(huge, "first bytes");
    // The size becomes exactly 4294967296, which cut to 32 bits is 0, so a wrapped position would
    // land on "first bytes".
    std::filesystem::resize_file(huge, uint64_t{1} << 32);
    SetErrorsOption(huge);
    EXPECT_EQ(ShowMessage(InstallerStatus(3, "kept"), "T", "OK", nullptr, 1), 1);
    const uintmax_t size = std::filesystem::file_size(huge);
    EXPECT_GT(size, uint64_t{1} << 32);
    std::ifstream in(huge, std::ios::binary);
    std::string start(11, '\0');
    in.read(start.data(), 11);
    EXPECT_EQ(start, "first bytes");
    const std::string end = "  ERROR: kept\r\nCLICKED: OK\r\n";
    std::string tail(end.size(), '\0');
    // Only the two ends are read, not the 4 GiB between them. The expected ending is 28 bytes
    // long, so reading starts at size - 28.
    in.seekg(std::streamoff(size - end.size()));
    in.read(tail.data(), std::streamsize(tail.size()));
    EXPECT_EQ(tail, end);
}

TEST_F(ShowMessagesTest, AMessageLogThatCannotBeUsedStopsTheStartAndSaysWhy)
{
    const std::string target = m_folder / "target.log";
    WriteTextFile(target, "first bytes");
    std::filesystem::create_symlink(target, m_folder / "link.log");
    struct Case
    {
        const char* name;
        std::string path;
        bool usable;
        // Text that standard error must contain; empty means that nothing may be written there.
        std::string said;
    };
    const Case cases[] = {
        {"no option", "", true, ""},
        {"standard output", "/dev/stdout", true, ""},
        {"standard error", "/dev/stderr", true, ""},
        {"a new file", m_folder / "new.log", true, ""},
        {"a link", m_folder / "link.log", false,
         "The message log \"" + (m_folder / "link.log") + "\" cannot be used: it is a symbolic link.\n"},
        {"a folder that is missing", m_folder / "missing/messages.log", false, "it cannot be opened"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // An empty path stands for a run without the option, not for "--errors=" with nothing
        // after it.
        if (c.path.empty())
            ResetStartupRecord();
        else
            SetErrorsOption(c.path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(CheckMessageLogOption(), c.usable);
        const std::string error = testing::internal::GetCapturedStderr();
        // Needs its own branch because find("") succeeds in any string and would let unexpected
        // output pass.
        if (c.said.empty())
        {
            EXPECT_EQ(error, "");
        }
        else
        {
            EXPECT_NE(error.find(c.said), std::string::npos) << error;
        }
    }
    struct stat made = {};
    // lstat does not follow links, so S_ISREG proves that a plain file was made. No message is
    // shown in this test, so the check itself created it, readable and writable by its owner only.
    ASSERT_EQ(lstat((m_folder / "new.log").c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadTextFile(target), "first bytes");
}

TEST(SeverityLogNamesTest, SevenCharactersEach)
{
    // Indexed by severity, 0 to 4. The shorter names are padded on the left so that the colons
    // line up in the log.
    const char* expected[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};
    for (int32_t severity = 0; severity <= 4; ++severity)
        EXPECT_STREQ(GetSeverityLogName(severity), expected[severity]);
    EXPECT_STREQ(GetSeverityLogName(7), "UNKNOWN");
}

} // namespace
