// How installer code outside the user interface runs a plain function on the main thread, the
// only thread that may touch the screen, and starts a thread of its own.
//
// Threading: callable from any thread. Calls posted from one thread run on the main thread in
// the order they were posted; they run while the main loop turns, also inside a modal sheet.
#pragma once

#include <cstdint>

// The function's result is ignored.
using MainThreadFunction = int32_t (*)(void* argument);

// Without `wait`, queues the call and returns at once, also on the main thread, so the function
// never runs inside its caller. With `wait`, returns once it has run: at once on the main thread,
// else when the main loop has run it.
void RunOnMainThread(MainThreadFunction function, void* argument, bool wait);

// Starts a detached thread that runs the function with the argument and returns at once; nothing
// joins it. False when no thread could be started (the function then never runs).
bool RunInThread(MainThreadFunction function, void* argument);
