// What the file system needs of the streaming file layer. That layer sits above core, so core
// calls it through a table of hooks the layer installs when it is pushed; until then (and for
// every hook it leaves null) no path is streamed and the controls do nothing.
//
// Threading: every function may be called from any thread. The table is installed whole, with
// one atomic store; the layer installs it before streaming starts and keeps it alive until it
// has installed another (or null) and no call can still be running on it.
#pragma once

#include <cstdint>

namespace Velmoran
{

struct StreamingHooks
{
    bool (*isInitialized)();
    bool (*isStreamedPath)(const char* path);
    void (*toPartPath)(char* path, uint32_t size);
    void (*setBackgroundDownload)(bool on, bool reset);
    void (*setBackgroundDownloadThrottle)(uint32_t baseDelayMs, uint32_t divisor);
    void (*clearFileStates)();
    const char* (*statistics)();
    // Requests waiting in the download queue of a priority from 0 to 5.
    uint32_t (*queueLength)(int32_t priority);
};

// Null takes the stand-ins back. The table is not copied.
void InstallStreamingHooks(const StreamingHooks* hooks);

bool IsStreamingInitialized();
// True when the streaming storage holds a record for the file; a null path is never streamed.
bool IsStreamedPath(const char* path);
// Rewrites a streamed file's path into its ".part" storage path; other paths stay unchanged.
void ToStreamingPartPath(char* path, uint32_t size);
void SetBackgroundDownload(bool on, bool reset);
void SetBackgroundDownloadThrottle(uint32_t baseDelayMs, uint32_t divisor);
void ClearStreamingFileStates();
// Requests waiting in the download queue of the priority (0 to 5); 0 for any other value and
// while nothing streams.
uint32_t GetStreamingQueueLength(int32_t priority);
// The statistics text for the tracker report; empty while nothing streams.
const char* GetStreamingStatistics();

} // namespace Velmoran
