// The download scheduler: six priority queues of byte ranges of streamed files that are missing
// from their part storage, and the two "Stream BG DL %d" threads that fetch them (RangeTransportInternal.h)
// and hand the bytes to the part storage. Queues 0 to 2 are served first, in order; queues 3 to 5
// (background work) only while background download is on, in the turns 3, 4, 3, 5, 3, 4. A
// failed request comes back after a back-off that doubles up to a cap while others are served;
// a reader that waits is given up on after a bound of failures or of time without progress, and
// is woken with the failure's text.
//
// The waiting side of a request (a reader's own queueing) is the library's: DownloadSchedulerInternal.h.
//
// Threading: every function may be called from any thread once the scheduler runs. One queue
// mutex guards the queues, the throttle and the per-file request states; the part storage's
// mutex is taken inside it only by a drain. The download-provider hooks are set once each,
// atomically, and read without the lock.
#pragma once

#include "core/FileStack.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Velmoran::Streaming
{

using StreamingRangeStoredHook = void (*)(void* file, uint32_t offsetHigh, uint32_t offsetLow, uint32_t length);
using StreamingRangeRequestedHook = void (*)(void* file, uint32_t offsetHigh, uint32_t offsetLow, uint32_t length);
using StreamingBusyHook = int32_t (*)();

// A manifest's "readtries" and "readtimeout" (seconds) parameters, when set below retryLimit and
// noProgressLimitMs (or where these are 0), take their place: the game's server may say its readers
// wait less for it, never longer.
struct SchedulerSettings
{
    // Failed executions after which a request with a waiter fails it; 0 retries without end.
    uint32_t retryLimit = 4;
    uint32_t backoffBaseMs = 1000;
    uint32_t backoffCapMs = 30000;
    // The time-out of a fetch's first try.
    uint32_t firstTimeoutMs = 10000;
    // The longest a request with a waiter goes without a byte arriving before it fails with its
    // last error ("no answer in N s" for a silent server); also the bound of one execution of a
    // request nobody waits for, so that it never holds a reader's chunks for longer. 0: none.
    uint32_t noProgressLimitMs = 30000;
};

// Takes effect for the requests that fail after the call.
void SetSchedulerSettings(const SchedulerSettings& settings);

// Starts the queues and the two threads (once); stops them, failing every waiter still queued.
[[nodiscard]] bool StartDownloadScheduler();
void StopDownloadScheduler();
[[nodiscard]] bool IsDownloadSchedulerRunning();

// Drains the queue (2 to 5): its requests go, their chunks back to missing (with mode 0 stored
// ones stay). False for 0 and 1, which are never drained.
[[nodiscard]] bool DrainStreamingQueue(int32_t priority, uint32_t mode);
void SetBackgroundDownloadOn(bool on, bool resetMeter);
void SetBackgroundThrottle(uint32_t baseMs, uint32_t divisor);
[[nodiscard]] uint32_t QueueLength(int32_t priority);
void ClearFileRequestStates();
// The request state of a name key (its 16 bytes): 0 none, 1 complete, 2 queued, with the
// priority of the queueing that set it (0 while it has none).
[[nodiscard]] uint32_t FileRequestStateOf(const std::string& key, uint32_t* priority = nullptr);
void SetFileRequestState(const std::string& key, uint32_t state, uint32_t priority);
// Keeps the priority the key had.
void SetFileRequestState(const std::string& key, uint32_t state);
// Fails every queued request that has a waiter and stops every fetch in flight at its next
// stop-now query; each waiter is woken with "Streaming request cancelled", and so is every one
// queued after it until ResumeQueuedRequests (or the scheduler's next start): a stop holds for
// the reads that come after it too. Requests nobody waits for are still taken.
void CancelQueuedRequests();
void ResumeQueuedRequests();
[[nodiscard]] bool AreQueuedRequestsCancelled();
// A Flush of the file: its requests without a waiter are cancelled (they would outlive the
// handle); those with one are left to their reader.
void CancelRequestsOfFile(const File::FileHandle* file);

// What the download provider (a peer download serving the same files) is told of the scheduler's
// work, and asked: whether it is busy, which throttles queue 5.
struct StreamingDownloadHooks
{
    StreamingRangeStoredHook stored = nullptr;
    StreamingRangeRequestedHook requested = nullptr;
    StreamingBusyHook busy = nullptr;
};
// The first provider's table stays until null takes it back; another one meanwhile is refused
// (false). The table is not copied.
[[nodiscard]] bool InstallStreamingDownloadHooks(const StreamingDownloadHooks* hooks);

// The throttle's next pause: from delay towards base by 1 to 5 steps, the more the closer.
[[nodiscard]] uint32_t NextThrottleDelay(uint32_t base, uint32_t step, uint32_t delay);

// For tests: the throttle's current pause, and the ids of the two threads (0 before they run).
[[nodiscard]] uint32_t CurrentThrottleDelay();
[[nodiscard]] pid_t DownloadThreadId(int index);

} // namespace Velmoran::Streaming
