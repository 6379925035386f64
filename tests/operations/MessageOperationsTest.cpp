// The message operations in the engine's passes: flunk, warn and log in validation, progress on
// the sheet, nonfatal blocks in the execute pass, and the end of an install, which reserves the
// install log with the conflict manager and reports the final line.
#include "installer/operations/MessageOperationsInternal.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/InstallLog.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"
#include "tests/operations/FileListRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::FileListRun;
using Velmoran::Testing::Probe;
using Velmoran::Testing::ProbeJournal;

// Fixture for running file lists pass by pass and looking at what they leave behind: the results
// in the run, the probe's journal, the calls recorded by the headless screen, and the install log.
// In these tests the pad_install_size elements act as probes, which note their calls in the
// journal and fail on request.
class MessageOperationsTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    // The symbols get fixed texts so that the expected messages depend on no localization data.
    // The journal and the screen are handed over by reference and pointer, so both must outlive
    // the run.
    void SetUp() override
    {
        InstallerLocalization->SetSymbol("Error", "Error");
        InstallerLocalization->SetSymbol("Warning", "Warning");
        InstallerLocalization->SetSymbol("InstallSuccessful", "Install finished.");
        Probe::Install(m_journal);
        Velmoran::UI::SetBackend(&m_screen);
    }
    void TearDown() override
    {
        // Drained while the screen is still set; otherwise a call left in the queue could run in a
        // later test, after this fixture's screen is gone.
        Drain();
        Velmoran::UI::SetBackend(nullptr);
    }

    // Runs what the passes posted to the main thread.
    static void Drain() { Velmoran::Platform::MainThreadQueue::Get().RunOnce(0); }

    // This run's lines of the install log, as the log writes them.
    std::string LogText()
    {
        const std::string path = m_logs / "written.html";
        // Only an error counts as a failure here; a status of lower severity is accepted.
        EXPECT_LT(InstallLog->Write(path).m_severity, k_severityError);
        return ReadTextFile(path);
    }

    // The texts the progress sheet was given, in order.
    std::vector<std::string> ProgressTexts() const
    {
        // Shows only what has already run on the main thread, so call Drain() first. Other
        // recorded calls are skipped, and the text is the first argument.
        std::vector<std::string> texts;
        for (const Velmoran::UI::RecordedCall& call : m_screen.Calls())
        {
            if (call.function == "ProgressSheetSetMessage")
                texts.push_back(call.arguments.at(0));
        }
        return texts;
    }

    ProbeJournal m_journal;
    Velmoran::UI::HeadlessBackend m_screen;
    TempDir m_logs;
};

// A flunk with a message fails the pass even inside a nonfatal block, while one without a message
// does nothing. Warnings join the results and let the pass go on, log lines stay out of the
// results, and an unknown symbol becomes "?".
TEST_F(MessageOperationsTest, MessagesReportTheirTextInValidation)
{
    struct Case
    {
        const char* name;
        const char* body;
        bool passes;
        ResultList results;
        const char* logged; // a line of the install log, or null
    };
    const Case cases[] = {
        {"flunk",
         "<flunk message=\"Not on this disc.\"/><log message=\"after\"/>",
         false,
         {InstallerStatus(k_severityError, "Not on this disc.")},
         "Error: Not on this disc."},
        {"flunk inside nonfatal",
         "<nonfatal><flunk message=\"Still stops.\"/></nonfatal>",
         false,
         {InstallerStatus(k_severityError, "Still stops.")},
         "Error: Still stops."},
        {"flunk without message", "<flunk/>", true, {}, nullptr},
        {"unknown symbol",
         "<flunk message=\"Needs {NoSuchSymbol} now\"/>",
         false,
         {InstallerStatus(k_severityError, "Needs ? now")},
         nullptr},
        {"warn joins the results",
         "<warn message=\"Careful.\"/><warn message=\"Twice.\"/>",
         true,
         {InstallerStatus(k_severityWarning, "Careful."), InstallerStatus(k_severityWarning, "Twice.")},
         "Warning: Twice."},
        {"log only logs", "<log message=\"Just so you know.\"/>", true, {}, "Just so you know."},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        // Without this, a line logged by an earlier case could satisfy the search below.
        InstallLog->Clear();
        FileListRun run;
        ASSERT_EQ(run.Parse(std::string("<install>") + test.body + "</install>"), InstallerStatus());
        EXPECT_EQ(run.RunPass("Validate"), test.passes);
        EXPECT_EQ(run.m_results, test.results);
        // Null means that the log is not examined for this case, not that it must be empty.
        if (test.logged)
        {
            EXPECT_NE(LogText().find(std::string(test.logged) + "\r\n"), std::string::npos);
        }
        // The execute pass says nothing of them.
        run.m_results.clear();
        // Run even where validation failed, so the silence of the execute pass is checked for
        // every kind of message.
        EXPECT_TRUE(run.RunPass("Execute"));
        EXPECT_EQ(run.m_results, ResultList());
    }
}

// The failure of "a" must leave three traces: no entry in the results, a plain line in the log,
// and an execute call of "b", which comes after the block.
TEST_F(MessageOperationsTest, AFailureInsideNonfatalIsLoggedAndTheInstallGoesOn)
{
    FileListRun run;
    ASSERT_EQ(run.Parse("<install><nonfatal><pad_install_size name=\"a\" fail=\"a broke\"/></nonfatal>"
                        "<pad_install_size name=\"b\"/></install>"),
              InstallerStatus());
    EXPECT_TRUE(run.RunAllPasses());
    EXPECT_EQ(run.m_results, ResultList());
    EXPECT_NE(std::find(m_journal.begin(), m_journal.end(), "b.Execute pass=1 source= base= target="),
              m_journal.end());
    const std::string log = LogText();
    EXPECT_NE(log.find("a broke\r\n"), std::string::npos);
    EXPECT_EQ(log.find("Error: a broke"), std::string::npos) << "a severity-1 line, not an error";
    // The count has to be back at zero after the block, or failures in later elements would be
    // downgraded too.
    EXPECT_EQ(InstallerState->m_nonfatal, 0u);
}

// The blocks are counted, not flagged: the count goes 1, 2, then back to 1 when the inner block
// ends, so the failure of "a" is still downgraded. A plain flag would have been cleared by then.
// After the outer block it is 0, so "b" fails the pass.
TEST_F(MessageOperationsTest, NestedBlocksCountSoTheOuterOneStillDowngrades)
{
    FileListRun run;
    ASSERT_EQ(run.Parse("<install><nonfatal><nonfatal></nonfatal>"
                        "<pad_install_size name=\"a\" fail=\"a broke\"/></nonfatal>"
                        "<pad_install_size name=\"b\" fail=\"b broke\"/>"
                        "<pad_install_size name=\"c\"/></install>"),
              InstallerStatus());
    ASSERT_TRUE(run.RunPass("Validate"));
    EXPECT_FALSE(run.RunPass("Execute"));
    EXPECT_EQ(run.m_results, ResultList{InstallerStatus(k_severityError, "b broke")});
    EXPECT_EQ(m_journal.back(), "b.Execute pass=1 source= base= target=") << "c is not reached";
    EXPECT_EQ(InstallerState->m_nonfatal, 0u);
}

TEST_F(MessageOperationsTest, ProgressTextsReachTheSheetInOrderAndStayOutOfTheLog)
{
    FileListRun run;
    ASSERT_EQ(run.Parse("<install><progress message=\"Patching {Part}\"/><log message=\"between\"/>"
                        "<progress message=\"Cleaning up\"/></install>"),
              InstallerStatus());
    ASSERT_TRUE(run.RunPass("Validate"));
    // Needed for the check below to mean anything: a text posted during validation would otherwise
    // still wait in the queue and the list would be empty regardless.
    Drain();
    EXPECT_EQ(ProgressTexts(), std::vector<std::string>()) << "only the execute pass shows them";
    ASSERT_TRUE(run.RunPass("Execute"));
    Drain();
    // No symbol named Part is set, so it shows as "?". The log message between the two does not
    // reach the sheet.
    EXPECT_EQ(ProgressTexts(), (std::vector<std::string>{"Patching ?", "Cleaning up"}));
    const std::string log = LogText();
    EXPECT_EQ(log.find("Patching"), std::string::npos);
    EXPECT_EQ(log.find("Cleaning up"), std::string::npos);
}

// Adds a product name and a log name, from which the end of an install derives its log path. With
// the data home in a temporary folder, the expected path is "Velmoran
// Entertainment/Logs/Orrenhold/Updates.html" below it.
class FinishInstallTest : public MessageOperationsTest
{
protected:
    void SetUp() override
    {
        // gtest calls only the most derived SetUp, so the base one, with its symbols, probe and
        // screen, has to be called by hand.
        MessageOperationsTest::SetUp();
        m_environment.Set("XDG_DATA_HOME", m_data.Path().c_str());
        InstallerProductData->SetSymbol("ProductName", "Orrenhold");
        InstallerProductData->SetSymbol("LogFileName", "Updates");
        m_folder = m_data / "Velmoran Entertainment/Logs/Orrenhold";
        m_log = m_folder + "/Updates.html";
    }
    // Looks up what the conflict manager plans for a path in one install pass. The table is keyed
    // by internal paths, hence the conversion. The path must be registered, and the reference
    // points into the manager's own table.
    const PassEntry& Entry(const std::string& path, uint32_t pass)
    {
        auto object = ConflictManager->Objects().find(ToInternalPath(path));
        EXPECT_NE(object, ConflictManager->Objects().end()) << path;
        return object->second.pass.at(pass);
    }

    TempDir m_data;
    Velmoran::Testing::EnvironmentOverride m_environment;
    std::string m_folder;
    std::string m_log;
};

// Writes a log as an earlier run would, then installs over it. The passes are run one at a time
// because the conflict manager's plan is examined between the conflict check and the preflight
// pass.
TEST_F(FinishInstallTest, TheLogIsLeftToItsWriterAndItsNeighboursAreUntouched)
{
    MakeFolders(m_folder);
    WriteTextFile(m_folder + "/other.txt", "the user's notes");
    ASSERT_EQ(InstallLog->Open(m_log), InstallerStatus());
    InstallLog->AddLine("the earlier run");
    ASSERT_EQ(InstallLog->Write(m_log).m_severity, 0);
    // Drops the lines held in memory, so "the earlier run" can reach the final page only from the
    // file on disk.
    InstallLog->Clear();

    FileListRun run;
    ASSERT_EQ(
        run.Parse("<multipass_install><pass/><pass><log message=\"this run\"/></pass></multipass_install>"),
        InstallerStatus());
    ASSERT_TRUE(run.RunPass("Validate"));
    ASSERT_TRUE(run.RunPass("Size"));
    ASSERT_TRUE(run.RunPass("ConflictCheck"));
    EXPECT_EQ(run.m_results, ResultList());
    // Registered in install pass 1 although the end lies in pass 2; the folder is laid over, so
    // the other file is neither deleted nor replaced. The log is the log writer's alone: the
    // install never moves it aside.
    EXPECT_EQ(Entry(m_folder, 1).state, uint32_t(ExistingFolder));
    EXPECT_EQ(ConflictManager->Objects().find(ToInternalPath(m_log)), ConflictManager->Objects().end());
    EXPECT_EQ(ConflictManager->GetPathTypeAfterPass(1, ToInternalPath(m_folder + "/other.txt")),
              k_pathTypeFile);
    // Together with the check above: the neighbour is still a file after pass 1, and no pass after
    // 0 is set to change it.
    EXPECT_FALSE(ConflictManager->IsChangedInLaterPass(0, ToInternalPath(m_folder + "/other.txt")));

    ASSERT_EQ(InstallLog->Open(m_log), InstallerStatus());
    ASSERT_TRUE(run.RunPass("Preflight"));
    ASSERT_TRUE(run.RunPass("Execute"));
    ASSERT_TRUE(run.RunPass("Postflight"));
    ASSERT_EQ(InstallLog->Write(m_log).m_severity, 0);
    EXPECT_EQ(ReadTextFile(m_folder + "/other.txt"), "the user's notes");
    const std::string page = ReadTextFile(m_log);
    const size_t now = page.find("this run");
    const size_t earlier = page.find("the earlier run");
    ASSERT_NE(now, std::string::npos);
    ASSERT_NE(earlier, std::string::npos);
    // The newest run comes first on the page, above what was there before.
    EXPECT_LT(now, earlier);
    // Needs no separate check that the line exists: find returns npos when it is missing, the
    // largest size_t, and the comparison fails.
    EXPECT_LT(page.find("Install finished."), earlier);
}

// The log's folders are made as they are, at once, so that another run making them at the same
// moment is no conflict; the install then lays the folder over.
TEST_F(FinishInstallTest, ANewLogFolderIsMadeAtTheConflictCheck)
{
    FileListRun run;
    ASSERT_EQ(run.Parse("<install></install>"), InstallerStatus());
    ASSERT_TRUE(run.RunPass("Validate"));
    ASSERT_TRUE(run.RunPass("Size"));
    // Fixes the moment of creation: validation and sizing leave the disk alone, and the folder
    // appears with the conflict check.
    EXPECT_FALSE(fs::exists(m_folder));
    ASSERT_TRUE(run.RunPass("ConflictCheck"));
    EXPECT_TRUE(fs::is_directory(m_folder));
    EXPECT_EQ(Entry(m_folder, 1).state, uint32_t(ExistingFolder));
    // The folder is registered but the log file inside it is not, just as when the log already
    // exists.
    EXPECT_EQ(ConflictManager->Objects().find(ToInternalPath(m_log)), ConflictManager->Objects().end());
}

TEST_F(FinishInstallTest, WithoutALogNothingIsRegisteredAndTheLastLineStands)
{
    // Removes the product and log names that SetUp stored, so there is nothing to derive a log
    // path from.
    InstallerProductData->Clear();
    FileListRun run;
    ASSERT_EQ(run.Parse("<install></install>"), InstallerStatus());
    EXPECT_TRUE(run.RunAllPasses());
    EXPECT_TRUE(ConflictManager->Objects().empty());
    // Even an empty install ends with an operation of its own, the last in the list. Its
    // postflight step is called directly here to see the status it returns, a message and not an
    // error.
    EXPECT_EQ(run.m_list.GetOperation(run.m_list.GetCount() - 1)->Postflight(),
              InstallerStatus(k_severityMessage, "Install finished."));
    // The line is still collected without a log path of its own, so it appears when the log is
    // written to the test's file.
    EXPECT_NE(LogText().find("Install finished.\r\n"), std::string::npos);
}

} // namespace
