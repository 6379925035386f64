#pragma once
// Named logs: printf-style lines appended to plain text files. A log is a small integer id with
// its settings; every line names its file (a template relative to the log's folder, such as
// "Logs/Streaming_Error.log", where "%T" stands for the log system's start time and "%Y" for its
// date). Up to 16 files stay open; a background thread closes those open or idle too long, so
// text reaches the disk within about 35 s at the defaults, at Flush, or at shutdown.
//
// Threading: every function may be called from any thread. One recursive mutex guards the
// settings, the files and every write, so lines of different threads never interleave. The log
// system starts itself on first use and does nothing once shut down.

#include <cstdint>
#include <string>

namespace Velmoran::Log
{

struct LogSettings;
// Builds a header text in a block of Velmoran::Memory::Allocate, which the writer frees.
using HeaderFunction = char* (*)(const LogSettings* settings);

// One log's settings. A field left 0 or empty takes log 0's value.
struct LogSettings
{
    const char* openMode = nullptr; // kept, not copied
    HeaderFunction startHeader = nullptr;
    HeaderFunction dayHeader = nullptr;
    uint32_t muted = 0; // a muted log 0 mutes every log
    uint32_t noTimePrefix = 0;
    uint32_t maximumOpenMs = 0;
    uint32_t maximumIdleMs = 0;
    std::string folder; // '/' separators; empty: none
    // Files opened as a message log the user names is: appended to only when a regular file, not
    // a link, of one name, this user's and not writable by others, else made anew (mode 0600); an
    // entry for a file that fails is lost. For a log kept where another user may plant a name.
    uint32_t ownFilesOnly = 0;
};

// Property numbers of SetProperty, in the order of LogSettings.
enum Property : uint32_t
{
    k_propertyOpenMode = 0,
    k_propertyStartHeader = 1,
    k_propertyDayHeader = 2,
    k_propertyMuted = 3,
    k_propertyNoTimePrefix = 4,
    k_propertyMaximumOpenMs = 5,
    k_propertyMaximumIdleMs = 6,
    k_propertyFolder = 7,
    k_propertyOwnFilesOnly = 8,
};

// Appends one entry (the time prefix unless switched off, then the caller's text as formatted)
// to the file named by the template, unless the log or log 0 is muted. An entry whose file
// cannot be opened is lost, and the call gives false; the next one tries again.
bool Printf(int32_t id, const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Sets one field. Numbers above 8, and a value of the wrong kind for the field, are ignored.
// The folder is copied with '\' turned into '/'; null clears it.
void SetProperty(int32_t id, uint32_t property, int64_t value);
void SetProperty(int32_t id, uint32_t property, int value);
void SetProperty(int32_t id, uint32_t property, const char* value);
void SetProperty(int32_t id, uint32_t property, HeaderFunction value);

// Closes every open log file now, so that its text is on the disk.
void Flush(int32_t id = 0);

// The full native path of a log file: the log's folder (or log 0's; none for an absolute name),
// the name's folder part, and the expanded file template; with `create` the folder is made with
// its parents. Reads the settings, so it is called only once the log system runs. False when the
// path does not fit the buffer (it is never cut to another file's name).
bool MakeLogPath(int32_t id, const char* name, char* out, uint32_t size, bool create);

// Starts the log system on first use, takes its mutex and makes sure the settings table holds
// the id. False, with nothing locked, once the log system is shut down or for a negative id.
bool Lock(int32_t id);
void Unlock();

// The module's shutdown: stops the flush thread and closes every file. Later calls do nothing.
void Shutdown();

// The default headers: the start header names the log system's start time, the day header the
// current date; both name the machine.
char* MakeStartHeader(const LogSettings* settings);
char* MakeDayHeader(const LogSettings* settings);

} // namespace Velmoran::Log
