/*
 * Streaming hooks become entries in two queues, one for announced ranges and one for stored
 * ranges, which a single worker thread drains into calls on the session. The worker takes
 * announced ranges first, then makes one priority commit for the batch, and only then turns to
 * stored ranges. Start resets the shared state and launches the worker, which installs the hooks
 * itself. Stop takes the hooks out, raises the stop flag, wakes the worker and waits for it to
 * finish before clearing the session, so the session must stay alive until Stop returns.
 */
#include "downloader/StreamingRequestService.h"
#include "downloader/StreamingRequestServiceInternal.h"

#include "core/Event.h"
#include "core/Thread.h"
#include "downloader/StorageWrapperInternal.h"
#include "streaming/DownloadScheduler.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

namespace Velmoran::Downloader
{

namespace
{

// Bounds each worker wait, so the session's own stop request, its state and its rate are noticed
// even when nobody signals the work event.
constexpr uint32_t k_workWaitMs = 100;

StreamingServiceState& State()
{
    return ProcessStreamingService();
}

void StoredHook(void* file, uint32_t offsetHigh, uint32_t offsetLow, uint32_t length)
{
    StreamingRequestService::NotifyRangeStored(file, offsetHigh, offsetLow, length);
}

void RequestedHook(void* file, uint32_t offsetHigh, uint32_t offsetLow, uint32_t length)
{
    StreamingRequestService::RequestRange(file, offsetHigh, offsetLow, length);
}

int32_t BusyHook()
{
    return StreamingRequestService::IsBusy();
}

constexpr Streaming::StreamingDownloadHooks k_downloadHooks = {
    .stored = StoredHook,
    .requested = RequestedHook,
    .busy = BusyHook,
};

// Runs on the hook's calling thread and only records the range. It returns 1 and drops the range
// when no session is set or a stop is under way, and 0 once it is queued.
int32_t Queue(uint32_t kind, void* file, uint32_t offsetHigh, uint32_t offsetLow, uint32_t length)
{
    StreamingServiceState& state = State();
    std::lock_guard lock(state.lock);
    if (state.session == nullptr || state.stopRequest.load() || state.session->IsStopRequested())
        return 1;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0x10 give offset 0x100000010.
    const RangeRequest request{.kind = kind,
                               .file = file,
                               .offset = static_cast<int64_t>((static_cast<uint64_t>(offsetHigh) << 32) | offsetLow),
                               .length = length};
    if (kind == k_streamRangeRequested)
    {
        state.requested.push_back(request);
        state.priorityChanged = true;
    }
    else
    {
        state.stored.push_back(request);
    }
    Event::Signal(&state.workEvent);
    return 0;
}

// The last piece of a range is held back until a later range of the same kind moves past it:
// the next range may still add to it.
void Handle(StreamingServiceState& state, StreamingRequestSession& session, const RangeRequest& request)
{
    // Each kind keeps its own held-back piece, -1 meaning none. Starting from -1, a range over
    // pieces 4, 5, 6 hands on 4 and 5 and holds 6; a following range over 6, 7 skips 6, then hands
    // it on when 7 arrives and holds 7.
    int64_t& last = state.lastPiece[request.kind];
    std::vector<uint32_t> work;
    for (uint32_t piece : session.PiecesForStreamRange(request.file, request.offset, request.length))
    {
        if (static_cast<int64_t>(piece) == last)
            continue;
        if (last != -1)
            work.push_back(static_cast<uint32_t>(last));
        last = piece;
    }
    if (!work.empty())
        session.HandleStreamPieces(request.kind, work);
}

uint32_t Worker(void* argument)
{
    (void)argument;
    StreamingServiceState& state = State();
    StreamingRequestSession* session = nullptr;
    {
        std::lock_guard lock(state.lock);
        session = state.session;
    }
    const auto ended = [&] { return state.stopRequest.load() || session->IsStopRequested(); };
    if (!session->IsStopRequested())
        // Refused only while another provider's table is in: that one is told instead.
        (void)Streaming::InstallStreamingDownloadHooks(&k_downloadHooks);

    // A download complete at start never passes through running, and is served as well.
    while (!ended() && session->StreamingState() != k_stateRunning && session->StreamingState() != k_stateComplete)
    {
        state.rate = session->StreamingDownloadRate();
        Event::TimedWait(k_workWaitMs, &state.workEvent);
    }
    while (!ended())
    {
        // Ranges queued during the loop above are reached after at most one timeout, even if their
        // signal was already used up there.
        Event::TimedWait(k_workWaitMs, &state.workEvent);
        state.rate = session->StreamingDownloadRate();
        while (!ended())
        {
            RangeRequest request;
            bool commit = false;
            {
                // The lock covers taking one item only, so hooks can queue between items, and a
                // newly announced range goes ahead of the remaining stored ones.
                std::lock_guard lock(state.lock);
                if (!state.requested.empty())
                {
                    request = state.requested.front();
                    state.requested.pop_front();
                }
                else if (state.priorityChanged.exchange(false))
                {
                    // The flag is cleared before the commit runs, so a range announced meanwhile
                    // sets it again and gets a commit of its own.
                    commit = true;
                }
                else if (!state.stored.empty())
                {
                    request = state.stored.front();
                    state.stored.pop_front();
                }
                else
                {
                    break;
                }
            }
            // The session's step lock is taken only outside the service lock: a hook may be
            // called on a thread that holds the step lock.
            if (commit)
                session->CommitStreamPriorities();
            else
                Handle(state, *session, request);
        }
    }
    // The session must not be touched after this signal, since Stop may return and its caller may
    // destroy it.
    Event::Signal(&state.stoppedEvent);
    return 0;
}

} // namespace

// The lock is held across thread creation, so the worker cannot read the session until the whole
// state is set up or rolled back.
bool StreamingRequestService::Start(StreamingRequestSession* session)
{
    StreamingServiceState& state = State();
    std::lock_guard lock(state.lock);
    if (state.running.load() || session == nullptr)
        return false;
    state.running = true;
    state.stopRequest = false;
    state.stopping = false;
    state.session = session;
    state.requested.clear();
    state.stored.clear();
    state.priorityChanged = false;
    state.lastPiece = {-1, -1};
    state.rate = 0;
    state.serving = true;
    if (!Velmoran::Thread::CreateDetached(&Worker, nullptr, "Stream requests"))
    {
        state.running = false;
        state.serving = false;
        state.session = nullptr;
        return false;
    }
    return true;
}

void StreamingRequestService::Stop(StreamingRequestSession* session)
{
    StreamingServiceState& state = State();
    {
        std::lock_guard lock(state.lock);
        // A call for another session, or one made while a Stop is already in progress, returns at
        // once without waiting.
        if (!state.running.load() || state.session != session || session == nullptr || state.stopping)
            return;
        state.stopping = true;
    }
    (void)Streaming::InstallStreamingDownloadHooks(nullptr); // null is never refused
    state.serving = false;
    state.stopRequest = true;
    Event::Signal(&state.workEvent);
    // Waited for without the service lock, which the worker needs to finish its loop. The caller
    // must not hold the session's step lock either, because the piece work in progress may need
    // it.
    Event::Wait(&state.stoppedEvent);
    std::lock_guard lock(state.lock);
    // What is still queued names the files of this session.
    state.requested.clear();
    state.stored.clear();
    state.session = nullptr;
    state.stopping = false;
    state.rate = 0;
    state.running = false;
}

bool StreamingRequestService::IsRunning()
{
    return State().running.load();
}

int32_t StreamingRequestService::NotifyRangeStored(void* file, uint32_t offsetHigh, uint32_t offsetLow,
                                                   uint32_t length)
{
    return Queue(k_streamRangeStored, file, offsetHigh, offsetLow, length);
}

int32_t StreamingRequestService::RequestRange(void* file, uint32_t offsetHigh, uint32_t offsetLow, uint32_t length)
{
    return Queue(k_streamRangeRequested, file, offsetHigh, offsetLow, length);
}

int32_t StreamingRequestService::IsBusy()
{
    const StreamingServiceState& state = State();
    // Only atomics are read here. The threshold itself is not busy: a rate of 5000 gives 0, 5001
    // gives 1.
    return state.running.load() && state.serving.load() && state.rate.load() > k_busyRate ? 1 : 0;
}

} // namespace Velmoran::Downloader
