#pragma once
// Starting programs without a shell and looking at running ones: the stand-in for the system's
// application launching and process list. Safe to call from any thread.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace Velmoran::Platform
{

// Starts `program` with `arguments` as its argv (the first is the program's own name), each
// passed as one element; the environment is the caller's. With `searchPath` a name without '/'
// is looked up on PATH. Returns the process id, or -1 when it could not be started.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& arguments, bool searchPath);

// Starts the program open at the descriptor `program` (opened for reading) with `arguments` as
// its argv: what runs is the file the descriptor holds, whatever its path names by now. A script
// ("#!") is handed its descriptor open, which its interpreter reads through /proc; a binary is
// not. The descriptor stays the caller's. Returns the process id, or -1 when it could not be
// started.
pid_t SpawnProgramFromDescriptor(int program, const std::vector<std::string>& arguments);

// Waits for a process started by SpawnProgram; its exit status, or -1 when it did not exit
// normally or cannot be waited for.
int WaitForProgram(pid_t process);

// Reaps the process on a background thread, so it never lingers as a zombie, and then runs
// `onExit` (which may be empty) on that thread.
void ReapWhenDone(pid_t process, std::function<void()> onExit);

// The program paths of every running process this user may inspect: its executable
// (/proc/<pid>/exe) and, since a script runs as its interpreter, the absolute paths among its
// first two arguments (the interpreter is handed the script's path).
std::vector<std::string> RunningPrograms();

// Puts a list of a test's own in place of the process list: RunningPrograms returns what the
// stand-in returns, so a test says what runs and counts how often the list is read. Null
// restores the system's list.
using RunningProgramsStandIn = std::vector<std::string> (*)();
void SetRunningProgramsStandIn(RunningProgramsStandIn standIn);

} // namespace Velmoran::Platform
