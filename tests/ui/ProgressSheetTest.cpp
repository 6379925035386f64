// The progress sheet's model over both backends: the bar drawn and the percents a launching
// process is told follow one rule, the second line shows a transfer's text, and a run driven by a
// launcher keeps the window off the screen until the launcher's toggle asks for it.
#include "installer/app/LauncherBackend.h"
#include "installer/ui/ProgressSheetModel.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/gtk/GtkBackend.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"
#include "tests/ui/WidgetTools.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

using namespace Velmoran::UI;
using namespace Velmoran::Testing;
using Updater::ProgressSheetModel;

// One run of the bar: fractions and drawn run in parallel, read with the same index, so they need
// equal lengths. reported may be shorter, since an update that leaves the bar where it is adds no
// entry.
struct BarCase
{
    std::vector<float> fractions;
    std::vector<float> drawn;        // what the bar shows after each
    std::vector<int32_t> reported;   // the launcher's numerators, each over 1000000
};

// The first case drops its 0.1 because the bar already stands at 0.2, so three updates give two
// reports. The launcher's number is rounded to the nearest percent while the bar keeps the exact
// value: 0.456 is drawn as it is but reported as 46%, 460000, and 0.004 is reported as 0.
const BarCase k_barCases[] = {
    {{0.2f, 0.1f, 0.3f}, {0.2f, 0.2f, 0.3f}, {200000, 300000}},
    {{0.456f}, {0.456f}, {460000}},
    {{0.004f}, {0.004f}, {0}},
    {{1.0f}, {1.0f}, {1000000}},
    // A transfer report's -1 and a zero leave the bar.
    {{0.5f, -1.0f, 0.0f, 0.25f, 0.75f}, {0.5f, 0.5f, 0.5f, 0.5f, 0.75f}, {500000, 750000}},
};

// The returned callbacks hold a reference to the vector, so it has to outlive the backend they are
// given to.
LauncherReports Reports(std::vector<int32_t>& reported)
{
    return {.m_progress = [&reported](int32_t done, int32_t total)
            {
                // Checking the total at each report lets the vector keep the numerators alone.
                EXPECT_EQ(total, 1000000);
                reported.push_back(done);
            },
            .m_message = nullptr,
            .m_complete = [] { return true; },
            .m_isCancelled = [] { return false; },
            .m_repairLabel = [] { return std::string("Repair"); }};
}

// Runs every case over the screen; `drawn` reads what its bar shows now.
template <typename Drawn>
void RunBarCases(Backend& screen, Drawn drawn, bool launcher)
{
    // The screen is shared by all the cases while the model is new for each, so every showing must
    // start the bar again: 0.004 follows a case that ended at 0.456 and still has to be drawn.
    for (const BarCase& test : k_barCases)
    {
        SCOPED_TRACE(test.fractions.size());
        // Declared before the launcher backend, and so destroyed after it, because the backend's
        // callbacks write here.
        std::vector<int32_t> reported;
        ProgressSheetModel model(screen);
        LauncherBackend driven(model, Reports(reported));
        // The cast gives both branches the common type Backend, so the reference binds to the
        // object itself. Without the launcher the calls go straight to the model and the callbacks
        // hear nothing of them.
        Backend& top = launcher ? static_cast<Backend&>(driven) : model;
        top.ProgressSheetShow("");
        for (size_t i = 0; i < test.fractions.size(); ++i)
        {
            SCOPED_TRACE(i);
            top.ProgressSheetUpdateBar({.fraction = test.fractions[i], .text = "", .secondary = 0.0f});
            // The same value is asked of the screen and of the model, so a model that remembers
            // one fraction and draws another fails here.
            EXPECT_FLOAT_EQ(drawn(), test.drawn[i]);
            EXPECT_FLOAT_EQ(model.ShownFraction(), test.drawn[i]);
        }
        if (launcher)
        {
            EXPECT_EQ(reported, test.reported);
        }
        top.ProgressSheetHide();
    }
}

TEST(ProgressSheetTest, TheBarNeverMovesBackAndTheLauncherHearsWholePercentsOverTheHeadlessBackend)
{
    HeadlessBackend screen;
    // Kept outside the lambda: when a step records no bar call, the value of the former look still
    // stands.
    float last = 0.0f;
    const auto drawn = [&]
    {
        // Replays the calls recorded since the last look, in their order. A case's first look
        // finds the showing, which sets 0, and then its first update.
        for (const RecordedCall& call : screen.Calls())
        {
            if (call.function == "ProgressSheetUpdateBar")
                last = std::stof(call.arguments.at(0));
            else if (call.function == "ProgressSheetShow")
                last = 0.0f;
        }
        // Drops what has been replayed, so that the next look starts with the next step's calls.
        screen.Reset();
        return last;
    };
    RunBarCases(screen, drawn, true);
    RunBarCases(screen, drawn, false);
}

TEST(ProgressSheetTest, TheBarNeverMovesBackAndTheLauncherHearsWholePercentsOverGtk)
{
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "ProgressModel", .stop = {}, .openURL = {}, .pageQuery = {}});
    // The fraction is read back from the toolkit's bar and narrowed to float, the type the
    // expected values are compared in.
    RunBarCases(screen, [&] { return float(screen.ProgressBarFraction()); }, true);
    RunBarCases(screen, [&] { return float(screen.ProgressBarFraction()); }, false);
}

TEST(ProgressSheetTest, TheSecondLineShowsTheTransferTextAndTheBarStays)
{
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "SecondLine", .stop = {}, .openURL = {}, .pageQuery = {}});
    ProgressSheetModel model(screen);
    model.ProgressSheetShow("");
    model.ProgressSheetUpdateBar({.fraction = 0.4f, .text = "", .secondary = 0.0f});
    // The negative fraction marks a transfer report: its text goes to the second line and the bar
    // stays at 0.4.
    model.ProgressSheetUpdateBar({.fraction = -1.0f, .text = "5.0 MB / 200 MB - 2.0 KB/s", .secondary = 0.025f});
    EXPECT_EQ(screen.ProgressStatus(), "5.0 MB / 200 MB - 2.0 KB/s");
    EXPECT_FLOAT_EQ(float(screen.ProgressBarFraction()), 0.4f);
    // An event below the bar still brings its text.
    model.ProgressSheetUpdateBar({.fraction = 0.1f, .text = "6.0 MB / 200 MB - 2.0 KB/s", .secondary = 0.03f});
    EXPECT_EQ(screen.ProgressStatus(), "6.0 MB / 200 MB - 2.0 KB/s");
    EXPECT_FLOAT_EQ(float(screen.ProgressBarFraction()), 0.4f);
    model.ProgressSheetSetMessage({.message = "Patching Readme.txt", .detail = "", .flag = 1});
    EXPECT_EQ(screen.ProgressMessage(), "Patching Readme.txt");
    // A new showing starts both again.
    model.ProgressSheetHide();
    // Both the text and the remembered fraction have to go here; a kept 0.4 would hold back the
    // next run's first updates.
    model.ProgressSheetShow("");
    EXPECT_EQ(screen.ProgressStatus(), "");
    EXPECT_EQ(screen.ProgressBarFraction(), 0.0);
    model.ProgressSheetHide();
}

TEST(ProgressSheetTest, ALauncherKeepsTheWindowUnmappedUntilItsToggleAndOKEndsAtOnce)
{
    int stops = 0;
    GtkBackend screen({.applicationName = "Updater",
                       .menuTitles = {},
                       .windowTitle = "DrivenSheet",
                       .stop = [&] { ++stops; },
                       .openURL = {}, .pageQuery = {}});
    ProgressSheetModel model(screen);
    std::vector<int32_t> reported;
    LauncherBackend driven(model, Reports(reported));
    driven.ProgressSheetShow("");
    driven.ProgressSheetUpdateBar({.fraction = 0.5f, .text = "", .secondary = 0.0f});
    // Lets the loop handle whatever the showing has queued; a window still waiting to be mapped
    // would otherwise be missed by the count below.
    TurnPending();
    EXPECT_EQ(CountVisibleWindows("^DrivenSheet$"), 0) << "nothing on screen (the main window stays unmapped)";
    EXPECT_EQ(screen.ProgressWindowId(), 0u) << "the progress window was never mapped";

    driven.ShowToggle();
    // The main window and the progress window share this title, so a count of one also shows that
    // the toggle brought up just one of them.
    ASSERT_TRUE(TurnLoopUntil([&] { return CountVisibleWindows("^DrivenSheet$") == 1; }));
    EXPECT_FLOAT_EQ(float(screen.ProgressBarFraction()), 0.5f) << "it shows what it was told while hidden";
    driven.ShowToggle();
    ASSERT_TRUE(TurnLoopUntil([&] { return CountVisibleWindows("^DrivenSheet$") == 0; }));

    bool pressed = false;
    // No loop is turned between this call and the check, so the callback must have run before the
    // wait returns.
    driven.ProgressSheetWaitForOK([&] { pressed = true; });
    EXPECT_TRUE(pressed) << "the OK wait ends without the user";
    driven.ProgressSheetHide();
    // Neither hiding by the toggle nor ending the OK wait may count as the user's Stop.
    EXPECT_EQ(stops, 0);
}

TEST(ProgressSheetTest, TextsWithBytesThatAreNoUTF8ReachTheWindowsWithReplacementCharacters)
{
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "Bytes", .stop = {}, .openURL = {}, .pageQuery = {}});
    ProgressSheetModel model(screen);
    model.ProgressSheetShow("");
    // The byte E9 opens a sequence of three bytes in UTF-8, but a full stop follows, so it alone
    // is replaced, by the one character EF BF BD.
    model.ProgressSheetSetMessage({.message = "Patching Data\\caf\xe9.txt", .detail = "", .flag = 1});
    model.ProgressSheetUpdateBar({.fraction = -1.0f, .text = "\xff KB", .secondary = 0.0f});
    EXPECT_EQ(screen.ProgressMessage(), "Patching Data\\caf\xEF\xBF\xBD.txt");
    EXPECT_EQ(screen.ProgressStatus(), "\xEF\xBF\xBD KB");
    model.ProgressSheetHide();

    std::string list;
    // Posted before the sheet is shown, because ShowErrorSheet returns when a button has answered
    // it. The job runs in the sheet's own loop, copies the list's text and clicks the button;
    // without that click the test would hang.
    Velmoran::Platform::MainThreadQueue::Get().Post(
        [&]
        {
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(FindControl("errorSheet", "errorList")));
            GtkTextIter start;
            GtkTextIter end;
            gtk_text_buffer_get_bounds(buffer, &start, &end);
            gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
            list = text;
            g_free(text);
            gtk_button_clicked(GTK_BUTTON(FindControl("errorSheet", "button1")));
        });
    model.ShowErrorSheet({.messages = {{.severity = 3, .text = "Cannot write caf\xe9.txt"}},
                          .title = "Install failed",
                          .button1 = "OK",
                          .button2 = std::nullopt},
                         [](int32_t) {});
    EXPECT_NE(list.find("Cannot write caf\xEF\xBF\xBD.txt"), std::string::npos) << list;
}

// Clicks the middle of the progress window's control with the pointer, as a user does.
void ClickInProgressWindow(const char* name)
{
    // A failed assertion leaves this helper but not the test that called it; there the wait for
    // the stop count then fails. The control must be laid out already, as its middle is taken from
    // its allocated size.
    GtkWidget* control = FindControl("progressSheet", name);
    ASSERT_NE(control, nullptr);
    const auto [x, y] = PointOnScreen(control, gtk_widget_get_allocated_width(control) / 2,
                                      gtk_widget_get_allocated_height(control) / 2);
    // With --sync the click waits until the pointer has arrived; otherwise it could land where the
    // pointer was before.
    ASSERT_EQ(RunProgram({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y),
                          "click", "1"},
                         {.seconds = 60})
                  .status,
              0);
}

TEST(ProgressSheetTest, StopAndClosingTheWindowStopTheRunUnlessALauncherDrivesIt)
{
    int stops = 0;
    GtkBackend screen({.applicationName = "Updater",
                       .menuTitles = {},
                       .windowTitle = "StopSheet",
                       .stop = [&] { ++stops; },
                       .openURL = {}, .pageQuery = {}});
    ProgressSheetModel model(screen);
    model.ProgressSheetShow("");
    // The id is tested against 0 first, since 0 means that the window is not mapped yet. The focus
    // matters for the key press further down, which goes to the active window.
    ASSERT_TRUE(TurnLoopUntil([&] { return screen.ProgressWindowId() != 0 && ActiveWindow() == screen.ProgressWindowId(); }));
    ClickInProgressWindow("stop");
    // The click comes from another process, so its event reaches the button only while the loop
    // turns.
    EXPECT_TRUE(TurnLoopUntil([&] { return stops == 1; }));
    PressKeys("alt+F4");
    EXPECT_TRUE(TurnLoopUntil([&] { return stops == 2; })) << "closing the window is Stop";
    EXPECT_EQ(CountVisibleWindows("^StopSheet$"), 1) << "the window stays until the install hides it";
    model.ProgressSheetHide();

    // Driven by a launcher, closing only hides it; its toggle brings it back.
    model.ProgressSheetShowHidden("");
    model.ShowToggle();
    // Waits for the focus again, or Alt+F4 would go to whichever window is active.
    ASSERT_TRUE(TurnLoopUntil([&] { return ActiveWindow() == screen.ProgressWindowId(); }));
    PressKeys("alt+F4");
    EXPECT_TRUE(TurnLoopUntil([&] { return CountVisibleWindows("^StopSheet$") == 0; }));
    model.ShowToggle();
    EXPECT_TRUE(TurnLoopUntil([&] { return CountVisibleWindows("^StopSheet$") == 1; }));
    model.ProgressSheetHide();
    // Still the two stops of the first showing: the close in the hidden-start run added none.
    EXPECT_EQ(stops, 2);
}

} // namespace
