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

namespace File
{
struct FileHandle;
}

// A hook left out (null) keeps the stand-in's answer.
struct StreamingHooks
{
    bool (*isInitialized)() = nullptr;
    bool (*isStreamedPath)(const char* path) = nullptr;
    void (*toPartPath)(char* path, uint32_t size) = nullptr;
    void (*setBackgroundDownload)(bool on, bool reset) = nullptr;
    void (*setBackgroundDownloadThrottle)(uint32_t baseDelayMs, uint32_t divisor) = nullptr;
    void (*clearFileStates)() = nullptr;
    const char* (*statistics)() = nullptr;
    bool (*preloadStreamedFile)(const char* path) = nullptr;
    bool (*prefetchStreamedRange)(File::FileHandle* handle, uint64_t offset, uint32_t size, uint32_t priority,
                                  const char* name) = nullptr;
    int32_t (*getStreamedRangeState)(const char* file, uint64_t offset, uint32_t size, const char* name,
                                     uint32_t priority) = nullptr;
    // Requests waiting in the download queue of a priority from 0 to 5.
    uint32_t (*queueLength)(int32_t priority) = nullptr;
    void (*cancelRequests)() = nullptr;
    void (*resumeRequests)() = nullptr;
    uint64_t (*changeCount)() = nullptr;
    void (*waitForChange)(uint64_t seen, uint32_t timeoutMs) = nullptr;
    bool (*discardStreamedRange)(File::FileHandle* handle, uint64_t offset, uint64_t size) = nullptr;
};

// Fails every queued streaming request that a reader waits for and stops the fetches in flight;
// each waiting reader records "Streaming request cancelled", as does every read that would wait
// for bytes after it, until ResumeStreamingRequests (a run's stop holds for the rest of that run).
// Nothing while nothing streams.
void CancelStreamingRequests();
void ResumeStreamingRequests();

// Null takes the stand-ins back. The table is not copied.
void InstallStreamingHooks(const StreamingHooks* hooks);

[[nodiscard]] bool IsStreamingInitialized();
// True when the streaming storage holds a record for the file; a null path is never streamed.
[[nodiscard]] bool IsStreamedPath(const char* path);
// Rewrites a streamed file's path into its ".part" storage path; other paths stay unchanged.
void ToStreamingPartPath(char* path, uint32_t size);
// A reader found the bytes of the range of an open streamed file wrong (a checksum or a read
// that failed): the chunks of the range that were stored become missing, on disk too, so that
// the next read fetches them again and a later run never starts from them. True when any chunk
// was stored; false while nothing streams and for a handle without part storage.
[[nodiscard]] bool DiscardStreamedRange(File::FileHandle* handle, uint64_t offset, uint64_t size);
void SetBackgroundDownload(bool on, bool reset);
void SetBackgroundDownloadThrottle(uint32_t baseDelayMs, uint32_t divisor);
void ClearStreamingFileStates();
// Requests waiting in the download queue of the priority (0 to 5); 0 for any other value and
// while nothing streams.
[[nodiscard]] uint32_t GetStreamingQueueLength(int32_t priority);
// The statistics text for the tracker report; empty while nothing streams.
[[nodiscard]] const char* GetStreamingStatistics();

// True when the streamed file is wholly local, downloading what is missing first; false on
// failure. True while nothing streams.
[[nodiscard]] bool PreloadStreamedFile(const char* path);
// True when the missing chunks of the byte range of an open streamed file are queued for
// background download at the priority, or are already local. True while nothing streams.
[[nodiscard]] bool PrefetchStreamedRange(File::FileHandle* handle, uint64_t offset, uint32_t size,
                                         uint32_t priority, const char* name);
// Of GetStreamedRangeState.
inline constexpr int32_t k_rangeUnknown = -1; // the file has no streaming record
inline constexpr int32_t k_rangeMissing = 0;
inline constexpr int32_t k_rangeLocal = 1;
inline constexpr int32_t k_rangePending = 2;
// Whether every chunk of the range of the streamed file is local; k_rangeUnknown while nothing
// streams.
[[nodiscard]] int32_t GetStreamedRangeState(const char* file, uint64_t offset, uint32_t size,
                                            const char* name, uint32_t priority);
// A count that moves whenever a streamed chunk's state changes (a chunk arrives, a fetch fails or
// is cancelled); 0 while nothing streams. A wait for a range reads it before looking at the range,
// then WaitForStreamingChange(seen, ...) returns as soon as it moved past seen, or after the
// time-out (the whole time-out while nothing streams, on WaitClock's sleep).
[[nodiscard]] uint64_t GetStreamingChangeCount();
void WaitForStreamingChange(uint64_t seen, uint32_t timeoutMs);

} // namespace Velmoran
