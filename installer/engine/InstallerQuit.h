// Quitting by the quit rule: the application may end only while the engine's install thread is
// idle and no sheet is open. It lives with the engine because the rule asks the engine.
//
// Threading: InstallerQuit from any thread (the terminate request is carried out on the main
// thread, inline when already there); InstallerCanQuit on the main thread.
#pragma once

// Cancels the engine and asks the application to quit. The quit rule decides on the main thread:
// refused while the install thread is busy or a sheet is open, else the main loop ends (the
// disc index is released only then, since a refused quit leaves the install thread using it).
// The context is not read.
void InstallerQuit(void* context);
// The quit rule. Main thread.
bool InstallerCanQuit();
