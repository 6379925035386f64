// What a hidden run hands to its launcher instead of showing it.
#include "installer/app/LauncherBackend.h"

#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

namespace
{

using Velmoran::UI::ErrorSheetRequest;
using Velmoran::UI::HeadlessBackend;

class LauncherBackendTest : public ::testing::Test
{
protected:
    LauncherReports Reports()
    {
        return {.m_progress =
                    [this](int32_t done, int32_t total) {
                        m_progress.push_back({done, total});
                    },
                .m_message =
                    [this](const std::string& text, int32_t kind, int32_t flag) {
                        m_messages.push_back({text, kind, flag});
                    },
                .m_complete =
                    [this]
                {
                    ++m_completions;
                    return true;
                },
                .m_isCancelled = [this] { return m_cancelled; },
                .m_repairLabel = [] { return std::string("Repair"); }};
    }

    HeadlessBackend m_screen;
    std::vector<std::pair<int32_t, int32_t>> m_progress;
    std::vector<std::tuple<std::string, int32_t, int32_t>> m_messages;
    int32_t m_completions = 0;
    bool m_cancelled = false;
};

TEST_F(LauncherBackendTest, ProgressGoesOutInWholePercentsWhenTheBarMovesHigher)
{
    const struct
    {
        std::vector<float> fractions;
        std::vector<int32_t> reported;
    } cases[] = {
        {{0.2f, 0.1f, 0.3f}, {200000, 300000}},
        {{0.004f, 0.456f, 0.457f, 1.0f}, {0, 460000, 1000000}},
        {{0.0f, 0.3f, 0.301f, 0.31f}, {300000, 310000}},
        // A transfer report's -1 and a 0/0 reach the backend too, and never move the bar.
        {{-1.0f, std::nanf(""), 0.3f, std::nanf(""), 0.4f}, {300000, 400000}},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fractions.size());
        m_progress.clear();
        LauncherBackend backend(m_screen, Reports());
        for (float fraction : test.fractions)
            backend.ProgressSheetUpdateBar({.fraction = fraction, .text = "", .secondary = 0.0f});
        std::vector<int32_t> reported;
        for (const auto& [done, total] : m_progress)
        {
            EXPECT_EQ(total, 1000000);
            reported.push_back(done);
        }
        EXPECT_EQ(reported, test.reported);
    }
    // The progress sheet underneath, kept hidden for the launcher's toggle, gets every event.
    size_t moving = 0;
    for (const auto& test : cases)
        for (float fraction : test.fractions)
            moving += fraction > 0.0f ? 1 : 0;
    EXPECT_EQ(m_screen.Calls().size(), moving);
}

TEST_F(LauncherBackendTest, SheetsBecomeTextsAndNothingIsShown)
{
    LauncherBackend backend(m_screen, Reports());
    backend.ProgressSheetShow("");
    backend.ProgressSheetSetMessage({.message = "Patching Interface\\a.txt", .detail = "", .flag = 0});
    std::vector<int32_t> answers;
    const ErrorSheetRequest failed = {.messages = {{.severity = 3, .text = "Write failed"},
                                                   {.severity = 1, .text = ""},
                                                   {.severity = 1, .text = "Click Repair"}},
                                      .title = "Install failed",
                                      .button1 = "OK",
                                      .button2 = "Repair"};
    backend.ShowErrorSheet(failed, [&](int32_t answer) { answers.push_back(answer); });
    m_cancelled = true;
    backend.ShowErrorSheet({.messages = {{.severity = 4, .text = "Stopped"}},
                            .title = "Canceled",
                            .button1 = "OK",
                            .button2 = std::nullopt},
                           [&](int32_t answer) { answers.push_back(answer); });
    backend.ShowErrorSheet({.messages = {}, .title = "Warnings", .button1 = "Install", .button2 = "Cancel"},
                           [&](int32_t answer) { answers.push_back(answer); });
    bool pressed = false;
    backend.ProgressSheetWaitForOK([&] { pressed = true; });
    backend.ProgressSheetHide();

    const std::vector<std::tuple<std::string, int32_t, int32_t>> expected = {
        {"Patching Interface\\a.txt", 0, 0},
        {"Install failed||Write failed\nClick Repair\n", 1, 1},
        {"Canceled||Stopped\n", 3, 0},
        {"Warnings||", 3, 0},
    };
    EXPECT_EQ(m_messages, expected);
    // No sheet of the run was answered yet: neither button, so a warning is never taken as "go on"
    // unseen.
    EXPECT_EQ(answers, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_TRUE(pressed);
    EXPECT_EQ(m_completions, 1);
    // Underneath, the progress sheet is shown hidden (shown, then toggled away at once), follows
    // the message line and goes; no error sheet and no OK reach it.
    const std::vector<Velmoran::UI::RecordedCall> sheet = {
        {"ProgressSheetShow", {""}},
        {"ShowToggle", {}},
        {"ProgressSheetSetMessage", {"Patching Interface\\a.txt"}},
        {"ProgressSheetHide", {}},
    };
    EXPECT_EQ(m_screen.Calls(), sheet);

    // What a hidden run still needs of the screen underneath: the quit and the engine's own
    // sheets, which answer without being seen.
    m_screen.Reset();
    backend.QuitRequested(true);
    EXPECT_EQ(m_screen.Calls(), (std::vector<Velmoran::UI::RecordedCall>{{"Quit", {"accepted"}}}));
}

TEST_F(LauncherBackendTest, AnUnseenQuestionAnswersWhatTheRunsLastSheetWasAnswered)
{
    Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
    const ErrorSheetRequest question = {.messages = {{.severity = 2, .text = "The folder is in use"}},
                                        .title = "Warnings",
                                        .button1 = "Install",
                                        .button2 = "Cancel"};
    LauncherBackend backend(m_screen, Reports());
    Velmoran::UI::SetBackend(&m_screen);
    for (const int32_t given : {2, 1})
    {
        SCOPED_TRACE(given);
        // A sheet a player answered on screen, before the launcher drove the run.
        m_screen.QueueAnswer(given);
        EXPECT_EQ(Velmoran::UI::ShowErrorSheet(question), given);
        int32_t answer = -1;
        backend.ShowErrorSheet(question, [&](int32_t value) { answer = value; });
        EXPECT_EQ(answer, given);
    }
    Velmoran::UI::SetBackend(nullptr);
}

} // namespace
