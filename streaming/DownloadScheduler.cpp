/*
 * Serves byte-range downloads of streamed files from six priority queues on two threads.
 * QueueRangeDownload widens a range to whole chunks, marks them requested and queues it. A thread
 * picks a due request under the queue mutex, fetches and stores it with the mutex released, then
 * takes the mutex again to end the request or put it back with a back-off. A reader calls
 * PrepareWaiter, queues with that waiter and blocks in WaitForRequest until the end is signalled;
 * a request without a waiter is read-ahead. Chunk states in the storage record keep two executions
 * from fetching the same bytes.
 */
#include "streaming/DownloadScheduler.h"
#include "streaming/DownloadSchedulerInternal.h"

#include "core/Error.h"
#include "core/HookTable.h"
#include "core/Log.h"
#include "core/Time.h"
#include "core/URL.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/PartStorageInternal.h"
#include "streaming/RangeTransportInternal.h"
#include "streaming/RateMeter.h"
#include "streaming/StreamingLayer.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace Velmoran::Streaming
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int32_t k_logStreaming = 3;
constexpr int k_queueCount = 6;
constexpr int k_threadCount = 2;
// The order in which queues 3 to 5 get their turns: of six turns queue 3 has three, queue 4 two
// and queue 5 one, so the lowest is slowed but not starved. Queues 0 to 2 are not in it, as Pick
// looks at them first.
constexpr std::array<int, 6> k_backgroundTurns = {3, 4, 3, 5, 3, 4};
constexpr const char* k_cancelledText = k_requestCancelledText;

struct Request
{
    File::FileHandle* file = nullptr; // what the hooks are told; never dereferenced by the threads
    // Empty when the file has no part storage; Execute then fails the request for good.
    RecordRef record;
    std::string key;
    std::string name;
    uint32_t kind = 1; // 0: cancelled by a Flush of its file
    int64_t offset = 0;
    uint32_t length = 0;
    // Null for read-ahead nobody waits for. Otherwise it must live until WakeWaiter has set its
    // done flag.
    RequestWaiter* waiter = nullptr;
    // Also the index of the queue the request lies in and returns to for a retry.
    int priority = 0;
    uint32_t failures = 0;
    Clock::time_point due{};      // while it backs off
    uint64_t generation = 0;      // the cancels counted when a download thread took it
};

// The progress a request with a waiter counts its bound without progress from: its read's.
ReadProgress* ProgressOf(const Request& request)
{
    RequestWaiter* waiter = request.waiter;
    if (!waiter)
        return nullptr;
    return waiter->read ? waiter->read : &waiter->own;
}

// What callers noted about a whole file, by its key. Picking and fetching do not look at it;
// draining a queue sets the state back to 0, and a stop clears the map.
struct FileRequestState
{
    uint32_t state = 0; // 0 none, 1 complete, 2 queued
    uint32_t priority = 0;
};

struct Scheduler
{
    // Guards the members that are not atomic. It is taken before a waiter's mutex and before the
    // storage lock, so code holding either of those must not ask for it.
    std::mutex mutex;
    // Signalled for new work, for a stop or cancel, and when the background switch or the throttle
    // changes, since each can alter what Pick would answer.
    std::condition_variable wake;
    std::array<std::deque<Request>, k_queueCount> queues;
    // A copy of each queue's size, so that QueueLength can answer without the mutex.
    std::array<std::atomic<uint32_t>, k_queueCount> lengths{};
    bool running = false;
    bool stop = false;
    // Follows stop for code that runs without the mutex, such as a fetch asking whether to give
    // up.
    std::atomic<bool> stopFlag{false};
    uint32_t busy = 0;
    int32_t active = 0;
    // When off, queues 3 to 5 are not served and their failed requests are not tried again.
    bool background = true;
    size_t turn = 0;
    uint32_t throttleBase = 0;
    uint32_t throttleStep = 0;
    std::atomic<uint32_t> throttleDelay{0};
    uint32_t throttleLast = 0;
    // Counts queued requests that have a waiter; a change cuts short a thread's pause after
    // background work.
    uint64_t readArrivals = 0;
    // Raised by each cancel. A request carries the value it was taken with, and a difference means
    // a cancel came while it ran.
    std::atomic<uint64_t> cancelGeneration{0};
    // From a cancel until a resume: a request with a waiter fails as it is queued. Set under
    // the queue mutex; read without it only to ask.
    std::atomic<bool> cancelled{false};
    std::map<std::string, FileRequestState> fileStates;
    std::array<std::thread, k_threadCount> threads;
    std::array<std::atomic<pid_t>, k_threadCount> threadIds{};
    SchedulerSettings settings;
};

Scheduler& TheScheduler()
{
    static Scheduler* s_scheduler = new Scheduler; // its threads may still run at exit
    return *s_scheduler;
}

HookTable<StreamingDownloadHooks> s_downloadHooks;

// The settings with the manifest's bounds of a read over them. Under the queue mutex.
SchedulerSettings ReadBounds(const Scheduler& s)
{
    SchedulerSettings settings = s.settings;
    const File::Manifests::ManifestStore& store = File::Manifests::GetManifestStore();
    settings.retryLimit = store.GetReadTries(settings.retryLimit);
    settings.noProgressLimitMs = store.GetReadTimeoutMs(settings.noProgressLimitMs);
    return settings;
}

// Called under the queue mutex after a change to the queue, or QueueLength would report the old
// size.
void UpdateLength(Scheduler& s, int queue)
{
    s.lengths[queue].store(static_cast<uint32_t>(s.queues[queue].size()));
}

// Ends a waiter's wait; the waiter may be gone once signalled.
void WakeWaiter(Scheduler& s, const Request& request, bool failed, const std::string& error, bool cancelled)
{
    RequestWaiter* waiter = request.waiter;
    if (!waiter)
        return;
    // The callers hold the queue mutex, so the queue's size can be read here.
    std::lock_guard lock(waiter->mutex);
    waiter->remaining = static_cast<int32_t>(s.queues[request.priority].size());
    waiter->cancelled = cancelled ? 1 : 0;
    waiter->failed = failed;
    waiter->error = error;
    waiter->done = true;
    // Under the waiter's lock: once it is released the waiter may return and go.
    waiter->ended.notify_one();
}

// Chunks of the range that are still only requested go back to missing.
void ReleaseRequestedChunks(const Request& request)
{
    if (!request.record)
        return;
    Storage::Locked(
        [&]
        {
            StorageRecord& record = *request.record;
            if (record.chunks.empty() || request.length == 0)
                return;
            // With chunks of 100 bytes, offset 200 and length 200 give chunks 2 to 3, since the
            // last byte is 399. The end is also held to the record's last chunk.
            const auto first = static_cast<uint32_t>(request.offset / record.blockSize);
            const auto last = std::min(static_cast<uint32_t>((request.offset + request.length - 1) / record.blockSize),
                                       record.ChunkCount() - 1);
            for (uint32_t i = first; i <= last; ++i)
                if (record.chunks[i].state == k_chunkRequested)
                    record.chunks[i].state = k_chunkMissing;
            Storage::NoteChunkChange();
        });
}

// A chunk an execution claimed, with the state it had before, so that a failed try leaves it as it
// was found.
struct Marked
{
    uint32_t index;
    uint32_t previous;
};

// Chunks this execution set to downloading and that are still so go back to what each was.
void RestoreMarked(const RecordRef& record, const std::vector<Marked>& marked)
{
    Storage::Locked(
        [&]
        {
            for (const Marked& chunk : marked)
                if (record->chunks[chunk.index].state == k_chunkDownloading)
                    record->chunks[chunk.index].state = chunk.previous;
            Storage::NoteChunkChange();
        });
}

// Decides what Finish does: success ends the request, failure may put it back with a back-off,
// permanent ends it with its error, and stopped means that a cancel or stop broke off the fetch.
enum class Outcome
{
    success,
    failure,
    permanent, // retrying cannot help
    stopped,
};

// Runs on a download thread without the queue mutex. It claims the chunks by marking them
// downloading, fetches them in contiguous runs and stores each run before the next. Every way out
// after the claim passes through RestoreMarked, or chunks would stay downloading with nobody
// fetching them.
Outcome Execute(Scheduler& s, Request& request, bool* deferCancelled, std::string* error)
{
    *deferCancelled = false;
    if (!request.record)
    {
        *error = "ExecuteDownloadRequest - No part storage - " + request.name;
        return Outcome::permanent;
    }
    const RecordRef& record = request.record;
    std::vector<RangeSegment> segments = Storage::GetRangeSegments(record, request.offset, request.length, true);
    if (segments.empty())
    {
        *error = "ExecuteDownloadRequest - No segment - " + request.name;
        return Outcome::permanent;
    }
    std::vector<Marked> marked;
    // The segments were read before this lock, so each chunk's state is compared again before it
    // is claimed: the other thread may have taken or stored it in between.
    Storage::Locked(
        [&]
        {
            for (const RangeSegment& segment : segments)
            {
                uint32_t previous = 0;
                if (segment.kind == k_segmentRequested)
                    previous = k_chunkRequested;
                else if (segment.kind == k_segmentMissing || segment.kind == k_segmentPrerequisite)
                    previous = k_chunkMissing;
                else
                    continue;
                const auto index = static_cast<uint32_t>(segment.chunkStart / record->blockSize);
                if (index >= record->ChunkCount() || record->chunks[index].state != previous)
                    continue;
                record->chunks[index].state = k_chunkDownloading;
                marked.push_back({index, previous});
            }
        });
    // Only the runs of the request's chunks this execution marked are fetched: a chunk that
    // another execution is fetching, or that was stored meanwhile, is not asked for again.
    struct Run
    {
        int64_t offset;
        uint32_t length;
    };
    // With chunks of 100 bytes and a request for 200 to 500, claiming chunks 2, 3 and 4 gives one
    // run of 300 bytes. If chunk 3 is already being fetched elsewhere, there are two runs of 100,
    // at 200 and at 400.
    std::vector<Run> runs;
    const int64_t requestEnd = request.offset + request.length;
    for (const Marked& chunk : marked)
    {
        const int64_t start = int64_t{chunk.index} * record->blockSize;
        if (start < request.offset || start >= requestEnd)
            continue; // a prerequisite outside the range, fetched by its own request
        // Cut at the request's end, and shorter for a last chunk that the file does not fill.
        const auto length =
            static_cast<uint32_t>(std::min<int64_t>(record->ChunkLength(chunk.index), requestEnd - start));
        if (!runs.empty() && runs.back().offset + runs.back().length == start)
            runs.back().length += length;
        else
            runs.push_back({start, length});
    }
    // Nothing is left for this execution to fetch. The waiter is told success although another
    // execution may still be fetching its bytes, so success alone does not prove that the range is
    // stored.
    if (runs.empty())
    {
        RestoreMarked(record, marked);
        *deferCancelled = true;
        Log::Printf(k_logStreaming, "Logs/Profiling_File_Defer_Cancelled.log", "%10lld, %10d - %s\n",
                    static_cast<long long>(request.offset), static_cast<int32_t>(request.length),
                    request.name.c_str());
        return Outcome::success;
    }

    auto& store = File::Manifests::GetManifestStore();
    TransportRecord transport;
    transport.url = store.GetFileDownloadURL(request.key);
    transport.transport = store.GetFileTransportItem(request.key);
    transport.tries = store.GetServerMaxRetry(transport.url, request.key);
    const uint64_t generation = request.generation;
    FetchSettings settings;
    {
        // The settings can be replaced at any time, so they are copied under the mutex; a change
        // made later does not reach this execution.
        std::lock_guard lock(s.mutex);
        settings.firstTimeoutMs = s.settings.firstTimeoutMs;
        settings.boundMs = ReadBounds(s).noProgressLimitMs;
    }
    // A reader's request counts its read's time without progress, from its first request and
    // across executions; one nobody waits for is bounded per execution, since a reader may be
    // waiting on the chunks it holds.
    ReadProgress* read = ProgressOf(request);
    // With a bound of 30 s, a read that last moved on 12 s ago gets 18 s here, while a request
    // without a waiter gets the full 30 s. A bound of 0 sets no deadline.
    const auto bound = std::chrono::milliseconds(settings.boundMs);
    if (settings.boundMs != 0)
        settings.deadline = (read ? read->since.load() : Clock::now()) + bound;
    // Reads atomics alone, so it can be asked in the middle of a fetch without the queue mutex.
    settings.stopNow = [&s, generation] { return s.stopFlag.load() || s.cancelGeneration.load() != generation; };
    for (const Run& run : runs)
    {
        Log::Printf(k_logStreaming, "Logs/Profiling_File_Defer.log", "%10lld, %10d - %s\n",
                    static_cast<long long>(run.offset), static_cast<int32_t>(run.length), request.name.c_str());
        std::vector<uint8_t> buffer(run.length);
        bool lasting = false;
        if (!FetchRange(transport, run.offset, run.length, record->size, buffer.data(), settings, error, &lasting))
        {
            // The claim is undone before the cause is looked at. A stop is tested first, so that a
            // fetch broken off by a cancel is not reported as a failure of the server.
            RestoreMarked(record, marked);
            if (settings.stopNow())
                return Outcome::stopped;
            store.ReportServerFailure(transport.url, request.key);
            return lasting ? Outcome::permanent : Outcome::failure;
        }
        bool handed = true;
        // The run is handed over in pieces of at most k_streamingBlockSize. The store call stands
        // before "&& handed", so the remaining pieces are still offered after one was refused.
        for (uint32_t done = 0; done < run.length;)
        {
            const uint32_t piece = std::min<uint32_t>(k_streamingBlockSize, run.length - done);
            handed = Storage::StoreChunkData(record, buffer.data() + done, run.offset + done, piece, false) && handed;
            done += piece;
        }
        if (!handed)
        {
            RestoreMarked(record, marked);
            *error = "ExecuteDownloadRequest - Could not store the data - " + request.name;
            // Once the file's last share closed its storage takes no bytes: fetching again cannot help.
            const bool closed = Storage::Locked([&] { return record->writeHandle == nullptr; });
            return closed ? Outcome::permanent : Outcome::failure;
        }
        // The hook takes the offset as two 32-bit halves: 0x140000000 goes as 1 and 0x40000000. It
        // runs on the download thread, with the queue mutex released.
        if (auto hook = s_downloadHooks.Get(&StreamingDownloadHooks::stored))
            hook(request.file, static_cast<uint32_t>(static_cast<uint64_t>(run.offset) >> 32),
                 static_cast<uint32_t>(run.offset), run.length);
        // A stored run counts as progress: the reader's clock starts again, and the next run gets
        // a whole bound of its own.
        const Clock::time_point now = Clock::now();
        if (read)
            read->since.store(now);
        if (settings.boundMs != 0)
            settings.deadline = now + bound;
    }
    // Needed after success too: a claimed prerequisite outside the range was not fetched and must
    // become missing again. Chunks that have left the downloading state are not touched.
    RestoreMarked(record, marked);
    return Outcome::success;
}

// The first request of the queue that is not backing off; sets *next to the soonest one that is.
int FindDue(Scheduler& s, int queue, Clock::time_point now, Clock::time_point* next)
{
    const auto& requests = s.queues[queue];
    // Goes past requests that are backing off, so one failing request at the front does not block
    // those behind it.
    for (size_t i = 0; i < requests.size(); ++i)
    {
        if (requests[i].due <= now)
            return static_cast<int>(i);
        *next = std::min(*next, requests[i].due);
    }
    return -1;
}

// Under the queue mutex: the queue and position of the next request to serve, or -1.
int Pick(Scheduler& s, size_t* position, Clock::time_point* next)
{
    const Clock::time_point now = Clock::now();
    // Queues 0 to 2 are tried in strict order, whether or not background downloads are on.
    for (int queue = 0; queue <= 2; ++queue)
    {
        const int found = FindDue(s, queue, now, next);
        if (found >= 0)
        {
            // Urgent work clears the throttle: the next request of queue 5 is not held back, and
            // the delay builds up from zero again.
            s.throttleDelay.store(0);
            *position = static_cast<size_t>(found);
            // Called with the queue mutex held, here and below, so a busy hook must not call a
            // scheduler function that locks it.
            if (auto busy = s_downloadHooks.Get(&StreamingDownloadHooks::busy))
                busy();
            return queue;
        }
    }
    if (!s.background)
        return -1;
    // Starts at the remembered turn and goes round once. If the turn is 5, queue 4 is asked first,
    // and when it has a due request the next pick starts at 0 with queue 3.
    for (size_t t = 0; t < k_backgroundTurns.size(); ++t)
    {
        const size_t entry = (s.turn + t) % k_backgroundTurns.size();
        const int queue = k_backgroundTurns[entry];
        const int found = FindDue(s, queue, now, next);
        if (found < 0)
            continue;
        // Moved on as soon as a due request is found, even if the throttle then holds it back.
        s.turn = (entry + 1) % k_backgroundTurns.size();
        auto busy = s_downloadHooks.Get(&StreamingDownloadHooks::busy);
        const bool peerBusy = busy && busy() != 0;
        // The throttle holds back queue 5 alone, and only while the busy hook reports activity. A
        // step of 0 switches it off.
        if (queue == 5 && peerBusy && s.throttleStep != 0)
        {
            const uint32_t tick = Time::GetTickMilliseconds();
            const uint32_t delay = s.throttleDelay.load();
            // The subtraction is unsigned, so it survives the tick counter's wrap: from 0xFFFFFFF0
            // to 0x10 it gives 32 ms.
            if (delay != 0 && static_cast<int32_t>(tick - s.throttleLast) < static_cast<int32_t>(delay))
            {
                *next = std::min(*next, now + std::chrono::milliseconds(delay - (tick - s.throttleLast)));
                continue;
            }
            s.throttleDelay.store(NextThrottleDelay(s.throttleBase, s.throttleStep, delay));
            s.throttleLast = tick;
        }
        *position = static_cast<size_t>(found);
        return queue;
    }
    return -1;
}

// Doubles the wait with each failure up to the cap. With a base of 500 ms and a cap of 3000 ms,
// failures 1 to 4 wait 500, 1000, 2000 and 3000 ms. The loop ends once the cap is reached, so a
// high failure count cannot overflow the delay.
Clock::time_point BackoffDue(const SchedulerSettings& settings, uint32_t failures)
{
    uint64_t delay = settings.backoffBaseMs;
    for (uint32_t i = 1; i < failures && delay < settings.backoffCapMs; ++i)
        delay *= 2;
    delay = std::min<uint64_t>(delay, settings.backoffCapMs);
    return Clock::now() + std::chrono::milliseconds(delay);
}

// Called with the queue mutex held, after the request has left its queue. It either ends the
// request, waking its waiter if there is one, or puts it back.
void Finish(Scheduler& s, Request request, Outcome outcome, bool deferCancelled, const std::string& error)
{
    if (outcome == Outcome::success)
    {
        if (deferCancelled)
            s.throttleLast = 0;
        WakeWaiter(s, request, false, {}, false);
        return;
    }
    // A stop that came while the try ran ends its reader's wait whatever the try's outcome: put
    // back in its queue after the stop swept them, it would be tried again and again.
    if (outcome == Outcome::failure && request.waiter && s.cancelGeneration.load() != request.generation)
    {
        ReleaseRequestedChunks(request);
        WakeWaiter(s, request, true, k_cancelledText, true);
        return;
    }
    if (outcome == Outcome::stopped)
    {
        // A reader is released by a cancel. When the whole scheduler stops, requests without a
        // waiter are dropped here as well.
        if (request.waiter || s.stop)
        {
            WakeWaiter(s, request, true, k_cancelledText, true);
            return;
        }
        // A cancel stopped a request nobody waits for: it stays wanted.
        if (s.background || request.priority <= 2)
        {
            // Put back at the front with neither a failure counted nor a new back-off, as the
            // server was not at fault.
            const int queue = request.priority;
            s.queues[queue].push_front(std::move(request));
            UpdateLength(s, queue);
        }
        return;
    }
    // With background off, Pick does not reach queues 3 to 5, so a request put back there would
    // just lie waiting.
    const bool mayRetry = s.background || request.priority <= 2;
    ++request.failures;
    const Clock::time_point due = BackoffDue(s.settings, request.failures);
    // A reader is told once its tries are spent or its next try would come after its bound
    // without progress: the player sees why instead of a wait without end.
    const SchedulerSettings bounds = ReadBounds(s);
    // A limit of 0 means that tries are not counted against the reader.
    const bool spent = bounds.retryLimit != 0 && request.failures >= bounds.retryLimit;
    const ReadProgress* read = ProgressOf(request);
    // With a bound of 30 s, a failure 28 s after the last progress and a back-off of 4 s, the next
    // try would come at 32 s, so the reader is told now.
    const bool stalled = read && bounds.noProgressLimitMs != 0 &&
                         due >= read->since.load() + std::chrono::milliseconds(bounds.noProgressLimitMs);
    const bool bounded = request.waiter && (spent || stalled);
    if (outcome == Outcome::permanent || bounded || !mayRetry)
    {
        ReleaseRequestedChunks(request);
        WakeWaiter(s, request, true, error, false);
        return;
    }
    request.due = due;
    if (!request.waiter && request.record)
    {
        // The rest of the file's read-ahead waits out the back-off with it: taken now from a
        // silent server, it would hold both threads while a read that asks next waits behind it.
        for (int other = 1; other < k_queueCount; ++other)
            for (Request& queued : s.queues[other])
                if (!queued.waiter && queued.record == request.record)
                    queued.due = std::max(queued.due, due);
    }
    // The front keeps the request's place for when its back-off ends; until then FindDue serves
    // those behind it.
    const int queue = request.priority;
    s.queues[queue].push_front(std::move(request));
    UpdateLength(s, queue);
}

// The loop holds the queue mutex except while it waits or executes a request.
void ThreadBody(int index)
{
    Scheduler& s = TheScheduler();
    // Linux allows a thread name 15 characters and the terminator; this one uses 14.
    char name[16];
    std::snprintf(name, sizeof name, "Stream BG DL %d", index);
    pthread_setname_np(pthread_self(), name);
    s.threadIds[index].store(static_cast<pid_t>(syscall(SYS_gettid)));
    const uint32_t bit = 1u << index;
    std::unique_lock lock(s.mutex);
    while (!s.stop)
    {
        size_t position = 0;
        Clock::time_point next = Clock::time_point::max();
        // Also finds the soonest time at which something held back may run, which bounds the sleep
        // below. Left at max, it means that only a signal can bring work.
        const int queue = Pick(s, &position, &next);
        if (queue < 0)
        {
            s.busy &= ~bit;
            // Nothing to do until work arrives, a back-off ends or the throttle allows.
            if (next == Clock::time_point::max())
                s.wake.wait(lock);
            else
                s.wake.wait_until(lock, next);
            continue;
        }
        s.busy |= bit;
        Request request = std::move(s.queues[queue][position]);
        // Taken under the mutex that a cancel holds while it raises the count, so a cancel either
        // finds the request still queued or shows up as a difference later.
        request.generation = s.cancelGeneration.load();
        s.queues[queue].erase(s.queues[queue].begin() + static_cast<std::ptrdiff_t>(position));
        UpdateLength(s, queue);
        ++s.active;
        s.wake.notify_all(); // the other thread takes what remains
        lock.unlock();

        bool deferCancelled = false;
        std::string error;
        Outcome outcome = Outcome::success;
        // A request turned to kind 0 is not executed. It passes through Finish as a success and so
        // leaves the queue for good.
        if (request.kind == 1)
            outcome = Execute(s, request, &deferCancelled, &error);
        SetErrorChain(nullptr);

        lock.lock();
        Finish(s, std::move(request), outcome, deferCancelled, error);
        --s.active;
        // After work from queue 2 or lower in rank the thread rests for the manifest's pause. A
        // stop or a newly queued reader ends the rest early; new read-ahead does not. The wait
        // releases the mutex.
        if (queue >= 2 && !s.stop)
        {
            const uint64_t seen = s.readArrivals;
            const uint32_t pause = File::Manifests::GetManifestStore().GetBackgroundPreloadSleep();
            s.wake.wait_for(lock, std::chrono::milliseconds(pause), [&] { return s.stop || s.readArrivals != seen; });
        }
    }
    s.busy &= ~bit;
}

} // namespace

// The next delay for queue 5, growing in wider steps as it nears the base. With base 1000 and step
// 10, a delay of 0 becomes 10, 400 becomes 420, 600 becomes 630, 800 becomes 840 and 950 becomes
// 1000. The result does not exceed the base.
uint32_t NextThrottleDelay(uint32_t base, uint32_t step, uint32_t delay)
{
    const int64_t d = static_cast<int64_t>(base) - static_cast<int64_t>(delay);
    if (d <= 0)
        return base;
    const int64_t s = step;
    const int64_t k = 1 + (d < 70 * s) + (d < 50 * s) + (d < 30 * s) + (d < 10 * s);
    return static_cast<uint32_t>(std::min<int64_t>(base, delay + s * k));
}

void SetSchedulerSettings(const SchedulerSettings& settings)
{
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    s.settings = settings;
}

// Calling it again while running changes nothing and returns true.
bool StartDownloadScheduler()
{
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    if (s.running)
        return true;
    // Cleared before the threads are made, as their loop ends when it is set. They cannot pass
    // their first lock until this function releases the mutex.
    s.stop = false;
    s.stopFlag.store(false);
    s.cancelled = false;
    s.background = true;
    s.turn = 0;
    s.throttleBase = s.throttleStep = s.throttleLast = 0;
    s.throttleDelay.store(0);
    for (int i = 0; i < k_threadCount; ++i)
        s.threads[i] = std::thread(&ThreadBody, i);
    s.running = true;
    return true;
}

// Joins both download threads, so it must not be called from a hook that runs on one of them, such
// as stored or busy.
void StopDownloadScheduler()
{
    Scheduler& s = TheScheduler();
    std::array<std::thread, k_threadCount> threads;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running)
            return;
        s.stop = true;
        s.stopFlag.store(true);
        // A reader still blocked on a queued request is told, never left with a freed record.
        for (int queue = 0; queue < k_queueCount; ++queue)
        {
            for (Request& request : s.queues[queue])
                WakeWaiter(s, request, true, k_cancelledText, true);
            s.queues[queue].clear();
            UpdateLength(s, queue);
        }
        s.fileStates.clear();
        // The threads are moved out so that they can be joined without the mutex, which each of
        // them needs to leave its loop.
        threads.swap(s.threads);
        s.wake.notify_all();
    }
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
    std::lock_guard lock(s.mutex);
    for (auto& id : s.threadIds)
        id.store(0);
    // Set only after the joins; until then the stop flag already makes IsDownloadSchedulerRunning
    // answer false.
    s.running = false;
}

bool IsDownloadSchedulerRunning()
{
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    return s.running && !s.stop;
}

// True means that the waiter's end will be signalled or already was, even when that end is a
// cancel. On false nothing was queued and the waiter is untouched, so waiting on it would not end.
bool QueueRangeDownload(File::FileHandle* file, uint32_t priority, int64_t offset, int64_t length,
                        RequestWaiter* waiter)
{
    StreamedFileInfo* info = file ? StreamedInfoOf(file) : nullptr;
    if (!info || length <= 0 || offset < 0)
        return false;
    Request request;
    request.file = file;
    request.record = info->record;
    request.key = info->key;
    request.name = file->path ? file->path : "";
    request.waiter = waiter;
    // Priorities above 5 fall into the last queue.
    request.priority = static_cast<int>(std::min<uint32_t>(priority, 5));
    if (const RecordRef& record = info->record; record && record->blockSize > 0)
    {
        const int64_t block = record->blockSize;
        // Widened to whole chunks: with chunks of 100 bytes, offset 250 and length 100 become 200
        // to 400. The end is held to the file's size, and a range that starts beyond it is
        // refused.
        const int64_t start = offset - offset % block;
        const int64_t end = std::min(record->size, (offset + length + block - 1) / block * block);
        if (end <= start || end - start > INT32_MAX)
            return false;
        request.offset = start;
        request.length = static_cast<uint32_t>(end - start);
    }
    else
    {
        // No storage: the request still goes, and fails at once with its reason.
        request.offset = offset;
        request.length = static_cast<uint32_t>(std::min<int64_t>(length, INT32_MAX));
    }
    // Called before the running check and without the mutex, so the hook also hears of requests
    // that are then refused.
    if (auto hook = s_downloadHooks.Get(&StreamingDownloadHooks::requested))
        hook(file, static_cast<uint32_t>(static_cast<uint64_t>(request.offset) >> 32),
             static_cast<uint32_t>(request.offset), request.length);
    Scheduler& s = TheScheduler();
    {
        std::lock_guard lock(s.mutex);
        if (!s.running || s.stop)
            return false;
        // Read-ahead is still queued during a cancel; a reader's request ends at once, so that its
        // thread does not block.
        if (waiter && s.cancelled)
        {
            WakeWaiter(s, request, true, k_cancelledText, true);
            return true;
        }
        // Marked before a download thread can take the request: marked after, a request that
        // ended at once would leave its chunks requested with nothing queued for them.
        if (request.record)
            Storage::SetChunkStates(request.record, request.offset, request.length, k_chunkRequested, 1);
        const int queue = request.priority;
        s.queues[queue].push_back(std::move(request));
        UpdateLength(s, queue);
        if (waiter)
            ++s.readArrivals;
    }
    s.wake.notify_all();
    return true;
}

// Must come before the waiter is queued: done left over from an earlier request would end the next
// wait immediately. It also starts the waiter's own clock for the bound without progress.
bool PrepareWaiter(RequestWaiter* waiter)
{
    std::lock_guard lock(waiter->mutex);
    waiter->done = false;
    waiter->remaining = 0;
    waiter->cancelled = 0;
    waiter->failed = false;
    waiter->error.clear();
    waiter->own.since.store(Clock::now());
    return true;
}

// Has no time limit of its own; Finish, a cancel, a drain or a stop ends it. Testing done means
// that a signal sent before the wait began is not missed. The error is set on the reader's own
// thread.
bool WaitForRequest(RequestWaiter* waiter)
{
    std::unique_lock lock(waiter->mutex);
    waiter->ended.wait(lock, [&] { return waiter->done; });
    if (waiter->failed)
        SetError(0, waiter->error.c_str(), k_errorDomainStreamingDownload);
    return !waiter->failed;
}

// For a reader whose chunks another execution is fetching. True means that it should look at the
// chunk states again, not that they are stored; false means that its bound without progress has
// passed, with the error set. The caller reads the change count before the states, so that a
// change in between ends the wait.
bool WaitOnOtherFetch(const std::string& key, uint64_t seen, const ReadProgress& read)
{
    Scheduler& s = TheScheduler();
    uint32_t boundMs = 0;
    {
        std::lock_guard lock(s.mutex);
        boundMs = ReadBounds(s).noProgressLimitMs;
    }
    if (boundMs == 0)
    {
        Storage::WaitForChunkChange(seen, UINT32_MAX);
        return true;
    }
    const Clock::time_point deadline = read.since.load() + std::chrono::milliseconds(boundMs);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left > 0)
    {
        Storage::WaitForChunkChange(seen, static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX)));
        // A change seen at the last moment still counts, even if the deadline has passed by now.
        if (Storage::ChunkChangeCount() != seen || Clock::now() < deadline)
            return true;
    }
    const std::string text = FetchFailureText({.reason = k_reasonNoAnswer, .boundMs = boundMs}) + " - " +
                             File::Manifests::GetManifestStore().GetFileDownloadURL(key);
    SetError(static_cast<uint32_t>(URL::k_completeTimedOut), text.c_str(), k_errorDomainStreamingDownload);
    return false;
}

// Cancels what waits in one queue, readers included, but leaves executions already running. Queues
// 0 and 1 are refused.
bool DrainStreamingQueue(int32_t priority, uint32_t mode)
{
    if (priority < 2 || priority > 5)
        return false;
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    auto& queue = s.queues[priority];
    while (!queue.empty())
    {
        Request request = std::move(queue.front());
        queue.pop_front();
        // Requests turned to kind 0 are skipped, as their chunks were released when they were
        // cancelled.
        if (request.record && request.kind == 1)
            Storage::SetChunkStates(request.record, request.offset, request.length, k_chunkMissing, mode);
        WakeWaiter(s, request, true, k_cancelledText, true);
    }
    UpdateLength(s, priority);
    // Files noted at this priority go back to state 0 and keep their priority.
    for (auto& [key, state] : s.fileStates)
        if (state.priority == static_cast<uint32_t>(priority))
            state.state = 0;
    return true;
}

void SetBackgroundDownloadOn(bool on, bool resetMeter)
{
    Scheduler& s = TheScheduler();
    {
        // Switched off before the queues are drained, so that no thread takes more from queues 3
        // to 5 meanwhile. The lock ends with this block because DrainStreamingQueue takes it
        // again.
        std::lock_guard lock(s.mutex);
        s.background = on;
    }
    if (on)
    {
        // Requests may have been queued while background was off; sleeping threads must look at
        // them now.
        s.wake.notify_all();
        RateMeterStart();
        return;
    }
    for (int32_t priority = 2; priority <= 5; ++priority)
        (void)DrainStreamingQueue(priority, 0); // false only for 0 and 1
    RateMeterStop(resetMeter);
}

// The base is the longest delay and the step is a fraction of it: 1000 ms with a divisor of 100
// gives 10 ms. A base smaller than the divisor gives a step of 0, which turns the throttle off. A
// divisor of 0 is ignored.
void SetBackgroundThrottle(uint32_t baseMs, uint32_t divisor)
{
    if (divisor == 0)
        return;
    Scheduler& s = TheScheduler();
    {
        std::lock_guard lock(s.mutex);
        s.throttleBase = baseMs;
        if (s.throttleDelay.load() > baseMs)
            s.throttleDelay.store(baseMs);
        s.throttleStep = baseMs / divisor;
    }
    // A thread may be sleeping until the end of the old delay.
    s.wake.notify_all();
}

uint32_t QueueLength(int32_t priority)
{
    if (priority < 0 || priority >= k_queueCount)
        return 0;
    return TheScheduler().lengths[priority].load();
}

void ClearFileRequestStates()
{
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    s.fileStates.clear();
}

uint32_t FileRequestStateOf(const std::string& key, uint32_t* priority)
{
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    const auto found = s.fileStates.find(key);
    if (priority)
        *priority = found == s.fileStates.end() ? 0 : found->second.priority;
    return found == s.fileStates.end() ? 0 : found->second.state;
}

void SetFileRequestState(const std::string& key, uint32_t state, uint32_t priority)
{
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    s.fileStates[key] = {state, priority};
}

// Keeps the priority noted before; a key not yet known gets priority 0.
void SetFileRequestState(const std::string& key, uint32_t state)
{
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    s.fileStates[key].state = state;
}

// Ends every reader's request and leaves queued read-ahead in place. The sweep, the new count and
// the cancelled flag share one lock, so no reader's request can slip in between them.
void CancelQueuedRequests()
{
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    for (int queue = 0; queue < k_queueCount; ++queue)
    {
        auto& requests = s.queues[queue];
        for (auto it = requests.begin(); it != requests.end();)
        {
            if (!it->waiter)
            {
                ++it;
                continue;
            }
            Request request = std::move(*it);
            it = requests.erase(it);
            ReleaseRequestedChunks(request);
            WakeWaiter(s, request, true, k_cancelledText, true);
        }
        UpdateLength(s, queue);
    }
    // Makes running fetches give up, read-ahead too. Finish then wakes their readers and puts
    // read-ahead back in its queue.
    ++s.cancelGeneration;
    s.cancelled = true;
    s.wake.notify_all();
    // A wait on a range's state looks at its stop again.
    Storage::NoteChunkChange();
}

// Lets readers queue again. The count stays raised, so an execution from before the cancel still
// stops.
void ResumeQueuedRequests()
{
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    s.cancelled.store(false);
}

bool AreQueuedRequestsCancelled()
{
    return TheScheduler().cancelled.load();
}

// Meant for read-ahead still in its queue; requests with a waiter and those already running are
// left alone.
void CancelRequestsOfFile(const File::FileHandle* file)
{
    Scheduler& s = TheScheduler();
    std::lock_guard lock(s.mutex);
    for (auto& queue : s.queues)
        for (Request& request : queue)
            if (request.file == file && !request.waiter && request.kind == 1)
            {
                ReleaseRequestedChunks(request);
                // The entry stays queued as an empty one that a thread takes and drops. Its record
                // is let go at once, and its back-off is cleared so that it does not linger.
                request.kind = 0;
                request.record.reset();
                request.due = {};
            }
}

// Null removes the installed hooks.
bool InstallStreamingDownloadHooks(const StreamingDownloadHooks* hooks)
{
    if (!hooks)
    {
        s_downloadHooks.Install(nullptr);
        return true;
    }
    return s_downloadHooks.InstallIfEmpty(hooks);
}

uint32_t CurrentThrottleDelay()
{
    return TheScheduler().throttleDelay.load();
}

// 0 for an index out of range, before the thread has noted its id, and after a stop.
pid_t DownloadThreadId(int index)
{
    return index >= 0 && index < k_threadCount ? TheScheduler().threadIds[index].load() : 0;
}

} // namespace Velmoran::Streaming
