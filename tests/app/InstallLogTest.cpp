/*
 * Exercises the HTML installation log end to end on real files in temporary folders. The fixture
 * points the data folder and the installer's resources at those folders, and the tests drive the
 * log through path lookup, opening, adding lines and writing, then compare the bytes on disk. They
 * pin down which names give a path, how a new entry joins an earlier page, when the page starts
 * afresh, how text is escaped, and what survives a failed write. Product symbols, service hooks
 * and an environment variable are shared state, so the fixture sets them up before each test and
 * resets what would outlast it.
 */
#include "installer/services/InstallLog.h"

#include "core/FileStack.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/ServiceHooks.h"
#include "installer/services/SymbolTable.h"
#include "tests/app/PrivateTemporaryFolder.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

using Velmoran::Testing::CountOccurrences;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

// Paired by index with the array below: the file named at position i gets the text at position i.
// The order is also the order of the pieces on the page: header, entry start, title end, entry
// end, footer.
const char* const k_templateNames[] = {"BaseHeader.html", "EntryStartToTitle.html",
                                       "EntryTitleToContent.html", "EntryContentToEnd.html",
                                       "BaseFooter.html"};
const char* const k_templates[] = {"<html><head><title>Log</title></head><body>\r\n", "<h3 class=\"entry\">",
                                   "</h3>\r\n<pre>\r\n", "</pre>\r\n", "</body></html>\r\n"};
// Only the opening of the built-in header is compared, because further on it holds the page title,
// which changes with the log name.
const std::string k_builtInHeaderStart = "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\"";
const std::string k_builtInFooter = "</body>\r\n</html>\r\n";

// Supplies each test with its own product symbols, data folder and resource folder, so that no log
// or template from one test is visible to another.
class InstallLogTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // The log path is built below this variable, so setting it keeps the tests out of the
        // user's real data folder.
        setenv("XDG_DATA_HOME", m_data.Path().c_str(), 1);
        InstallerProductData->SetSymbol("ProductName", "Orrenhold");
        InstallerProductData->SetSymbol("LogFileName", "Orrenhold Updates");
        InstallerLocalization->SetSymbol("Warning", "Warning");
        InstallerLocalization->SetSymbol("Error", "Error");
        // Resources beside the installer win over anything unpacked.
        SetInstallerFolder(m_resources.Path() + "/");
        m_logFolder = m_data / "Velmoran Entertainment/Logs/Orrenhold";
        MakeFolders(m_logFolder);
    }
    // The hooks, the startup record and the environment variable are not members of the fixture
    // and would otherwise carry over into the next test in the same process.
    void TearDown() override
    {
        InstallServiceHooks(nullptr);
        ResetStartupRecord();
        unsetenv("XDG_DATA_HOME");
    }

    // With the default of -1 no index is skipped and all five files are written. Files already
    // there are not deleted, so a test that wants one missing must first remove the folder.
    void WriteTemplates(int skip = -1)
    {
        MakeFolders(m_resources / "InstallLogTemplate");
        for (int i = 0; i < 5; ++i)
            if (i != skip)
                WriteTextFile(m_resources / ("InstallLogTemplate/" + std::string(k_templateNames[i])),
                              k_templates[i]);
    }

    // One run of the engine's use of the log.
    static void Run(const std::vector<std::string>& lines)
    {
        // The word "class" makes the name resolve to the type even where a variable of the same
        // name is in scope.
        class InstallLog log;
        std::string path = log.GetPath();
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // statement.
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(log.Open(path), InstallerStatus());
        for (const std::string& line : lines)
            log.AddLine(line);
        EXPECT_EQ(log.Write(path).m_severity, 0);
        log.Clear();
    }

    // Holds only for the names given in SetUp. A test that changes the product or log name and
    // asks for the path has to work out its own.
    std::string LogPath() const { return m_logFolder + "/Orrenhold Updates.html"; }

    TempDir m_data;
    TempDir m_resources;
    std::string m_logFolder;
};

TEST_F(InstallLogTest, PathLiesInTheProductsLogFolder)
{
    class InstallLog log;
    EXPECT_EQ(log.GetPath(), LogPath());
    InstallerProductData->Clear();
    EXPECT_EQ(log.GetPath(), "") << "no LogFileName, no log";
}

TEST_F(InstallLogTest, NamesThatLeaveTheLogsFolderGiveNoLog)
{
    struct Case
    {
        const char* product;
        const char* logName;
    };
    // Each case spoils one of the two names and keeps the other usable, so the empty path can be
    // traced to that name: steps to a parent, absolute paths, empty names and an empty middle
    // part.
    const Case cases[] = {
        {"../x", "log"},          {"..", "log"},           {"/tmp/x", "log"}, {"", "log"}, {"a//b", "log"},
        {"Orrenhold", "../../x"}, {"Orrenhold", "/tmp/x"}, {"Orrenhold", ""}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.product) + " / " + c.logName);
        InstallerProductData->SetSymbol("ProductName", c.product);
        InstallerProductData->SetSymbol("LogFileName", c.logName);
        class InstallLog log;
        EXPECT_EQ(log.GetPath(), "");
    }
    // Nothing was written anywhere: the data folder holds only the folders the test made.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_data.Path()))
        EXPECT_TRUE(entry.is_directory()) << entry.path();
}

TEST_F(InstallLogTest, PathThatDoesNotFitOrNoDataFolderGivesNoLog)
{
    class InstallLog log;
    InstallerProductData->SetSymbol("LogFileName", std::string(1000, 'n'));
    EXPECT_EQ(log.GetPath(), "");
    // A short name again, so that the data folder is the only reason left for the empty path.
    // Since /dev/null is not a directory, nothing can be created below it.
    InstallerProductData->SetSymbol("LogFileName", "log");
    setenv("XDG_DATA_HOME", "/dev/null/data", 1);
    EXPECT_EQ(log.GetPath(), "");
}

TEST_F(InstallLogTest, TwoRunsKeepOneHeaderAndFooterWithTheNewerEntryFirst)
{
    WriteTemplates();
    Run({"first run"});
    Run({"second run"});
    std::string text = ReadTextFile(LogPath());
    // The second entry sits directly after the header and pushes the first one down, while header
    // and footer each appear once.
    EXPECT_EQ(text, std::string(k_templates[0]) + k_templates[1] + "Orrenhold" + k_templates[2] +
                        "second run\r\n" + k_templates[3] + k_templates[1] + "Orrenhold" + k_templates[2] +
                        "first run\r\n" + k_templates[3] + k_templates[4]);
    // Neither the file the new page is built in nor the old log set aside may remain after a
    // successful write.
    EXPECT_FALSE(std::filesystem::exists(LogPath() + ".temp"));
    EXPECT_FALSE(std::filesystem::exists(LogPath() + ".old"));
}

TEST_F(InstallLogTest, BuiltInPageIsValidHtmlAndKeepsTheTextAsWritten)
{
    // No template files: the built-in pieces, with the log name in the page title.
    InstallerProductData->SetSymbol("ProductName", "R&D <Tools>");
    InstallerProductData->SetSymbol("LogFileName", "Tools \"<Log>\"");
    // The log folder is named after the product, so the new product name needs a folder of its
    // own.
    MakeFolders(m_data / "Velmoran Entertainment/Logs/R&D <Tools>");
    Run({"a < b & \"c\"", "second line"});
    std::string path = m_data / "Velmoran Entertainment/Logs/R&D <Tools>/Tools \"<Log>\".html";
    std::string text = ReadTextFile(path);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // "starts with" check.
    EXPECT_EQ(text.rfind(k_builtInHeaderStart, 0), 0u) << text;
    EXPECT_NE(text.find("<title>Tools &quot;&lt;Log&gt;&quot;</title>"), std::string::npos) << text;
    EXPECT_NE(text.find("a &lt; b &amp; &quot;c&quot;\r\nsecond line\r\n"), std::string::npos);

    // xmllint reports what it finds wrong on standard error.
    Velmoran::Testing::Redirections redirections;
    redirections.error = m_data / "xmllint.errors";
    auto lint = [&](const std::vector<std::string>& options)
    {
        std::vector<std::string> argv = {"xmllint", "--html"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(path);
        return RunProgram(argv, redirections);
    };
    Velmoran::Testing::ProgramResult check = lint({"--noout"});
    // With --noout the parsed page is not printed, so a clean page gives status 0 and nothing on
    // either stream.
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.output, "");
    EXPECT_EQ(ReadTextFile(redirections.error), "");
    // xmllint ends what it prints with a line feed of its own.
    EXPECT_NE(lint({"--xpath", "string(//pre[1])"}).output.find("a < b & \"c\"\r\nsecond line\r\n"),
              std::string::npos);
    // XPath's string() returns decoded text, so getting the original characters back shows they
    // were escaped exactly once.
    EXPECT_EQ(lint({"--xpath", "string(//title)"}).output, "Tools \"<Log>\"\n");
    EXPECT_EQ(lint({"--xpath", "string(//h2)"}).output, "R&D <Tools>\n");
}

TEST_F(InstallLogTest, EntryTitleComesFromTheServiceHooksElseTheProductName)
{
    WriteTemplates();
    InstallerProductData->SetSymbol("ProductName", "R&D");
    struct Case
    {
        const char* name;
        ServiceHooks hooks;
        const char* heading;
    };
    // A title from the hook goes in as markup, so its span survives. The product name used in its
    // place is plain text and is escaped, turning R&D into R&amp;D.
    const Case cases[] = {
        {"a title", {.decodeOggWave = nullptr, .logEntryTitle = [] { return std::string("Orrenhold (<span class=\"ver\">1.2</span>)"); }},
         "<h3 class=\"entry\">Orrenhold (<span class=\"ver\">1.2</span>)</h3>"},
        {"an empty title", {.decodeOggWave = nullptr, .logEntryTitle = [] { return std::string(); }}, "<h3 class=\"entry\">R&amp;D</h3>"},
        {"no hook", {}, "<h3 class=\"entry\">R&amp;D</h3>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The last two cases expect the same heading, so a log left from the case before could
        // satisfy the check by itself.
        std::filesystem::remove(LogPath());
        InstallServiceHooks(&c.hooks);
        class InstallLog log;
        ASSERT_EQ(log.Open(LogPath()).m_severity, 0);
        log.AddLine("line");
        ASSERT_EQ(log.Write(LogPath()).m_severity, 0);
        InstallServiceHooks(nullptr);
        EXPECT_NE(ReadTextFile(LogPath()).find(c.heading), std::string::npos) << ReadTextFile(LogPath());
    }
}

TEST_F(InstallLogTest, LogOfTheRestartSizeStartsAfreshOneByteLessIsKept)
{
    WriteTemplates();
    const std::string header = k_templates[0];
    const std::string footer = k_templates[4];
    for (uint32_t size : {InstallLog::k_restartSize - 1, InstallLog::k_restartSize})
    {
        SCOPED_TRACE(size);
        // The filler brings the file to exactly the wanted size between a matching header and
        // footer, so size is the only thing that can decide whether the old log is kept.
        std::string old = header + std::string(size - header.size() - footer.size(), 'o') + footer;
        WriteTextFile(LogPath(), old);
        Run({"new entry"});
        std::string text = ReadTextFile(LogPath());
        bool kept = text.find(std::string(1000, 'o')) != std::string::npos;
        EXPECT_EQ(kept, size < InstallLog::k_restartSize);
        EXPECT_EQ(CountOccurrences(text, header), 1u);
        EXPECT_EQ(CountOccurrences(text, footer), 1u);
        EXPECT_EQ(CountOccurrences(text, "new entry\r\n"), 1u);
    }
}

TEST_F(InstallLogTest, OneMissingTemplateSwitchesAllFivePieces)
{
    WriteTemplates();
    Run({"with templates"});
    for (int missing = 0; missing < 5; ++missing)
    {
        SCOPED_TRACE(k_templateNames[missing]);
        std::filesystem::remove_all(m_resources / "InstallLogTemplate");
        WriteTemplates(missing);
        Run({"built in"});
        std::string text = ReadTextFile(LogPath());
        // The earlier page's header is not the built-in one: the log starts afresh.
        EXPECT_EQ(text.find("with templates"), std::string::npos);
        EXPECT_EQ(text.rfind(k_builtInHeaderStart, 0), 0u) << text;
        EXPECT_NE(text.find("<h2>Orrenhold</h2>\r\n<pre>\r\nbuilt in\r\n</pre>\r\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.substr(text.size() - k_builtInFooter.size()), k_builtInFooter);
        // The h3 heading occurs only in the template files, so finding one would mean the two sets
        // of pieces had been mixed.
        EXPECT_EQ(text.find("<h3"), std::string::npos);
    }
}

TEST_F(InstallLogTest, ForeignOrUnreadableFileIsReplacedByANewPage)
{
    WriteTemplates();
    // The header matches but the end does not. The padding makes the tail longer than the footer,
    // so the file is not rejected merely for being too short.
    WriteTextFile(LogPath(), std::string(k_templates[0]) + "not our footer" + std::string(100, ' '));
    Run({"fresh"});
    EXPECT_EQ(ReadTextFile(LogPath()), std::string(k_templates[0]) + k_templates[1] + "Orrenhold" +
                                           k_templates[2] + "fresh\r\n" + k_templates[3] + k_templates[4]);
}

TEST_F(InstallLogTest, MessagesBecomeLines)
{
    WriteTemplates();
    class InstallLog log;
    log.AddMessage(InstallerStatus(2));
    log.AddMessage(InstallerStatus(3, ""));
    EXPECT_FALSE(log.HasLines()) << "an empty message adds nothing";
    // Severity 2 puts the localized word for a warning before the text and severity 3 the one for
    // an error, while 1 and 4 add the text alone. The messages are added before Open, so
    // collecting lines does not depend on an opened log.
    log.AddMessage(InstallerStatus(2, "low <space>"));
    log.AddMessage(InstallerStatus(3, "failed"));
    log.AddMessage(InstallerStatus(1, "note"));
    log.AddMessage(InstallerStatus(4, "stopped"));
    ASSERT_EQ(log.Open(LogPath()).m_severity, 0);
    ASSERT_EQ(log.Write(LogPath()).m_severity, 0);
    EXPECT_NE(ReadTextFile(LogPath()).find("<pre>\r\nWarning: low &lt;space&gt;\r\nError: failed\r\nnote\r\n"
                                           "stopped\r\n</pre>"),
              std::string::npos);
    log.Clear();
    EXPECT_FALSE(log.HasLines());
}

TEST_F(InstallLogTest, ARunOfMegabytesOfLinesIsWrittenWholeAndInOrder)
{
    WriteTemplates();
    // Lines across many blocks, one of them longer than a block, and an escaped one between.
    std::vector<std::string> lines;
    for (int i = 0; i < 40000; ++i)
        lines.push_back("Installed the file Loose/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt.");
    lines.insert(lines.begin() + 20000, std::string(200000, 'x'));
    // The earlier insertion moved the later lines along by one, so this line lands just before the
    // one for f29999.
    lines.insert(lines.begin() + 30000, "a <b> & c");
    std::string expected;
    for (const std::string& line : lines)
        expected += (line == "a <b> & c" ? std::string("a &lt;b&gt; &amp; c") : line) + "\r\n";
    class InstallLog log;
    ASSERT_EQ(log.Open(LogPath()).m_severity, 0);
    for (const std::string& line : lines)
        log.AddLine(line);
    // The collected lines are already escaped and end in CR LF, the same form in which they reach
    // the file.
    EXPECT_EQ(log.GetLines(), expected);
    ASSERT_EQ(log.Write(LogPath()).m_severity, 0);
    EXPECT_EQ(ReadTextFile(LogPath()), std::string(k_templates[0]) + k_templates[1] + "Orrenhold" + k_templates[2] +
                                           expected + k_templates[3] + k_templates[4]);
    log.Clear();
}

TEST_F(InstallLogTest, FailedWriteLeavesTheOldLogAsItWas)
{
    WriteTemplates();
    Run({"old entry"});
    const std::string before = ReadTextFile(LogPath());

    struct Case
    {
        const char* name;
        uint32_t operation;
        uint32_t nth;
        bool sticky;
        const char* tag;
    };
    // The cases follow the steps of a write: filling the temporary file, moving the old log aside,
    // moving the new one in. In the last case the first move has already succeeded, so the old log
    // must be put back; the fault is not sticky, which lets later moves work.
    const Case cases[] = {
        {"every write", Velmoran::File::k_opWriteAt, 1, true, "InstallerFile::Overwrite"},
        {"the old log stepping aside", Velmoran::File::k_opMove, 1, false, "InstallLog::Write"},
        {"the new log moving in", Velmoran::File::k_opMove, 2, false, "InstallLog::Write"},
    };
    Velmoran::Testing::FaultInjectingFileLayer::Install();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        class InstallLog log;
        ASSERT_EQ(log.Open(LogPath()).m_severity, 0);
        log.AddLine("lost entry");
        // Set only after Open, so that the fault strikes during Write. ENOSPC stands for a full
        // disk.
        Velmoran::Testing::FaultInjectingFileLayer::FailNth(c.operation, c.nth,
                                                            Velmoran::File::CodeFromErrno(ENOSPC), c.sticky);
        InstallerStatus result = log.Write(LogPath());
        // Lifted before the checks, so that reading the log and opening it in the next case are
        // not affected.
        Velmoran::Testing::FaultInjectingFileLayer::Disarm();
        EXPECT_EQ(result.m_severity, 3);
        EXPECT_NE(result.m_message.find(c.tag), std::string::npos) << result.m_message;
        EXPECT_EQ(ReadTextFile(LogPath()), before);
        EXPECT_FALSE(std::filesystem::exists(LogPath() + ".temp"));
    }
}

} // namespace
