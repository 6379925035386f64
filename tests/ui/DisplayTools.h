#pragma once
// What the user-interface tests ask of the display, through the X tools a user's desktop has:
// windows found by name with xdotool, read back with xwininfo and xprop, keys sent with xdotool.
// Every call is bounded only to end a hang.
//
// Threading: any thread (each call runs a program of its own).

#include <functional>
#include <string>

namespace Velmoran::Testing
{

// The first visible window whose name matches the regular expression, once there is one; 0 when
// none came.
unsigned long FindVisibleWindow(const std::string& namePattern);
// How many visible windows match now.
int CountVisibleWindows(const std::string& namePattern);
// How many visible windows the process has now (by the process id its windows carry).
int CountVisibleWindowsOf(int pid);

struct WindowGeometry
{
    bool found = false;
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;      // the client window, screen coordinates
    int left = 0, right = 0, top = 0, bottom = 0; // _NET_FRAME_EXTENTS
};
WindowGeometry ReadGeometry(unsigned long window);

unsigned long ActiveWindow();
// xdotool key with the keys as it writes them ("Return", "ctrl+q", "alt+b").
void PressKeys(const std::string& keys);

// Checks `done` every 50 ms until it answers true, at most `seconds`; its last answer.
bool WaitUntil(const std::function<bool()>& done, int seconds = 30);
// The same on the main thread of a test that owns windows: GLib's loop handles what is pending
// before each check, so the windows draw and answer events meanwhile.
bool TurnLoopUntil(const std::function<bool()>& done, int seconds = 30);
// Handles every event and task pending now.
void TurnPending();

// For a tester thread that cannot find what it waits for, which would otherwise leave the main
// thread in a modal run for good: says what failed and ends the program at once.
[[noreturn]] void GiveUp(const char* what);
// FindVisibleWindow that gives up when no window came.
unsigned long MustFind(const std::string& namePattern);

} // namespace Velmoran::Testing
