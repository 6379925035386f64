// The window trace of the GTK backend: what it says of the progress window (its X id, its Stop
// button's rectangle and state) is what the display and the toolkit say, and a click at the
// traced rectangle reaches the button, as a test driving the program from outside clicks it.
#include "platform/ui/gtk/GtkBackend.h"
#include "tests/support/TestFiles.h"
#include "tests/ui/DisplayTools.h"
#include "tests/ui/WidgetTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace Velmoran::Testing;
using namespace Velmoran::UI;

// The words of the line of the last whole snapshot that starts with `prefix`; empty when none.
std::vector<std::string> LastLine(const std::string& trace, const std::string& prefix)
{
    const size_t end = trace.rfind("end\n");
    if (end == std::string::npos)
        return {};
    const size_t start = trace.rfind("end\n", end == 0 ? 0 : end - 1);
    std::istringstream lines(trace.substr(start == std::string::npos || start == end ? 0 : start + 4, end));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0)
        {
            std::vector<std::string> words;
            std::istringstream split(line);
            for (std::string word; split >> word;)
                words.push_back(word);
            return words;
        }
    return {};
}

TEST(WindowTraceTest, TheTraceNamesTheProgressWindowAndItsStopWhereTheyAre)
{
    TempDir dir;
    const std::string tracePath = dir / "trace.txt";
    // Read once, at the first trace.
    setenv("VELMORAN_UI_TRACE", tracePath.c_str(), 1);
    int stops = 0;
    GtkBackend screen({.applicationName = "Updater", .menuTitles = {}, .windowTitle = "Traced Sheet",
                       .stop = [&] { ++stops; }, .openURL = {}, .pageQuery = {}});
    screen.ProgressSheetShow("");
    const auto trace = [&] { return ReadTextFile(tracePath); };
    std::vector<std::string> window;
    ASSERT_TRUE(TurnLoopUntil(
        [&]
        {
            window = LastLine(trace(), "window " + std::to_string(screen.ProgressWindowId()) + " ");
            return screen.ProgressWindowId() != 0 && window.size() >= 9 && window[3] == "mapped";
        }));
    EXPECT_EQ(window[2], "progressSheet");
    EXPECT_EQ(window[8] + " " + window.at(9), "Traced Sheet");
    // The window manager may place the window after it is mapped; its move is traced as well.
    WindowGeometry geometry{};
    EXPECT_TRUE(TurnLoopUntil(
        [&]
        {
            window = LastLine(trace(), "window " + std::to_string(screen.ProgressWindowId()) + " ");
            geometry = ReadGeometry(screen.ProgressWindowId());
            return window.size() >= 6 && std::stoi(window[4]) == geometry.x && std::stoi(window[5]) == geometry.y;
        }, 10))
        << trace() << "\nthe display has it at " << geometry.x << " " << geometry.y;

    std::vector<std::string> stop;
    GtkWidget* button = FindControl("progressSheet", "stop");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(TurnLoopUntil(
        [&]
        {
            stop = LastLine(trace(), "control progressSheet stop ");
            const auto [x, y] = PointOnScreen(button, 0, 0);
            return stop.size() == 9 && std::stoi(stop[3]) == x && std::stoi(stop[4]) == y &&
                   std::stoi(stop[5]) == gtk_widget_get_allocated_width(button) &&
                   std::stoi(stop[6]) == gtk_widget_get_allocated_height(button);
        }))
        << trace();
    EXPECT_EQ(stop[7], "visible");
    EXPECT_EQ(stop[8], "enabled");

    const int x = std::stoi(stop[3]) + std::stoi(stop[5]) / 2;
    const int y = std::stoi(stop[4]) + std::stoi(stop[6]) / 2;
    ASSERT_EQ(RunProgram({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"},
                         {.seconds = 60})
                  .status,
              0);
    EXPECT_TRUE(TurnLoopUntil([&] { return stops == 1; }));

    screen.ProgressSheetDisableStop();
    EXPECT_TRUE(TurnLoopUntil(
        [&]
        {
            stop = LastLine(trace(), "control progressSheet stop ");
            return stop.size() == 9 && stop[8] == "disabled";
        }));
    screen.ProgressSheetHide();
    EXPECT_TRUE(TurnLoopUntil(
        [&]
        {
            window = LastLine(trace(), "window " + std::to_string(screen.ProgressWindowId()) + " ");
            return window.size() >= 4 && window[3] == "unmapped";
        }));
    EXPECT_TRUE(LastLine(trace(), "control progressSheet ").empty()) << "an unmapped window's controls are left out";
}

} // namespace
