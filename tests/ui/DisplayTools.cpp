/*
 * Runs the desktop's X tools as child processes and turns the text they print into window ids,
 * counts and geometry, beside helpers that wait for a condition. Name and process searches share
 * one helper that repeats a search upset by a vanishing window, and FindVisibleWindow polls that
 * helper through WaitUntil. TurnLoopUntil is the same wait with GLib's default context turned
 * before each check, and MustFind ends the process where FindVisibleWindow would return 0.
 */
#include "tests/ui/DisplayTools.h"

#include "tests/support/TestFiles.h"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmoran::Testing
{

namespace
{

constexpr int k_toolSeconds = 30;

std::string Output(const std::vector<std::string>& argv)
{
    return RunProgram(argv, {.seconds = k_toolSeconds}).output;
}

// The number after "label" on its line of xwininfo's report.
int Field(const std::string& report, const std::string& label)
{
    const size_t at = report.find(label);
    // atoi skips the blanks after the label and stops at the first character that is no digit, so
    // "Width: 575" gives 575. A missing label gives 0, the same as a real 0.
    return at == std::string::npos ? 0 : std::atoi(report.c_str() + at + label.size());
}

// The ids xdotool finds among the visible windows that meet the criteria ("--name" and a pattern). A window that goes while it
// walks the tree ends the search with an X error and a partial list; that search is made again.
std::string SearchVisible(const std::vector<std::string>& criteria)
{
    TempDir dir;
    const std::string errors = dir / "errors";
    std::string ids;
    // Standard error goes to a file of its own so that the X error can be looked for apart from
    // the ids. After 20 upset searches the last list is returned as it is.
    for (int tries = 0; tries < 20; ++tries)
    {
        std::vector<std::string> argv = {"xdotool", "search", "--onlyvisible"};
        argv.insert(argv.end(), criteria.begin(), criteria.end());
        ids = RunProgram(argv, {.error = errors, .seconds = k_toolSeconds}).output;
        if (ReadTextFile(errors).find("X Error") == std::string::npos)
            break;
    }
    return ids;
}

} // namespace

unsigned long FindVisibleWindow(const std::string& namePattern)
{
    unsigned long window = 0;
    WaitUntil(
        [&]
        {
            std::istringstream ids(SearchVisible({"--name", namePattern}));
            ids >> window;
            return window != 0;
        });
    return window;
}

namespace
{

int CountIds(const std::string& ids)
{
    std::istringstream words(ids);
    int count = 0;
    for (unsigned long id = 0; words >> id;)
        ++count;
    return count;
}

} // namespace

int CountVisibleWindows(const std::string& namePattern)
{
    return CountIds(SearchVisible({"--name", namePattern}));
}

int CountVisibleWindowsOf(int pid)
{
    return CountIds(SearchVisible({"--pid", std::to_string(pid)}));
}

WindowGeometry ReadGeometry(unsigned long window)
{
    WindowGeometry geometry;
    const ProgramResult info =
        RunProgram({"xwininfo", "-id", std::to_string(window)}, {.seconds = k_toolSeconds});
    // A failed query returns the defaults with found false, which tells it apart from a window at
    // 0,0.
    if (info.status != 0)
        return geometry;
    geometry.found = true;
    geometry.viewable = info.output.find("Map State: IsViewable") != std::string::npos;
    geometry.x = Field(info.output, "Absolute upper-left X:");
    geometry.y = Field(info.output, "Absolute upper-left Y:");
    geometry.width = Field(info.output, "Width:");
    geometry.height = Field(info.output, "Height:");
    const std::string extents = Output({"xprop", "-id", std::to_string(window), "_NET_FRAME_EXTENTS"});
    // The property prints as "= 1, 1, 28, 1", in the order left, right, top, bottom; with the
    // commas made blanks, the stream reads top as 28. Without an equals sign the extents stay 0.
    const size_t equals = extents.find('=');
    if (equals != std::string::npos)
    {
        std::string numbers = extents.substr(equals + 1);
        for (char& c : numbers)
            if (c == ',')
                c = ' ';
        std::istringstream(numbers) >> geometry.left >> geometry.right >> geometry.top >> geometry.bottom;
    }
    return geometry;
}

unsigned long ActiveWindow()
{
    std::istringstream id(Output({"xdotool", "getactivewindow"}));
    unsigned long window = 0;
    id >> window;
    return window;
}

void PressKeys(const std::string& keys)
{
    RunProgram({"xdotool", "key", "--clearmodifiers", keys}, {.seconds = k_toolSeconds});
}

bool WaitUntil(const std::function<bool()>& done, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done())
    {
        // The deadline is looked at only after a failed check, so the condition is tested at least
        // once even for 0 seconds, and once more after time runs out.
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void TurnPending()
{
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
}

bool TurnLoopUntil(const std::function<bool()>& done, int seconds)
{
    return WaitUntil(
        [&]
        {
            TurnPending();
            return done();
        },
        seconds);
}

void GiveUp(const char* what)
{
    std::fprintf(stderr, "FAILED: %s\n", what);
    std::fflush(stderr);
    // _exit runs no destructors or exit handlers, so a tester thread can end the program while the
    // main thread is still inside GTK.
    _exit(1);
}

unsigned long MustFind(const std::string& namePattern)
{
    const unsigned long window = FindVisibleWindow(namePattern);
    if (window == 0)
        GiveUp(("no window named " + namePattern).c_str());
    return window;
}

} // namespace Velmoran::Testing
