// The streaming request service between the streaming layer's hooks and a session: the order in
// which queued ranges reach the session, the last piece of each kind held back until a later
// range moves past it, start and stop with the busy answer, and the real scheduler calling the
// hooks the worker registers.

#include "downloader/StorageWrapperInternal.h"
#include "downloader/StreamingRequestService.h"
#include "tests/streaming/SchedulerFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

using namespace Downloader;

constexpr auto k_bound = std::chrono::seconds(10);

// Records what the service hands it, one line a call: "requested 0 1", "stored 5", "commit".
// PiecesForStreamRange of the gate file blocks until it is opened; the marker file is only seen.
class RecordingSession : public StreamingRequestSession
{
public:
    explicit RecordingSession(uint32_t pieceLength) : m_nPieceLength(pieceLength) {}

    bool IsStopRequested() override { return m_bStop.load(); }
    int32_t StreamingState() override
    {
        ++m_nStateQueries;
        return m_nState.load();
    }
    uint32_t StreamingDownloadRate() override { return m_nRate.load(); }
    std::vector<uint32_t> PiecesForStreamRange(void* file, int64_t offset, uint32_t length) override
    {
        std::unique_lock lock(m_mutex);
        m_files.push_back(file);
        if (file == &m_gate)
        {
            m_bAtGate = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_bGateOpen; });
            return {};
        }
        if (file == &m_marker)
        {
            ++m_nMarkers;
            m_changed.notify_all();
            return {};
        }
        std::vector<uint32_t> pieces;
        for (int64_t p = offset / m_nPieceLength; p <= (offset + length - 1) / m_nPieceLength; ++p)
            pieces.push_back(static_cast<uint32_t>(p));
        return pieces;
    }
    void CommitStreamPriorities() override
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("commit");
    }
    void HandleStreamPieces(uint32_t kind, const std::vector<uint32_t>& pieces) override
    {
        std::ostringstream line;
        line << (kind == k_streamRangeRequested ? "requested" : "stored");
        for (uint32_t piece : pieces)
            line << ' ' << piece;
        std::lock_guard lock(m_mutex);
        m_calls.push_back(line.str());
    }

    // Holds the worker at the gate, so that what is queued next is queued all at once.
    bool HoldWorker()
    {
        if (StreamingRequestService::NotifyRangeStored(&m_gate, 0, 0, 1) != 0)
            return false;
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_bound, [&] { return m_bAtGate; });
    }
    void ReleaseWorker()
    {
        std::lock_guard lock(m_mutex);
        m_bGateOpen = true;
        m_changed.notify_all();
    }
    // Everything queued before has been handled once the worker reaches the marker: requested
    // ranges and the priority commit go before any stored range.
    bool WaitUntilHandled()
    {
        int seen = 0;
        {
            std::lock_guard lock(m_mutex);
            seen = m_nMarkers;
        }
        if (StreamingRequestService::NotifyRangeStored(&m_marker, 0, 0, 1) != 0)
            return false;
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_bound, [&] { return m_nMarkers > seen; });
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<void*> Files()
    {
        std::lock_guard lock(m_mutex);
        return m_files;
    }

    std::atomic<bool> m_bStop{false};
    std::atomic<int32_t> m_nState{k_stateRunning};
    std::atomic<uint32_t> m_nRate{0};
    std::atomic<int> m_nStateQueries{0};

private:
    int64_t m_nPieceLength;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    std::vector<void*> m_files;
    char m_gate = 0;
    char m_marker = 0;
    bool m_bAtGate = false;
    bool m_bGateOpen = false;
    int m_nMarkers = 0;
};

// Stops the service for the session at the end of a test, whatever failed.
struct Served
{
    explicit Served(RecordingSession& session) : m_session(session), m_bStarted(StreamingRequestService::Start(&session)) {}
    ~Served() { StreamingRequestService::Stop(&m_session); }
    RecordingSession& m_session;
    bool m_bStarted;
};

bool WaitFor(const std::function<bool()>& condition)
{
    const auto end = std::chrono::steady_clock::now() + k_bound;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Range
{
    uint32_t kind;
    int64_t offset;
    uint32_t length;
};

int32_t Send(const Range& range, void* file)
{
    const auto high = static_cast<uint32_t>(static_cast<uint64_t>(range.offset) >> 32);
    const auto low = static_cast<uint32_t>(range.offset);
    return range.kind == k_streamRangeRequested ? StreamingRequestService::RequestRange(file, high, low, range.length)
                                                : StreamingRequestService::NotifyRangeStored(file, high, low, range.length);
}

constexpr uint32_t k_req = k_streamRangeRequested;
constexpr uint32_t k_sto = k_streamRangeStored;

// Ranges queued together (pieces of 100 bytes) and what reaches the session.
TEST(StreamingRequestServiceTest, QueuedRangesReachTheSessionInOrder)
{
    struct Case
    {
        const char* name;
        std::vector<Range> ranges;
        std::vector<std::string> calls;
    };
    const int64_t k_4GiB = int64_t{1} << 32;
    const Case cases[] = {
        {"two stored ranges splitting a piece: nothing yet", {{k_sto, 0, 50}, {k_sto, 50, 50}}, {}},
        {"the split piece goes once a later piece arrives", {{k_sto, 0, 50}, {k_sto, 50, 50}, {k_sto, 100, 10}}, {"stored 0"}},
        {"requested ranges go before stored ones, then the commit",
         {{k_sto, 500, 200}, {k_req, 0, 200}, {k_req, 300, 200}},
         {"requested 0", "requested 1 3", "commit", "stored 5"}},
        {"each kind keeps its own last piece",
         {{k_req, 0, 100}, {k_sto, 0, 100}, {k_req, 100, 100}, {k_sto, 200, 100}},
         {"requested 0", "commit", "stored 0"}},
        {"a range inside the held piece adds nothing", {{k_req, 0, 300}, {k_req, 250, 30}}, {"requested 0 1", "commit"}},
        {"offsets beyond 4 GiB keep their high half",
         {{k_sto, k_4GiB + 4, 100}, {k_sto, k_4GiB + 104, 10}},
         {"stored 42949673"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingSession session(100);
        char file = 0;
        Served served(session);
        ASSERT_TRUE(served.m_bStarted);
        ASSERT_TRUE(session.HoldWorker());
        for (const Range& range : c.ranges)
            EXPECT_EQ(Send(range, &file), 0);
        session.ReleaseWorker();
        ASSERT_TRUE(session.WaitUntilHandled());
        EXPECT_EQ(session.Calls(), c.calls);
    }
}

// One session at a time; the hooks refuse while none is served or it stops; the busy answer
// follows the served download's rate; a new session starts without the old one's held pieces.
TEST(StreamingRequestServiceTest, StartStopAndTheBusyAnswer)
{
    char file = 0;
    EXPECT_FALSE(StreamingRequestService::IsRunning());
    EXPECT_NE(Send({k_sto, 0, 10}, &file), 0);
    EXPECT_NE(Send({k_req, 0, 10}, &file), 0);
    EXPECT_EQ(StreamingRequestService::IsBusy(), 0);

    RecordingSession first(100);
    RecordingSession second(100);
    {
        Served served(first);
        ASSERT_TRUE(served.m_bStarted);
        EXPECT_TRUE(StreamingRequestService::IsRunning());
        EXPECT_FALSE(StreamingRequestService::Start(&second));
        StreamingRequestService::Stop(&second); // not the served one: nothing
        EXPECT_TRUE(StreamingRequestService::IsRunning());

        first.m_nRate = 5000;
        ASSERT_TRUE(first.WaitUntilHandled());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(StreamingRequestService::IsBusy(), 0);
        first.m_nRate = 5001;
        EXPECT_TRUE(WaitFor([] { return StreamingRequestService::IsBusy() == 1; }));

        EXPECT_EQ(Send({k_sto, 0, 150}, &file), 0); // piece 1 is held back
        ASSERT_TRUE(first.WaitUntilHandled());
        EXPECT_EQ(first.Calls(), std::vector<std::string>{"stored 0"});
        EXPECT_TRUE(second.Files().empty());

        first.m_bStop = true;
        EXPECT_NE(Send({k_sto, 300, 10}, &file), 0);
    }
    EXPECT_FALSE(StreamingRequestService::IsRunning());
    EXPECT_EQ(StreamingRequestService::IsBusy(), 0);

    Served served(second);
    ASSERT_TRUE(served.m_bStarted);
    EXPECT_EQ(Send({k_sto, 200, 10}, &file), 0);
    ASSERT_TRUE(second.WaitUntilHandled());
    EXPECT_TRUE(second.Calls().empty()) << "the old session's held piece 1 came to the new one";
}

// A worker still waiting for its download to run ends at once when stopped, and one whose
// session asks to stop ends by itself.
TEST(StreamingRequestServiceTest, StopEndsAWorkerWaitingForTheDownload)
{
    RecordingSession session(100);
    session.m_nState = 1;
    ASSERT_TRUE(StreamingRequestService::Start(&session));
    ASSERT_TRUE(WaitFor([&] { return session.m_nStateQueries.load() > 0; }));
    const auto start = std::chrono::steady_clock::now();
    StreamingRequestService::Stop(&session);
    EXPECT_LT(std::chrono::steady_clock::now() - start, k_bound);
    EXPECT_FALSE(StreamingRequestService::IsRunning());
}

class StreamingRequestHooksTest : public SchedulerFixture
{
};

// The worker registers its hooks with the real scheduler, ahead of any later provider: a read
// fetched over HTTP reaches the session as a requested and a stored range of the read's file.
// Once stopped, the hooks are gone and another provider's take their place.
TEST_F(StreamingRequestHooksTest, TheSchedulerCallsTheServiceWhileItRuns)
{
    StartNginx();
    RecordingSession session(Streaming::k_streamingBlockSize);
    ASSERT_TRUE(StreamingRequestService::Start(&session));
    // The worker asks for the download's state right after registering.
    ASSERT_TRUE(WaitFor([&] { return session.m_nStateQueries.load() > 0; }));
    static std::atomic<int> s_otherCalls{0};
    static constexpr Streaming::StreamingDownloadHooks k_other = {
        .stored = [](void*, uint32_t, uint32_t, uint32_t) { ++s_otherCalls; },
        .requested = [](void*, uint32_t, uint32_t, uint32_t) { ++s_otherCalls; },
        .busy = [] { return int32_t{0}; },
    };
    EXPECT_FALSE(Streaming::InstallStreamingDownloadHooks(&k_other));

    ASSERT_TRUE(Read(20000, 30000)); // chunks 1 to 3
    ASSERT_TRUE(session.WaitUntilHandled());
    EXPECT_EQ(session.Calls(), (std::vector<std::string>{"requested 1 2", "commit", "stored 1 2"}));
    const std::vector<void*> files = session.Files();
    ASSERT_GE(files.size(), 2u);
    EXPECT_EQ(files[0], m_handle);
    EXPECT_EQ(files[1], m_handle);
    EXPECT_EQ(s_otherCalls.load(), 0);

    StreamingRequestService::Stop(&session);
    EXPECT_TRUE(Streaming::InstallStreamingDownloadHooks(&k_other));
    ASSERT_TRUE(Read(5 * 16384, 10));
    EXPECT_EQ(s_otherCalls.load(), 2);
    EXPECT_EQ(session.Calls().size(), 3u);
}

} // namespace
} // namespace Velmoran::Testing
