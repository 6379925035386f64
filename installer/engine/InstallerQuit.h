// Quitting by the quit rule: the application may end only while the engine's install thread is
// idle and no sheet is open. It lives with the engine because the rule asks the engine.
//
// Threading: InstallerQuit and InstallerStopAndQuit from any thread (the terminate request is
// carried out on the main thread, inline when already there); IsInstallerStopping from any thread;
// InstallerCanQuit and ClearInstallerStop on the main thread.
#pragma once

// Cancels the engine and asks the application to quit. The quit rule decides on the main thread:
// refused while the install thread is busy or a sheet is open, else the main loop ends (the
// disc index is released only then, since a refused quit leaves the install thread using it).
// The context is not read.
void InstallerQuit(void* context);
// The quit rule. Main thread.
bool InstallerCanQuit();

// A stop asked for from outside the program (SIGINT, SIGTERM: a logout, a kill, a launcher's stop),
// which nobody may be there to confirm: it cancels the engine, has every question open or to come
// take its dismissing answer (Backend::DismissQuestions) and quits as soon as the rule lets it, with
// no beep: at once when idle, else when the engine's run has ended (InstallerEngine::Finish asks
// again). A refused attempt is remembered, never dropped; once a stop's quit was accepted, later
// requests to quit change nothing.
void InstallerStopAndQuit();
bool IsInstallerStopping();
// Tests that stop several runs in one process.
void ClearInstallerStop();
