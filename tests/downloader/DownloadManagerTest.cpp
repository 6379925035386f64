// The download manager with stand-in download session objects: log prefixes in pointer order,
// Stop twice, Stop waiting for running sessions, a session stopped while it waits for its start, completion once per run, auto-stop
// and the UPnP request with UPnP off and on.
#include "downloader/DownloadManagerInternal.h"

#include "core/Thread.h"
#include "tests/downloader/support/ConnectionEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// What the stand-ins saw; outlives the sessions the manager destroys.
struct Record
{
    std::mutex mutex;
    std::vector<std::string> prefixes;
    std::vector<std::string> messages;
    std::atomic<int> objects{0};
    std::atomic<int> shutdowns{0};
    std::atomic<int> completions{0};
    std::atomic<int> threadEnds{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> upnpThreads{0};
    std::atomic<int> allComplete{0};
    std::atomic<int> stopRequests{0};
    std::atomic<int> stopped{0};
    std::atomic<bool> holdStart{false};
    // How long a run goes on once it saw its stop request, and the runs not yet returned.
    std::atomic<int> lingerMs{0};
    std::atomic<int> running{0};
    // Raised when a Shutdown finds any run still counted in running, not just the run of its own
    // object; 0 at the end means no shutdown overlapped a run.
    std::atomic<int> shutdownsWhileRunning{0};
};

// Replaces the real download work: Run loops until the stop flag is set, and each call a test
// cares about leaves a count or a text in the shared Record.
class StandInObject : public D::DownloadSessionObject
{
public:
    StandInObject(D::CDownloadSession& session, Record& record, bool complete)
        : m_session(session), m_record(record), m_bComplete(complete)
    {
        // Counted at construction, before Initialize and Run, so a test that sees the expected
        // number here can't yet assume that Run has begun.
        ++m_record.objects;
    }

    void SetLogPrefix(const std::string& prefix) override
    {
        std::lock_guard<std::mutex> lock(m_record.mutex);
        m_record.prefixes.push_back(prefix);
    }
    void SetManagerStarted(bool) override {}
    int32_t Initialize(const D::SessionRunSetup& setup) override
    {
        // Only the address of the flag is kept. Run reads through it on every pass, so Initialize
        // has to come first and the flag has to outlive the run.
        m_pStop = setup.stopRequest;
        return 0;
    }
    // Reports its status every 10 ms, as the real one does every second, until stopped.
    int32_t Run() override
    {
        ++m_record.running;
        // The request comes before the question below, since UpnpThreadStarted is asked for the
        // outcome of this very call.
        m_session.UpnpRequest("127.0.0.1", 3724);
        if (m_session.UpnpThreadStarted())
            ++m_record.upnpThreads;
        while (m_pStop->load() == 0)
        {
            m_session.StatusCallback(D::StorageStatus{}, m_bComplete);
            Velmoran::Thread::Sleep(10);
        }
        // The run stays counted in running during this wait, so a manager that shut down too early
        // would be caught by the check in Shutdown.
        Velmoran::Thread::Sleep(static_cast<uint32_t>(m_record.lingerMs.load()));
        --m_record.running;
        return m_bComplete ? D::k_runComplete : D::k_runStopped;
    }
    bool NeedsRehash() override { return false; }
    void Shutdown() override
    {
        m_session.UpnpRequest("", -1);
        if (m_record.running.load() != 0)
            ++m_record.shutdownsWhileRunning;
        ++m_record.shutdowns;
    }
    bool IsComplete() override { return m_bComplete; }
    bool AcceptsConnections() override { return true; }
    uint32_t OutgoingAttempts() override { return 0; }
    void ConnectPendingPeers() override {}
    int32_t ErrorCode() override { return 0; }
    int64_t ErrorDetail() override { return 0; }

private:
    D::CDownloadSession& m_session;
    Record& m_record;
    bool m_bComplete;
    // Null until Initialize has run.
    const std::atomic<int32_t>* m_pStop = nullptr;
};

class StandInSession : public D::CDownloadSession
{
public:
    StandInSession(D::CDownloadManager& owner, Record& record, bool complete, int32_t upnp = 0)
        : CDownloadSession(owner), m_record(record), m_bComplete(complete)
    {
        m_parameters.upnpEnabled = upnp;
    }

    std::unique_ptr<D::DownloadSessionObject> CreateObject() override
    {
        return std::make_unique<StandInObject>(*this, m_record, m_bComplete);
    }
    void ShowMessage(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(m_record.mutex);
        m_record.messages.push_back(text);
    }
    void OnComplete() override
    {
        ++m_record.completions;
        CDownloadSession::OnComplete();
    }
    void OnThreadEnd(int32_t) override { ++m_record.threadEnds; }

private:
    Record& m_record;
    bool m_bComplete;
};

// Destroys the sessions it was given with delete, so tests must add them with new and not free
// them. The Record has to be declared before the manager, because the destructor below still leads
// to calls that write to it.
class TestManager : public D::CVLDownloadManager
{
public:
    TestManager(Record& record, bool autoStop) : CVLDownloadManager(false), m_record(record)
    {
        // Set in the body because an inherited member can't appear in this constructor's
        // initialiser list.
        m_bAutoStop = autoStop;
    }
    // Stops here, while the overrides below are still in force; once this body ends, virtual calls
    // would reach the base class versions. It also covers a test left early by a failed ASSERT,
    // and a manager without sessions ends the wait at once.
    ~TestManager() override
    {
        Stop();
        PollUntil([this] { return IsStopped() || m_sessions.empty(); });
    }

    void OnManagerThreadStart() override
    {
        // Keeps the manager thread here until the test clears the flag, so that sessions stay
        // waiting for their start.
        while (m_record.holdStart.load())
            Velmoran::Thread::Sleep(5);
    }
    void OnAllSessionsComplete() override
    {
        ++m_record.allComplete;
        CVLDownloadManager::OnAllSessionsComplete();
    }
    void OnStopRequested() override { ++m_record.stopRequests; }
    void OnStopped() override
    {
        ++m_record.stopped;
        CVLDownloadManager::OnStopped();
    }
    void DestroySession(D::CDownloadSession* session) override
    {
        ++m_record.destroyed;
        delete session;
    }

private:
    Record& m_record;
};

TEST(DownloadManagerTest, PrefixesFollowPointerOrderAndOneSessionHasNone)
{
    for (int count : {1, 2})
    {
        SCOPED_TRACE(count);
        Record record;
        TestManager manager(record, false);
        std::vector<StandInSession*> sessions;
        for (int i = 0; i < count; ++i)
        {
            sessions.push_back(new StandInSession(manager, record, false));
            manager.AddSession(sessions.back());
        }
        // Numbering goes by address, not by order of adding, and the heap may hand out the second
        // session below the first. After sorting, sessions[0] is the one expected to be "[1] ".
        std::sort(sessions.begin(), sessions.end());
        ASSERT_EQ(manager.Start(), static_cast<size_t>(count));
        EXPECT_EQ(manager.Start(), 0u) << "already started";
        if (count == 1)
            EXPECT_EQ(sessions[0]->LogPrefix(), "");
        else
        {
            EXPECT_EQ(sessions[0]->LogPrefix(), "[1] ");
            EXPECT_EQ(sessions[1]->LogPrefix(), "[2] ");
            EXPECT_EQ(sessions[0]->Index(), 0);
            EXPECT_EQ(sessions[1]->Index(), 1);
        }
        // Without this wait Stop could overtake a session before its start, and then no object
        // would exist to receive a prefix.
        ASSERT_TRUE(PollUntil([&] { return record.objects.load() == count; }));
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }));
        // Declared after the manager, so it is released before the manager's destructor runs.
        std::lock_guard<std::mutex> lock(record.mutex);
        std::vector<std::string> prefixes = record.prefixes;
        // The sessions run side by side and may record their prefixes in either order.
        std::sort(prefixes.begin(), prefixes.end());
        // For one session the list itself is empty: SetLogPrefix isn't called at all, not even
        // with "".
        const std::vector<std::string> expected =
            count == 1 ? std::vector<std::string>{} : std::vector<std::string>{"[1] ", "[2] "};
        EXPECT_EQ(prefixes, expected);
    }
}

TEST(DownloadManagerTest, StopTwiceStopsOnceAndEverySessionIsShutDownAndDestroyed)
{
    Record record;
    TestManager manager(record, false);
    for (int i = 0; i < 3; ++i)
        manager.AddSession(new StandInSession(manager, record, false));
    ASSERT_EQ(manager.Start(), 3u);
    ASSERT_TRUE(PollUntil([&] { return record.objects.load() == 3; }));
    manager.Stop();
    manager.Stop();
    ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }));
    // The second Stop must not reach OnStopRequested again.
    EXPECT_EQ(record.stopRequests.load(), 1);
    EXPECT_EQ(record.stopped.load(), 1);
    EXPECT_EQ(record.threadEnds.load(), 3);
    EXPECT_EQ(record.shutdowns.load(), 3);
    EXPECT_EQ(record.destroyed.load(), 3);
}

// Stop waits for every running session to return from its run before it shuts any down.
TEST(DownloadManagerTest, StopWaitsForRunningSessionsBeforeShuttingThemDown)
{
    Record record;
    // Each run stays counted for 400 ms after seeing its stop request, a wide window in which an
    // early Shutdown would show.
    record.lingerMs = 400;
    TestManager manager(record, false);
    for (int i = 0; i < 3; ++i)
        manager.AddSession(new StandInSession(manager, record, false));
    ASSERT_EQ(manager.Start(), 3u);
    // Waits for running and not for objects, since a session that hasn't entered Run would make
    // the check below prove nothing.
    ASSERT_TRUE(PollUntil([&] { return record.running.load() == 3; }));
    manager.Stop();
    ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }));
    EXPECT_EQ(record.shutdowns.load(), 3);
    EXPECT_EQ(record.shutdownsWhileRunning.load(), 0);
    EXPECT_EQ(record.threadEnds.load(), 3);
}

TEST(DownloadManagerTest, ASessionStillWaitingForItsStartIsStopped)
{
    Record record;
    record.holdStart = true; // the manager thread signals no start event yet
    TestManager manager(record, false);
    manager.AddSession(new StandInSession(manager, record, false));
    ASSERT_EQ(manager.Start(), 1u);
    // Gives the session time to reach its wait for the start event.
    Velmoran::Thread::Sleep(50);
    // Stop has to come before the hold is lifted; the other way round the session could start and
    // create its object.
    manager.Stop();
    record.holdStart = false;
    ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }));
    EXPECT_EQ(record.objects.load(), 0) << "the run was skipped";
    EXPECT_EQ(record.threadEnds.load(), 0);
    // A session that never ran is still destroyed by the manager.
    EXPECT_EQ(record.destroyed.load(), 1);
}

TEST(DownloadManagerTest, CompletionFiresOncePerRunAndAutoStopDecidesWhetherTheManagerStops)
{
    for (bool autoStop : {false, true})
    {
        SCOPED_TRACE(autoStop);
        Record record;
        TestManager manager(record, autoStop);
        // With auto-stop the first completion may stop a second session before its run: one session.
        const int sessions = autoStop ? 1 : 2;
        for (int i = 0; i < sessions; ++i)
            manager.AddSession(new StandInSession(manager, record, true));
        ASSERT_EQ(manager.Start(), static_cast<size_t>(sessions));
        ASSERT_TRUE(
            PollUntil([&] { return record.completions.load() == sessions && record.allComplete.load() >= 1; }));
        Velmoran::Thread::Sleep(300); // thirty more status reports each
        // A completion fired per report would have pushed this far above the number of sessions.
        EXPECT_EQ(record.completions.load(), sessions);
        if (autoStop)
            EXPECT_TRUE(PollUntil([&] { return manager.IsStopped(); }));
        else
        {
            // All sessions are complete, yet without auto-stop the manager goes on until told to
            // stop.
            EXPECT_FALSE(manager.IsStopping());
            manager.Stop();
            ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }));
        }
    }
}

TEST(DownloadManagerTest, UpnpOffStartsNoThreadAndUpnpOnDoes)
{
    for (int32_t upnp : {0, 10})
    {
        SCOPED_TRACE(upnp);
        Record record;
        TestManager manager(record, false);
        manager.AddSession(new StandInSession(manager, record, false, upnp));
        ASSERT_EQ(manager.Start(), 1u);
        ASSERT_TRUE(PollUntil([&] { return record.objects.load() == 1; }));
        // The object is counted before its Run starts, so this leaves Run time to make the UPnP
        // request and count the thread.
        Velmoran::Thread::Sleep(100);
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }));
        EXPECT_EQ(record.upnpThreads.load(), upnp ? 1 : 0);
        std::lock_guard<std::mutex> lock(record.mutex);
        const bool disabled = std::find(record.messages.begin(), record.messages.end(), "UPnP option is disabled.") !=
                              record.messages.end();
        // The message must appear with 0 and be absent with 10.
        EXPECT_EQ(disabled, upnp == 0);
    }
}

} // namespace
} // namespace Velmoran::Testing
