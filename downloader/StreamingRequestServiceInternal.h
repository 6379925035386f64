// The streaming request service's process-wide state, kept in the downloader's context: the
// queues of ranges the streaming layer asked for and stored, the worker's events and flags, and
// the session served. Only the service and the context include it.
// Threading: the queues and the session under the service lock; the flags are atomic.
#pragma once

#include "core/Event.h"
#include "downloader/StreamingRequestService.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace Velmoran::Downloader
{

struct RangeRequest
{
    uint32_t kind = k_streamRangeRequested;
    void* file = nullptr;
    int64_t offset = 0;
    uint32_t length = 0;
};

struct StreamingServiceState
{
    StreamingServiceState()
    {
        Event::Create(&workEvent);
        Event::Create(&stoppedEvent);
    }
    ~StreamingServiceState()
    {
        Event::Destroy(&workEvent);
        Event::Destroy(&stoppedEvent);
    }
    StreamingServiceState(const StreamingServiceState&) = delete;
    StreamingServiceState& operator=(const StreamingServiceState&) = delete;

    std::recursive_mutex lock;
    std::deque<RangeRequest> requested;
    std::deque<RangeRequest> stored;
    REvent workEvent{};
    REvent stoppedEvent{};
    StreamingRequestSession* session = nullptr;
    bool stopping = false;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequest{false};
    std::atomic<bool> priorityChanged{false};
    // IsBusy runs under the streaming layer's queue mutex and may not reach the session, which
    // can go away meanwhile: the worker keeps the served session's rate here.
    std::atomic<bool> serving{false};
    std::atomic<uint32_t> rate{0};
    // Touched by the worker alone; a new session starts without the last one's pieces.
    std::array<int64_t, 2> lastPiece{-1, -1};
};
StreamingServiceState& ProcessStreamingService();

} // namespace Velmoran::Downloader
