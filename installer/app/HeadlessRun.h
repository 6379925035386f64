// The application's life on the headless backend, as the delegate runs it on screen: the calling
// thread becomes the main thread, SIGINT and SIGTERM stop the run and quit (InstallerStopAndQuit:
// every sheet takes its dismissing answer, and the quit waits only for the install thread to
// end: exit 2 before the commit point, 0 after it), the open-file limit is raised, the
// start-up runs, the engine starts when there is something to install and the main loop turns
// until a quit is accepted; then the end of the run. Also the updater program's own run over
// Initialize and Shutdown.
//
// Threading: main thread; once per process (the engine and its tables are the process's own).
#pragma once

#include <functional>

namespace Updater
{

// The exit statuses of the updater.
inline constexpr int k_exitSucceeded = 0;
inline constexpr int k_exitRolledBack = 1;        // failed, every change undone
inline constexpr int k_exitCancelled = 2;         // stopped or non-destructive, every change undone
inline constexpr int k_exitCouldNotStart = 3;     // bad options, no archive, unreadable tables, no patch
inline constexpr int k_exitFailedAfterCommit = 4; // the new files are in place, a later phase failed

struct HeadlessRun
{
    // False: the run cannot start (the reason was shown).
    std::function<bool(int argc, const char* const* argv)> startUp;
    // After the loop, and after a start-up that failed.
    std::function<void()> finish;
    // Without a destination or the automatic start the application waits for its user; a
    // developer's run starts the engine at once, which then asks for the destination.
    bool startWithoutDestination = false;
};

// Makes SIGINT and SIGTERM requests to stop (a run stopped that way exits with k_exitCancelled)
// from here on; the run's main loop takes the requests up later. A program's main calls it first:
// whatever comes before it (a display to open, say) would otherwise end with the signal's default.
// False when the requests cannot be caught.
bool CatchStopSignals();

// The exit status of a run whose start-up answers false (could not start unless start-up says
// otherwise, as when it finished an interrupted update).
void SetStartUpExitStatus(int status);

// Whether the command line asks for the program's usage ("--help" or "-h" anywhere in it).
bool AsksForUsage(int argc, const char* const* argv);

// The exit status of the run.
int RunHeadless(const HeadlessRun& run, int argc, const char* const* argv);

// Where the run's messages go when no "errors" option names a message log: to standard error with
// their default answers (nobody is there to answer), or to the backend's sheets.
enum class MessagesGoTo
{
    StandardError,
    Screen,
};

// The updater: Initialize, the install, Shutdown and the queued deletions.
int Main(int argc, const char* const* argv, MessagesGoTo messages = MessagesGoTo::StandardError);

} // namespace Updater
