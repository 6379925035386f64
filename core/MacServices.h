#pragma once
// Process, launch and folder services: the process's arguments (with those a launching copy of
// the program handed over), launching an application bundle, finding out whether one runs, the
// special folders, the bundle's path, fresh temporary folders and the machine's name. Every
// function may be called from any thread; the launch-arguments dictionary of one process is
// meant to be changed by one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

// The argument list of GetProcessArguments: one owned buffer holding every argument with its
// terminator, and argv-style pointers into it (followed by a null pointer).
class ProcessArgumentList
{
public:
    ProcessArgumentList() = default;
    ProcessArgumentList(const ProcessArgumentList&) = delete;
    ProcessArgumentList& operator=(const ProcessArgumentList&) = delete;

    int Count() const { return static_cast<int>(m_pointers.size()) - (m_pointers.empty() ? 0 : 1); }
    const char* const* Arguments() const { return m_pointers.data(); }
    const char* operator[](int index) const { return m_pointers[static_cast<size_t>(index)]; }

    // Used by GetProcessArguments.
    void Clear();
    void Append(const char* argument, uint32_t length);
    void Finish();

private:
    std::vector<char> m_text;
    std::vector<size_t> m_offsets;
    std::vector<const char*> m_pointers;
};

// Scope of code that calls the platform's object services. Nothing of that kind needs pooling
// here; the scope exists so such code reads the same on every platform.
class ScopedAutoreleasePool
{
public:
    ScopedAutoreleasePool() {}
    ~ScopedAutoreleasePool() {}
    ScopedAutoreleasePool(const ScopedAutoreleasePool&) = delete;
    ScopedAutoreleasePool& operator=(const ScopedAutoreleasePool&) = delete;
};

using LaunchTerminationCallback = void (*)(void* argument);

// The command line without the "-psn_" argument a desktop launcher may add (the first argument
// is the executable's path), followed, when arguments are handed over by property list, by the
// lines stored for this bundle by the process that launched it.
void GetProcessArguments(ProcessArgumentList& list);

// Launches the bundle (or executable) at `path`, handing it each non-empty line of `arguments`
// as one argument, never through a shell. The callback, when given, runs on the main thread
// once the launched process has ended. True when the process was started. The launch flag is
// accepted for every caller's default launch.
bool LaunchApplication(const char* path, const char* arguments, LaunchTerminationCallback callback,
                       void* callbackArgument, bool launchFlag);
bool LaunchApplication(const char* path, LaunchTerminationCallback callback, void* callbackArgument,
                       bool launchFlag);
// As LaunchApplication, but what runs is the program open at the descriptor `program` (opened
// for reading and checked by the caller), whatever `path` names by now: `path` is the bundle's
// (or the executable's) path, for the arguments' hand-over and the program's own name. The
// descriptor stays the caller's.
bool LaunchApplicationFromDescriptor(int program, const char* path, const char* arguments,
                                     LaunchTerminationCallback callback, void* callbackArgument, bool launchFlag);

// True when a running process's bundle path, compared without regard to case, equals `path`
// (either separator form) or is a folder that contains it. Reads the whole process list: a caller
// that asks for many paths keeps a RunningApplications instead.
bool IsApplicationRunning(const char* path);

// The bundles the running processes were started from, read from the process list once and then
// asked for many paths: reading the list visits every process on the machine, hundreds on a
// desktop, where a question costs a comparison per running bundle. Nothing runs before the
// first Refresh. Threading: one thread at a time.
class RunningApplications
{
public:
    // Reads the process list anew.
    void Refresh();
    // Forgets what was read: IsRead is false until the next Refresh.
    void Clear();
    bool IsRead() const { return m_read; }
    // As IsApplicationRunning, answered from the last Refresh.
    bool Contains(const char* path) const;

private:
    std::vector<std::string> m_bundles;
    bool m_read = false;
};

// Folder paths into a buffer of at least 1024 bytes, created when missing. False for a null or
// smaller buffer (without touching the disk), or when the folder cannot be had or its path does
// not fit.
bool GetSharedUserDataFolder(char* buffer, int32_t size);
bool GetChewableItemsFolder(char* buffer, int32_t size);

// The application bundle's path. False for a null buffer, a size of 0 or less, no path, or a path
// that does not fit.
bool GetApplicationBundlePath(char* buffer, int32_t size);

// Creates a new folder "<prefix or Temp>_<8 hex digits>" inside the folder "Velmoran" of the
// chewable items folder, trying three names; the folder is made exclusively, so a name that
// exists already is never reused. Its path goes to `buffer` when given. False when all three
// fail.
bool GetTemporaryFolder(const char* prefix, char* buffer, int32_t size);

// The computer's name, "<unknown>" when the system gives none; copied bounded and terminated.
char* GetMachineName(char* buffer, int32_t size);

namespace Velmoran::MacServices
{

// Whether arguments go to launched programs through the launch-arguments property list (and
// are read back from it) instead of directly on their command line. Off: this system hands
// arguments over directly. Writer and reader must agree, so it is set once at start-up.
void SetHandOverByPropertyList(bool enabled);

// The launch-arguments property list written by the process `launcher`: in the per-user
// private folder, named after the program's identifier and the launcher's process number.
bool GetLaunchArgumentsPath(int32_t launcher, char* buffer, uint32_t size);

// Splits a handed-over text at line feeds; empty lines give no argument.
std::vector<std::string> SplitArgumentLines(const char* text);

} // namespace Velmoran::MacServices
