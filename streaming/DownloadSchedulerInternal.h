// The scheduler's face to the layer's own readers: queueing a range of an open streamed file with
// a waiter, and waiting on it. The rest of the scheduler is public (DownloadScheduler.h).
//
// Threading: as DownloadScheduler.h; a waiter belongs to the thread that prepared it until its
// request ends.
#pragma once

#include "core/FileStack.h"
#include "streaming/DownloadScheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace Velmoran::Streaming
{

// When a read last saw progress: its first request (or the start of its wait on another fetch of
// its range) or the last bytes of its range that arrived. Shared by every request of the read, so
// its bound of time without progress holds wherever each request stands in the queue: behind the
// read's own read-ahead holding both threads, or behind the read's other requests (a whole file's
// hundreds) that are bringing bytes.
struct ReadProgress
{
    std::atomic<std::chrono::steady_clock::time_point> since{std::chrono::steady_clock::now()};
};

// What a thread that waits for its request is told when the request ends. The wake-up is private
// to the process (a lock and a condition of its own), so a read costs no system-wide object; the
// waiter may be gone as soon as the scheduler has set it.
struct RequestWaiter
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    int32_t remaining = 0; // the requests still in the queue it came from
    uint32_t cancelled = 0;
    bool failed = false;
    std::string error; // the fetch's text when failed
    // Set before queueing: the read this request serves, which outlives it. Null: the request is
    // the read, its progress its own from its queueing.
    ReadProgress* read = nullptr;
    ReadProgress own;
};

// What a waiter of a cancelled request is told.
inline constexpr const char* k_requestCancelledText = "Streaming request cancelled";

// Queues the whole chunks covering the range of the open streamed file at the priority (above 5:
// 5), marks them requested and wakes the threads. False when the file has no part storage or
// the scheduler does not run.
[[nodiscard]] bool QueueRangeDownload(File::FileHandle* file, uint32_t priority, int64_t offset,
                                      int64_t length, RequestWaiter* waiter);
// Makes the waiter ready for one request (its read kept; its own progress from now); queue with
// it, then WaitForRequest. True when the bytes arrived; false after recording the failure's text (domain 21)
// on the calling thread's chain.
[[nodiscard]] bool PrepareWaiter(RequestWaiter* waiter);
[[nodiscard]] bool WaitForRequest(RequestWaiter* waiter);

// For a read whose range a fetch of another request holds (a read-ahead's, say): waits for a
// chunk change after seen (Storage::ChunkChangeCount), at most until the read's bound of time
// without progress, counted from read.since, has passed. Then false, with what a fetch of the
// read's own tells when the server had no answer in that time, naming the file's URL (domain 21):
// that fetch counts its own bound, and taken again after it failed it may hold the chunk a whole
// bound more.
[[nodiscard]] bool WaitOnOtherFetch(const std::string& key, uint64_t seen, const ReadProgress& read);

} // namespace Velmoran::Streaming
