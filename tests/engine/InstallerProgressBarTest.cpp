/*
 * Checks which values the progress bar sends to the sheet, and how nested ranges, the timer and
 * broken invariants behave. A value travels from SetProgress or Divide through the main-thread
 * queue to a headless backend, where Sent() picks it up. A test therefore calls Sent() after a
 * step to see what that step sent.
 */
#include "installer/engine/InstallerProgressBar.h"

#include "installer/engine/InstallerObjects.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

class InstallerProgressBarTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // Runs calls still queued from earlier while m_backend is not yet installed, so that they
        // are not recorded as this test's.
        Sent();
        Velmoran::UI::SetBackend(&m_backend);
    }
    void TearDown() override
    {
        // Queued calls run while the backend is still there; the pointer is then cleared because
        // m_backend dies with the fixture.
        Sent();
        Velmoran::UI::SetBackend(nullptr);
    }

    // The bar values that reached the sheet since the last call.
    std::vector<float> Sent()
    {
        Velmoran::Platform::MainThreadQueue::Get().RunOnce(0);
        std::vector<float> values;
        for (const Velmoran::UI::RecordedCall& call : m_backend.Calls())
        {
            EXPECT_EQ(call.function, "ProgressSheetUpdateBar");
            values.push_back(std::stof(call.arguments.at(0)));
        }
        m_backend.Reset();
        return values;
    }

    Velmoran::UI::HeadlessBackend m_backend;
};


TEST_F(InstallerProgressBarTest, OnlyAStepOfATenthOfAPercentIsSentAheadAndCapped)
{
    struct Step
    {
        double fraction;
        std::vector<float> sent;
    };
    // Values go out 0.001 ahead, so 0.5 arrives as 0.501. That already covers 0.5005, and a step
    // back to 0.3 sends nothing. At 1.0 the cap holds the value at 1.0.
    const Step steps[] = {
        {0.5, {0.501f}}, {0.5005, {}}, {0.502, {0.503f}}, {0.3, {}}, {0.5025, {}}, {1.0, {1.0f}}, {1.0, {}},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.fraction);
        InstallerProgressBar->SetProgress(step.fraction);
        const std::vector<float> sent = Sent();
        ASSERT_EQ(sent.size(), step.sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_FLOAT_EQ(sent[i], step.sent[i]);
    }
    EXPECT_FLOAT_EQ(InstallerProgressBar->GetLastSent(), 1.0f);
}

TEST_F(InstallerProgressBarTest, RangesComposeAndADivisionSendsItsStartOnlyWhenItIsAStepAhead)
{
    InstallerProgressBar->Divide(0.02, 0.96);
    std::vector<float> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FLOAT_EQ(sent[0], 0.021f);
    {
        ProgressDivision division;
        division.Divide(0.25, 0.5);
        sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_FLOAT_EQ(sent[0], 0.261f);
        InstallerProgressBar->SetProgress(0.5);
        sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        // The open range starts at 0.02 + 0.96 * 0.25 = 0.26 with scale 0.96 * 0.5 = 0.48, so its
        // middle is 0.5.
        EXPECT_FLOAT_EQ(sent[0], 0.501f);
        // 0.0005 beyond the last value sent.
        ProgressDivision inner;
        inner.Divide(0.001, 0.5);
        EXPECT_TRUE(Sent().empty());
        EXPECT_FLOAT_EQ(InstallerProgressBar->GetCurrentRange().m_start, 0.02f + 0.96f * (0.25f + 0.5f * 0.001f));
    }
    // Both divisions closed themselves at the end of the block, which brings back the range of the
    // first Divide.
    EXPECT_FLOAT_EQ(InstallerProgressBar->GetCurrentRange().m_start, 0.02f);
    EXPECT_FLOAT_EQ(InstallerProgressBar->GetCurrentRange().m_scale, 0.96f);
    // A division that was never opened closes nothing.
    {
        ProgressDivision unused;
    }
    EXPECT_FLOAT_EQ(InstallerProgressBar->GetCurrentRange().m_scale, 0.96f);
    InstallerProgressBar->Undivide();
    EXPECT_FLOAT_EQ(InstallerProgressBar->GetCurrentRange().m_scale, 1.0f);
}

TEST_F(InstallerProgressBarTest, TheTimerLastsUntilItsRangeCloses)
{
    InstallerProgressBar->Divide(0.02, 0.96);
    InstallerProgressBar->StartTimer();
    InstallerProgressBar->Divide(0.0, 0.5);
    InstallerProgressBar->Undivide();
    // Closing the nested range left the timer running, as it belongs to the range it was started
    // in. The death test runs in a child process, so this one keeps its state.
    EXPECT_DEATH(InstallerProgressBar->StartTimer(), "m_timerEnabled");
    InstallerProgressBar->Undivide();
    InstallerProgressBar->Divide(0.5, 0.1);
    InstallerProgressBar->StartTimer();
    InstallerProgressBar->Undivide();
}

TEST_F(InstallerProgressBarTest, BrokenInvariantsEndTheProcess)
{
    EXPECT_DEATH(InstallerProgressBar->Undivide(), "m_stack.empty");
    EXPECT_DEATH(
        {
            ProgressDivision division;
            division.Divide(0.0, 0.5);
            division.Divide(0.5, 0.5);
        },
        "m_isDivided");
}

} // namespace
