// A stop asked for (SIGINT, SIGTERM) while start-up runs, before the main loop can carry the
// request out as InstallerStopAndQuit: start-up looks at it between its steps and ends the run as
// stopped before it changes anything.
//
// Threading: RequestStop is async-signal-safe and may be called from any thread; the others from
// any thread.
#pragma once

// What a run stopped during start-up says.
inline constexpr const char* k_stoppedDuringStartUpText = "The updater was stopped before it changed anything.";

void RequestStop();
bool IsStopRequested();
// Tests that stop several runs in one process.
void ClearStopRequest();
