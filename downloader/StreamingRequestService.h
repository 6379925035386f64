// The streaming request service: while the installer streams its data, the streaming layer says
// which ranges it is about to fetch over HTTP and which it has stored. A worker thread raises the
// priority of the pieces covering the first and reads back, verifies and counts the second as
// pieces the download has; the layer is told when the download is busy, so that its lowest
// background queue yields. One service per process, serving one session at a time.
//
// Threading: the hooks run on the streaming layer's threads and touch only the queues, under the
// service lock; IsBusy takes no lock (the layer calls it with its queue mutex held). Start and
// Stop come from the session's threads. The worker hands its piece work to the session, which
// does it under its step lock; the service lock is never held while the session works.
#pragma once

#include <cstdint>
#include <vector>

namespace Velmoran::Downloader
{

// Kinds of range requests.
inline constexpr uint32_t k_streamRangeRequested = 0;
inline constexpr uint32_t k_streamRangeStored = 1;

// What the service needs of the session it serves.
class StreamingRequestSession
{
public:
    virtual ~StreamingRequestSession() = default;
    // Readable from any thread.
    virtual bool IsStopRequested() = 0;
    virtual int32_t StreamingState() = 0;
    virtual uint32_t StreamingDownloadRate() = 0;
    // The pieces covering a range of a streamed file, in order; empty for an unknown file.
    virtual std::vector<uint32_t> PiecesForStreamRange(void* file, int64_t offset, uint32_t length) = 0;
    // The urgent pieces announced since the last call take effect in the piece picker.
    virtual void CommitStreamPriorities() = 0;
    // Requested pieces are made urgent; stored ones are read back, verified and taken. Pieces the
    // download has are skipped.
    virtual void HandleStreamPieces(uint32_t kind, const std::vector<uint32_t>& pieces) = 0;
};

class StreamingRequestService
{
public:
    // False when the service already serves a session or the worker cannot be started.
    static bool Start(StreamingRequestSession* session);
    // Removes the hooks and waits for the worker, when the service serves that session.
    static void Stop(StreamingRequestSession* session);
    static bool IsRunning();

    // The streaming layer's hooks: nonzero when no session is served or it is stopping.
    static int32_t NotifyRangeStored(void* file, uint32_t offsetHigh, uint32_t offsetLow, uint32_t length);
    static int32_t RequestRange(void* file, uint32_t offsetHigh, uint32_t offsetLow, uint32_t length);
    static int32_t IsBusy();

    // Above this download rate (bytes/s) the download counts as busy.
    static constexpr uint32_t k_busyRate = 5000;
};

} // namespace Velmoran::Downloader
