#include "installer/engine/OperationList.h"

#include "core/Streaming.h"

#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerProgressBar.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/InstallLog.h"
#include "tests/engine/ScriptedOperation.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;

class OperationListTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        InstallerEngine->m_cancelled = false;
    }
    void TearDown() override
    {
        InstallerEngine->m_cancelled = false;
    }

    ScriptedOperation* Add(const std::string& name)
    {
        auto* operation = new ScriptedOperation(name, &m_journal);
        m_list.Add(operation);
        return operation;
    }

    // This run's lines of the install log, as the written page holds them.
    std::string LoggedLines()
    {
        const std::string path = m_folder / "log.html";
        (void)InstallLog->Open(path);
        (void)InstallLog->Write(path);
        const std::string page = ReadTextFile(path);
        const size_t start = page.find("<pre>\r\n");
        const size_t end = page.find("</pre>");
        return start == std::string::npos || end == std::string::npos ? page : page.substr(start + 7, end - start - 7);
    }

    TempDir m_folder;
    std::vector<std::string> m_journal;
    // Stopped by the engine's Cancel, as the engine's own list is.
    OperationList m_list{InstallerEngine->GetCancelState()};
};

// The four results [success, warning W, error E, success] through every pass: the pass stops at
// the error, the operation after it is never called, W and E are collected and logged.
TEST_F(OperationListTest, AnErrorStopsEveryPassAfterCollectingAndLogging)
{
    using Pass = bool (OperationList::*)(ResultList&);
    struct Case
    {
        const char* slot;
        Pass pass;
    };
    const Case cases[] = {
        {"Validate", &OperationList::Validate},   {"Size", &OperationList::CalculateDiskSpaceAndInstallDuration},
        {"ConflictCheck", &OperationList::ConflictCheck}, {"Preflight", &OperationList::Preflight},
        {"Preload", &OperationList::Preload},     {"Execute", &OperationList::Execute},
        {"Postflight", &OperationList::Postflight},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.slot);
        m_list.DeleteAll();
        m_journal.clear();
        InstallLog->Clear();
        Add("0");
        Add("1")->Answer(c.slot, InstallerStatus(2, "W"));
        Add("2")->Answer(c.slot, InstallerStatus(3, "E"));
        Add("3");
        ResultList results;
        EXPECT_FALSE((m_list.*c.pass)(results));
        const std::string s = c.slot;
        EXPECT_EQ(m_journal, (std::vector<std::string>{"0." + s, "1." + s, "2." + s}));
        EXPECT_EQ(results, (ResultList{InstallerStatus(2, "W"), InstallerStatus(3, "E")}));
        EXPECT_EQ(LoggedLines(), "&lt;Warning&gt;: W\r\n&lt;Error&gt;: E\r\n");
    }
}

TEST_F(OperationListTest, NonfatalBlocksTurnErrorsIntoMessagesButNotCancellations)
{
    Add("begin")->Do("Execute", [] { InstallerState->IncrementNonfatal(); });
    Add("1")->Answer("Execute", InstallerStatus(2, "W"));
    Add("2")->Answer("Execute", InstallerStatus(3, "E"));
    Add("3");
    Add("4")->Answer("Execute", InstallerStatus(4, "own text"));
    Add("5");
    ResultList results;
    EXPECT_FALSE(m_list.Execute(results));
    EXPECT_EQ(m_journal, (std::vector<std::string>{"begin.Execute", "1.Execute", "2.Execute", "3.Execute", "4.Execute"}));
    EXPECT_EQ(results, (ResultList{InstallerStatus(2, "W"), InstallerStatus(4, "own text")}));
    EXPECT_EQ(LoggedLines(), "&lt;Warning&gt;: W\r\nE\r\nown text\r\n");
}

TEST_F(OperationListTest, TheStopFlagTurnsTheNextResultIntoACancellation)
{
    Add("0");
    Add("1")->Do("Preflight", [] { InstallerEngine->Cancel(); });
    Add("2");
    ResultList results;
    EXPECT_FALSE(m_list.Preflight(results));
    EXPECT_EQ(m_journal, (std::vector<std::string>{"0.Preflight", "1.Preflight"}));
    EXPECT_EQ(results, (ResultList{InstallerStatus(4, "<InstallCanceled>")}));

    // A cancellation of the operation's own keeps its text.
    m_list.DeleteAll();
    Add("own")->Answer("Validate", InstallerStatus(4, "mine"));
    results.clear();
    EXPECT_FALSE(m_list.Validate(results));
    EXPECT_EQ(results, (ResultList{InstallerStatus(4, "mine")}));
}

// The stop also ends the reads that wait for streamed bytes, but only while streaming runs.
TEST_F(OperationListTest, TheStopCancelsStreamingRequestsWhileStreamingRuns)
{
    static std::atomic<int> s_cancels{0};
    static std::atomic<bool> s_streaming{false};
    static const Velmoran::StreamingHooks s_hooks = {.isInitialized = [] { return s_streaming.load(); },
                                                     .cancelRequests = [] { ++s_cancels; }};
    Velmoran::InstallStreamingHooks(&s_hooks);
    for (const bool streaming : {false, true})
    {
        SCOPED_TRACE(streaming);
        s_cancels = 0;
        s_streaming = streaming;
        InstallerEngine->Cancel();
        EXPECT_EQ(s_cancels.load(), streaming ? 1 : 0);
    }
    Velmoran::InstallStreamingHooks(nullptr);
}

// The list asks the cancel state it was handed, never the engine: a stop counts until the commit
// point and no longer after it, as the engine's own answer does.
TEST_F(OperationListTest, TheListAsksTheCancelStateItWasHanded)
{
    std::atomic<bool> stopped{false};
    std::atomic<bool> committed{false};
    const CancelState cancel(stopped, committed);
    OperationList list(cancel);
    struct Case
    {
        bool stopped;
        bool committed;
        ResultList results;
    };
    const Case cases[] = {
        {false, false, {}},
        {true, false, {InstallerStatus(4, "<InstallCanceled>")}},
        {true, true, {}},
        {false, true, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.stopped ? "stopped" : "running") + (c.committed ? ", committed" : ""));
        stopped = c.stopped;
        committed = c.committed;
        list.DeleteAll();
        auto* operation = new ScriptedOperation("x", &m_journal);
        list.Add(operation);
        EXPECT_EQ(&operation->GetCancelState(), &cancel);
        ResultList results;
        EXPECT_EQ(list.Validate(results), c.results.empty());
        EXPECT_EQ(results, c.results);
    }
    // The engine's stop does not reach a list that was handed another state.
    stopped = false;
    committed = false;
    InstallerEngine->Cancel();
    ResultList results;
    EXPECT_TRUE(list.Validate(results));
    EXPECT_TRUE(results.empty());
}

TEST_F(OperationListTest, TheInstallStateIsResetAfterEveryPass)
{
    for (const bool stop : {false, true})
    {
        SCOPED_TRACE(stop ? "stopped" : "completed");
        m_list.DeleteAll();
        Add("paths")->Do("Execute",
                         []
                         {
                             InstallerState->m_installPass = 3;
                             InstallerState->m_archivePriority = 6010;
                             EXPECT_EQ(InstallerState->SetSourcePath("S\\").m_severity, 0);
                             EXPECT_EQ(InstallerState->SetTargetPath("T\\").m_severity, 0);
                             InstallerState->SetDiscRequest({"Disc", "file", "Disc 1"});
                         });
        Add("last")->Answer("Execute", InstallerStatus(stop ? 3 : 0, "E"));
        ResultList results;
        EXPECT_EQ(m_list.Execute(results), !stop);
        EXPECT_EQ(InstallerState->m_installPass, 0u);
        EXPECT_EQ(InstallerState->m_archivePriority, 6000u);
        EXPECT_EQ(InstallerState->m_string[0], "");
        EXPECT_EQ(InstallerState->m_string[2], "");
        EXPECT_EQ(InstallerState->m_discRequest.m_volumeTitle, "");
    }
    // An empty list calls nothing and still resets.
    m_list.DeleteAll();
    InstallerState->m_installPass = 2;
    ResultList results;
    EXPECT_TRUE(m_list.Postflight(results));
    EXPECT_TRUE(m_list.CalculateDiskSpaceAndInstallDuration(results));
    EXPECT_EQ(m_list.GetTotalInstallSize(), 0u);
    EXPECT_EQ(InstallerState->m_installPass, 0u);
}

TEST_F(OperationListTest, WeightsAreSharesOfTheDurationsAndTheExecutePassOpensThem)
{
    struct Case
    {
        std::vector<float> durations;
        std::vector<float> weights;
    };
    const Case cases[] = {
        {{1.0f, 3.0f}, {0.25f, 0.75f}},
        {{0.0f, 0.0f}, {0.5f, 0.5f}},
        {{0.0f, 0.0f, 0.0f, 0.0f}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {{2.0f, 0.0f, 6.0f}, {0.25f, 0.0f, 0.75f}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.durations));
        m_list.DeleteAll();
        std::vector<ProgressRange> opened;
        for (float duration : c.durations)
        {
            Add("op")->Sizes(duration, 0)->Do("Execute", [&opened]
                                              { opened.push_back(InstallerProgressBar->GetCurrentRange()); });
        }
        ResultList results;
        ASSERT_TRUE(m_list.CalculateDiskSpaceAndInstallDuration(results));
        // Inside the executing phase's range, as the engine runs it.
        ProgressDivision phase;
        phase.Divide(0.02, 0.96);
        ASSERT_TRUE(m_list.Execute(results));
        ASSERT_EQ(opened.size(), c.weights.size());
        float start = 0.0f;
        for (size_t i = 0; i < c.weights.size(); ++i)
        {
            SCOPED_TRACE(i);
            EXPECT_FLOAT_EQ(m_list.GetOperation(i)->m_installDuration, c.weights[i]);
            EXPECT_FLOAT_EQ(opened[i].m_start, 0.02f + 0.96f * start);
            EXPECT_FLOAT_EQ(opened[i].m_scale, 0.96f * c.weights[i]);
            start += c.weights[i];
        }
        EXPECT_FLOAT_EQ(InstallerProgressBar->GetCurrentRange().m_scale, 0.96f) << "every division is closed again";
    }
}

TEST_F(OperationListTest, TheDiskSpaceTotalIsExactAbove4GiB)
{
    Add("a")->Sizes(1.0f, 0xFFFFFFFFu);
    Add("b")->Sizes(1.0f, 0xFFFFFFFFu);
    Add("c")->Sizes(1.0f, 2u);
    ResultList results;
    ASSERT_TRUE(m_list.CalculateDiskSpaceAndInstallDuration(results));
    EXPECT_EQ(m_list.GetTotalInstallSize(), 0x200000000ull);

    // A sizing pass that stops leaves the total and the durations as they were.
    Add("d")->Sizes(5.0f, 7u)->Answer("Size", InstallerStatus(3, "no"));
    EXPECT_FALSE(m_list.CalculateDiskSpaceAndInstallDuration(results));
    EXPECT_EQ(m_list.GetTotalInstallSize(), 0x200000000ull);
    EXPECT_FLOAT_EQ(m_list.GetOperation(3)->m_installDuration, 5.0f);
}

} // namespace

// What is left for Postflight once Execute has run: an operation with nothing left goes, a group
// goes only whole and only when nothing inside it (nested groups included) has work; a group never
// closed and a closing without its opening stay. The Postflight pass then reaches the rest in
// their order.
TEST_F(OperationListTest, OnlyWhatHasPostflightWorkStaysAfterTheDrop)
{
    using Role = FileOperation::PostflightRole;
    constexpr Role k_w = Role::k_work, k_n = Role::k_none, k_o = Role::k_opensGroup, k_c = Role::k_closesGroup;
    struct Case
    {
        const char* name;
        std::vector<Role> roles;
        std::vector<std::string> kept; // the operations' indices
    };
    const Case cases[] = {
        {"loose", {k_w, k_n, k_w, k_n}, {"0", "2"}},
        {"idle group", {k_w, k_o, k_n, k_n, k_c, k_w}, {"0", "5"}},
        {"group with work", {k_o, k_n, k_w, k_c, k_n}, {"0", "1", "2", "3"}},
        {"work in a nested group", {k_o, k_n, k_o, k_w, k_c, k_c}, {"0", "1", "2", "3", "4", "5"}},
        {"idle nested group", {k_o, k_w, k_o, k_n, k_c, k_c}, {"0", "1", "5"}},
        {"never closed", {k_o, k_n, k_n}, {"0", "1", "2"}},
        {"closing alone", {k_n, k_c, k_n}, {"1"}},
        {"empty group", {k_o, k_c, k_w}, {"2"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_list.DeleteAll();
        m_journal.clear();
        for (size_t i = 0; i < c.roles.size(); ++i)
            Add(std::to_string(i))->Role(c.roles[i]);
        m_list.DropOperationsWithoutPostflight();
        ResultList results;
        ASSERT_TRUE(m_list.Postflight(results));
        std::vector<std::string> expected;
        for (const std::string& index : c.kept)
            expected.push_back(index + ".Postflight");
        EXPECT_EQ(m_journal, expected);
    }
}
