// The connection layer on loopback, against scripted Python peers: handles and slots, the data
// events' unconsumed bytes, closing and failing, listeners, revoked and released contexts,
// descriptors far above 1023, and a process that ends without shutting the layer down.
#include "downloader/ConnectionInternal.h"

#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/downloader/support/ScriptPeer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// A loopback port nothing listens on, in network byte order.
uint16_t ClosedPort()
{
    // FreeLoopbackPort gives host order. NetConnect takes this value as it is, while NetListen and
    // NetSetListening want host order, so the tests wrap it in ntohs for them.
    return htons(FreeLoopbackPort());
}

// True when a plain blocking connect to the loopback port (network order) succeeds.
bool Accepts(uint16_t port)
{
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = port;
    // Success means only that the kernel completed the handshake for a listening socket. The
    // layer's own accept comes later, so the tests wait for its event separately.
    const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return connected;
}

// A handle counts as freed once it can no longer be locked, which also holds when its slot has a
// new owner under a later generation.
bool Freed(D::ConnHandle handle)
{
    // The unlock runs even when the lock gave null, and afterwards the pointer is only compared,
    // not followed.
    D::ConnRecord* record = D::LockConn(handle);
    D::UnlockConn(record);
    return record == nullptr;
}

// Each test starts and stops its own layer, so exact counts of connections and listeners hold
// within one test.
class ConnectionTest : public ::testing::Test
{
protected:
    // A failed assertion here makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(D::NetInit(), 1); }
    // The shutdown test has already called NetShutdown itself, so there this is a second call.
    void TearDown() override { D::NetShutdown(); }

    // A connection may still call back after its case ended (an accepted end closing): the
    // recorders live until the layer has stopped.
    ConnRecorder& NewRecorder() { return m_recorders.emplace_back(); }

private:
    // A list, because the layer keeps each recorder's address as its callback context, and adding
    // to a list does not move the earlier elements.
    std::list<ConnRecorder> m_recorders;
};

TEST_F(ConnectionTest, TheTableDoublesWhenItsSixtyThreeSlotsAreTaken)
{
    std::vector<D::ConnHandle> handles;
    for (uint32_t i = 1; i <= 63; ++i)
    {
        handles.push_back(D::NewConn());
        // The low 16 bits of a handle are the slot index and the bits above them the generation:
        // the first handle is 65537, generation 1 of slot 1. Slot 0 is not handed out, so a table
        // of 64 gives 63 handles.
        EXPECT_EQ(handles.back(), 65536u + i);
    }
    // Taking the last slot does not grow the table yet; the next NewConn does.
    EXPECT_EQ(D::ConnTableSize(), 64u);
    handles.push_back(D::NewConn());
    // 65600 is 65536 + 64: generation 1 of slot 64, the first index of the new half.
    EXPECT_EQ(handles.back(), 65600u);
    EXPECT_EQ(D::ConnTableSize(), 128u);
    for (D::ConnHandle handle : handles)
        EXPECT_EQ(D::FreeConn(handle), 1);
    EXPECT_EQ(D::FreeConn(handles.front()), 0) << "a freed handle is stale";
}

// The cases run in order on one layer, so each ends or frees what it opened. A failed ASSERT
// leaves only its own lambda, and the next case still runs.
TEST_F(ConnectionTest, LoopbackCases)
{
    const uint32_t loopback = ScriptPeer::Loopback();
    struct Case
    {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"a stale handle reaches nothing after its slot was reused",
         [&] {
             const D::ConnHandle first = D::NewConn();
             ASSERT_EQ(D::FreeConn(first), 1);
             // The cursor moves on: take slots until the same index comes round again.
             std::vector<D::ConnHandle> taken;
             D::ConnHandle reused = 0;
             // An index has 16 bits, so 70000 tries are more than there are slots to go through.
             for (uint32_t i = 0; i < 70000 && reused == 0; ++i)
             {
                 const D::ConnHandle handle = D::NewConn();
                 ASSERT_NE(handle, 0u);
                 // Only the index is compared. If the first handle was 65537, the match is 131073:
                 // again slot 1, with the generation one higher.
                 if ((handle & 0xFFFF) == (first & 0xFFFF))
                     reused = handle;
                 else
                     taken.push_back(handle);
             }
             ASSERT_EQ(reused, first + 65536) << "the next generation of the slot";
             EXPECT_EQ(D::LockConn(first), nullptr);
             const uint8_t bytes[3] = {1, 2, 3};
             // These calls carry the old generation. Neither the bytes nor the close may reach the
             // connection that now owns the slot, which the checks on the reused handle show.
             D::NetSend(first, bytes, 3);
             D::NetClose(first);
             EXPECT_EQ(D::NetIsClosed(first), 1);
             // A stale handle answers with all bits set, which cannot be mistaken for the 0 of a
             // live connection with an empty queue.
             EXPECT_EQ(D::ConnQueuedBytes(first), ~uint64_t{0});
             D::ConnRecord* record = D::LockConn(reused);
             ASSERT_NE(record, nullptr);
             D::UnlockConn(record);
             EXPECT_EQ(D::ConnQueuedBytes(reused), 0u) << "the bytes sent on the stale handle";
             EXPECT_EQ(D::NetIsClosed(reused), 1) << "a new record without a socket";
             EXPECT_EQ(D::FreeConn(first), 0);
             EXPECT_EQ(D::FreeConn(reused), 1);
             // The later cases use the same table, so the slots taken on the way are given back.
             for (D::ConnHandle handle : taken)
                 D::FreeConn(handle);
             // 0 is what NetConnect returns on failure, so it must not name a record.
             EXPECT_EQ(D::LockConn(0), nullptr);
             EXPECT_EQ(D::NetIsClosed(0), 1);
         }},
        {"10 of 100 bytes consumed: the other 90 come first at the next data event",
         [&] {
             // The pause separates the two fills, so that the b bytes arrive after the first offer
             // has been handled.
             ScriptPeer peer({"fill:100:a", "sleep:300", "fill:20:b", "drain"});
             ConnRecorder& recorder = NewRecorder();
             recorder.ConsumeAtMost({10});
             const D::ConnHandle handle =
                 D::NetConnect(loopback, peer.NetworkPort(), ConnRecorder::Callback, &recorder, nullptr, 0);
             ASSERT_NE(handle, 0u);
             const std::string stream = std::string(100, 'a') + std::string(20, 'b');
             // With 10 bytes taken, the next offer should be 90 a and up to 20 b, 110 in all. From
             // 100 bytes on is enough, since TCP may split the b bytes; the offer must match the
             // stream from offset 10.
             ASSERT_TRUE(PollUntil([&] {
                             std::vector<std::string> offers = recorder.Offers(handle);
                             return offers.size() >= 2 && offers.back().back() == 'b' &&
                                    offers.back().size() + 10 >= 110 &&
                                    stream.compare(10, offers.back().size(), offers.back()) == 0;
                         }));
             const std::vector<std::string> offers = recorder.Offers(handle);
             // Only the ten consumed bytes are compared, because the first read may bring fewer
             // than 100.
             EXPECT_EQ(offers[0].substr(0, 10), std::string(10, 'a'));
             EXPECT_EQ(offers[1].substr(0, 90), std::string(90, 'a')) << "the unconsumed bytes come first";
             EXPECT_GT(offers[1].size(), 90u) << "joined with the new bytes";
             D::NetClose(handle);
             EXPECT_TRUE(recorder.WaitFor(ConnRecorder::Has(handle, D::k_connEventClosed)));
         }},
        {"a refused connect gives event 3 and no event 2",
         [&] {
             ConnRecorder& recorder = NewRecorder();
             const uint16_t port = ClosedPort();
             const D::ConnHandle handle =
                 D::NetConnect(loopback, port, ConnRecorder::Callback, &recorder, nullptr, 0);
             // A nonzero handle says only that the connect was taken on; the refusal is reported
             // later through the callback.
             ASSERT_NE(handle, 0u);
             ASSERT_TRUE(recorder.WaitFor(ConnRecorder::Has(handle, D::k_connEventFailed)));
             // Once the slot is free no event can follow for this handle, so the counts below are
             // final.
             ASSERT_TRUE(PollUntil([&] { return Freed(handle); }));
             EXPECT_EQ(recorder.Count(handle, D::k_connEventFailed), 1);
             EXPECT_EQ(recorder.Count(handle, D::k_connEventClosed), 0);
             EXPECT_EQ(recorder.Count(handle, D::k_connEventConnected), 0);
             uint32_t event = 0, tick = 0;
             ASSERT_EQ(D::ConnGetAddressHistory(loopback, port, &event, &tick), 1);
             EXPECT_EQ(event, D::k_addressConnectFailed);
         }},
        {"a peer that closes gives event 2 once and its slot is free 5 s or more later",
         [&] {
             ScriptPeer peer({"text:bye", "close"});
             ConnRecorder& recorder = NewRecorder();
             const D::ConnHandle handle = D::NetConnect(loopback, peer.NetworkPort(), ConnRecorder::Callback, &recorder,
                                                        nullptr, 0, {.priority = 1});
             ASSERT_NE(handle, 0u);
             ASSERT_TRUE(recorder.WaitFor(ConnRecorder::Has(handle, D::k_connEventClosed)));
             const auto closedAt = recorder.TimeOf(handle, D::k_connEventClosed);
             // The record outlives the notice, so the handle can still be locked at this point.
             EXPECT_FALSE(Freed(handle)) << "right after its closed notice";
             ASSERT_TRUE(PollUntil([&] { return Freed(handle); }));
             // The layer's millisecond tick truncates.
             EXPECT_GE(std::chrono::steady_clock::now() - closedAt, std::chrono::milliseconds(4999));
             EXPECT_EQ(recorder.Count(handle, D::k_connEventConnected), 1);
             EXPECT_EQ(recorder.Count(handle, D::k_connEventClosed), 1);
             const std::vector<std::string> offers = recorder.Offers(handle);
             // Joining the offers gives the stream only if each was consumed in full; bytes left
             // over would be offered again and appear twice.
             std::string all;
             for (const std::string& offer : offers)
                 all += offer;
             EXPECT_EQ(all, "bye");
             uint32_t event = 0, tick = 0;
             ASSERT_EQ(D::ConnGetAddressHistory(loopback, peer.NetworkPort(), &event, &tick), 1);
             // The history keeps the successful connect although the connection has closed since.
             EXPECT_EQ(event, D::k_addressConnected);
         }},
        {"NetIsClosed of a queued connect is 0, after its close request 1",
         [&] {
             ScriptPeer peer({"drain"}, {"--connections", "2"});
             ConnRecorder& recorder = NewRecorder();
             // The first takes this cycle's paced start; the second waits at least 250 ms.
             const D::ConnHandle first =
                 D::NetConnect(loopback, peer.NetworkPort(), ConnRecorder::Callback, &recorder, nullptr, 0);
             const D::ConnHandle queued =
                 D::NetConnect(loopback, peer.NetworkPort(), ConnRecorder::Callback, &recorder, nullptr, 0);
             // A connect still waiting for its start counts as open, unlike a bare record from
             // NewConn, which reports closed.
             EXPECT_EQ(D::NetIsClosed(queued), 0);
             D::NetClose(queued);
             // NetClose is a request that may be carried out after it returns, so the result is
             // polled for.
             ASSERT_TRUE(PollUntil([&] { return D::NetIsClosed(queued) == 1; }));
             // A connect given up by its owner ends with the closed notice, not with the failed
             // one.
             EXPECT_TRUE(recorder.WaitFor(ConnRecorder::Has(queued, D::k_connEventClosed)));
             D::NetClose(first);
             EXPECT_TRUE(recorder.WaitFor(ConnRecorder::Has(first, D::k_connEventClosed)));
         }},
        {"a second listener on a port fails; disabling and enabling reopens the same record",
         [&] {
             ConnRecorder& recorder = NewRecorder();
             const uint16_t port = ClosedPort();
             ASSERT_EQ(D::NetListen(ntohs(port), ConnRecorder::Callback, &recorder, 1), 1);
             // The port alone decides: the same callback and context do not make a second listener
             // acceptable.
             EXPECT_EQ(D::NetListen(ntohs(port), ConnRecorder::Callback, &recorder, 1), 0);
             EXPECT_EQ(D::NetSetListening(ntohs(port), 1, 1), 1) << "already enabled";
             ASSERT_TRUE(Accepts(port));
             // The accept must have happened before the listener is disabled: closing a listening
             // socket drops connections still in its queue, and their events would not come.
             ASSERT_TRUE(recorder.WaitFor([](const std::vector<ConnEvent>& events) { return events.size() >= 1; }));
             ASSERT_EQ(D::NetSetListening(ntohs(port), 0, 1), 1);
             // There is no polling here, so the port has to refuse as soon as NetSetListening
             // returns. Likewise it has to accept right after the enabling call.
             EXPECT_FALSE(Accepts(port));
             ASSERT_EQ(D::NetSetListening(ntohs(port), 1, 1), 1);
             ASSERT_TRUE(Accepts(port));
             // The reopened listener still calls the first callback with its context.
             ASSERT_TRUE(recorder.WaitFor([](const std::vector<ConnEvent>& events) {
                 // Connected events are counted rather than all events, because the accepted ends
                 // also report the close of their probes.
                 int connected = 0;
                 for (const ConnEvent& entry : events)
                     connected += entry.event == D::k_connEventConnected;
                 return connected >= 2;
             }));
             D::ConnStats stats;
             ASSERT_EQ(D::ConnGetStats(&stats), 1);
             // Neither the refused second listen nor the reopening may leave another listener
             // behind.
             EXPECT_EQ(stats.listeners, 1u);
             EXPECT_EQ(D::NetSetListening(ntohs(port), 0, 1), 1);
         }},
        {"a revoked context hears nothing; nothing queued gives 0 queued bytes",
         [&] {
             // Handle 0 gives 0 here, not the all-ones value of a stale handle.
             EXPECT_EQ(D::ConnQueuedBytes(0), 0u);
             ScriptPeer peer({"text:hello", "read:4", "close"});
             // Revoked contexts stay revoked for the process's life: a recorder whose memory a
             // later one could reuse would make that one deaf too.
             static ConnRecorder s_revoked;
             ConnRecorder& revoked = s_revoked;
             D::ConnRevokeContext(&revoked);
             // Revoking twice must do no harm.
             D::ConnRevokeContext(&revoked);
             EXPECT_EQ(D::ConnIsContextRevoked(&revoked), 1);
             const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
             // Revoking silences only the callback: the connect is still accepted, sends its bytes
             // and runs to its end.
             const D::ConnHandle handle =
                 D::NetConnect(loopback, peer.NetworkPort(), ConnRecorder::Callback, &revoked, ping, 4);
             ASSERT_NE(handle, 0u);
             // 70 69 6e 67 is "ping" in hexadecimal.
             EXPECT_EQ(peer.ReadLine(), "read 70696e67") << "the connect's own bytes were sent";
             // The peer closes after its read. Once the slot is free no event can still be on its
             // way, so an empty list is conclusive.
             ASSERT_TRUE(PollUntil([&] { return Freed(handle); }));
             EXPECT_TRUE(revoked.Events().empty());
             EXPECT_EQ(D::ConnQueuedBytes(0), 0u);
         }},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        entry.run();
    }
}

// An fd_set for select holds descriptors 0 to 1023, so these connections work only if the layer
// waits in a way without that limit.
TEST_F(ConnectionTest, ConnectionsOnDescriptorsAbove1100CarryData)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2048)
    {
        // A process may raise its soft limit up to the hard one without privilege: soft 1024 with
        // a high hard limit becomes 4096.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GE(limit.rlim_cur, 1200u) << "the hard limit leaves no room";
    std::vector<int> fillers;
    // open returns the lowest free descriptor, so once these files reach 1100 every later socket
    // lands above them. Running out of descriptors also ends the loop; the probe below shows
    // whether it got far enough.
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
    {
        fillers.push_back(fd);
        if (fd >= 1100)
            break;
    }
    ScriptPeer peer({"read:5", "fill:20000:z", "drain"});
    ConnRecorder& recorder = NewRecorder();
    // A listener and its accepted end as well as the outgoing connection live above 1100.
    const uint16_t port = ClosedPort();
    ASSERT_EQ(D::NetListen(ntohs(port), ConnRecorder::Callback, &recorder, 1), 1);
    const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    const D::ConnHandle outgoing =
        D::NetConnect(ScriptPeer::Loopback(), peer.NetworkPort(), ConnRecorder::Callback, &recorder, hello, 5);
    const D::ConnHandle inward =
        D::NetConnect(ScriptPeer::Loopback(), port, ConnRecorder::Callback, &recorder, hello, 5, {.priority = 1});
    EXPECT_EQ(peer.ReadLine(), "read 68656c6c6f");
    ASSERT_TRUE(PollUntil([&] {
        size_t total = 0;
        for (const std::string& offer : recorder.Offers(outgoing))
            total += offer.size();
        return total == 20000;
    }));
    // The accepted end hears "hello" from the other connection.
    ASSERT_TRUE(recorder.WaitFor([&](const std::vector<ConnEvent>& events) {
        for (const ConnEvent& entry : events)
            if (entry.event == D::k_connEventData && entry.handle != outgoing && entry.handle != inward &&
                entry.data == "hello")
                return true;
        return false;
    }));
    // The first address is the remote end and the second our own, both with ports in network
    // order.
    sockaddr_in addresses[2] = {};
    D::NetGetAddresses(outgoing, addresses);
    EXPECT_EQ(addresses[0].sin_port, peer.NetworkPort());
    EXPECT_EQ(addresses[1].sin_addr.s_addr, ScriptPeer::Loopback());
    // This must come before the fillers are closed: the lowest free descriptor lies above 1100
    // only while everything below is still in use.
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GT(probe, 1100) << "the layer's sockets were above the fillers";
    close(probe);
    for (int fd : fillers)
        close(fd);
}

// The socket buffer sizes as ss reports them (the kernel keeps twice the size asked for), and
// the report line of the connection.
TEST_F(ConnectionTest, TheFirstBufferSizeIsTheReceiveBufferAndTheSecondTheSendBuffer)
{
    D::ConnSetBufferSizes(10000, 50000);
    ScriptPeer peer({"drain"});
    ConnRecorder& recorder = NewRecorder();
    const D::ConnHandle handle = D::NetConnect(ScriptPeer::Loopback(), peer.NetworkPort(), ConnRecorder::Callback,
                                               &recorder, nullptr, 0, {.priority = 1});
    // Changing the sizes straight after the call must not affect this connection, which keeps
    // those set when NetConnect was called.
    D::ConnSetBufferSizes(8192, 32768);
    ASSERT_TRUE(recorder.WaitFor(ConnRecorder::Has(handle, D::k_connEventConnected)));
    sockaddr_in addresses[2] = {};
    D::NetGetAddresses(handle, addresses);
    // Filtering on our own port as the source keeps the peer's end of the same connection out of
    // the listing.
    const std::string ours = "127.0.0.1:" + std::to_string(ntohs(addresses[1].sin_port));
    const ProgramResult sockets = RunProgram({"ss", "-tmnH", "src", ours});
    ASSERT_EQ(sockets.status, 0);
    // 10000 doubled is 20000 and 50000 doubled is 100000; swapped arguments would show rb100000
    // and tb20000. The commas keep longer numbers from matching.
    EXPECT_NE(sockets.output.find(",rb20000,"), std::string::npos) << sockets.output;
    EXPECT_NE(sockets.output.find(",tb100000,"), std::string::npos) << sockets.output;
    D::ConnStats stats;
    ASSERT_EQ(D::ConnGetStats(&stats), 1);
    ASSERT_NE(stats.report, nullptr);
    // The line shows the local port, then the remote address and port, all in host order.
    const std::string line = "[c:5] " + std::to_string(ntohs(addresses[1].sin_port)) + " -> 127.0.0.1:" +
                             std::to_string(peer.Port()) + "\n";
    EXPECT_NE(std::string(stats.report).find(line), std::string::npos) << stats.report;
    EXPECT_EQ(stats.active, 1u);
    EXPECT_EQ(stats.outgoing, 1u);
    D::NetClose(handle);
    EXPECT_TRUE(recorder.WaitFor(ConnRecorder::Has(handle, D::k_connEventClosed)));
}

TEST_F(ConnectionTest, ShutdownCallsNoCallbackAndEndsOpenConnections)
{
    ScriptPeer peer({"drain"});
    ConnRecorder& recorder = NewRecorder();
    const D::ConnHandle handle = D::NetConnect(ScriptPeer::Loopback(), peer.NetworkPort(), ConnRecorder::Callback,
                                               &recorder, nullptr, 0, {.priority = 1});
    // The peer sends nothing, so after this the connected event is the only one recorded, and any
    // second event would come from the shutdown.
    ASSERT_TRUE(recorder.WaitFor(ConnRecorder::Has(handle, D::k_connEventConnected)));
    D::NetShutdown();
    EXPECT_EQ(peer.ReadLine(), "closed") << "the peer saw its connection end";
    EXPECT_EQ(recorder.Events().size(), 1u) << "no closed notice from the shutdown";
    // After the shutdown old handles and new requests get a plain refusal: null, 0 statistics and
    // handle 0.
    EXPECT_EQ(D::LockConn(handle), nullptr);
    D::ConnStats stats;
    EXPECT_EQ(D::ConnGetStats(&stats), 0);
    EXPECT_EQ(D::NetConnect(ScriptPeer::Loopback(), peer.NetworkPort(), ConnRecorder::Callback, &recorder, nullptr, 0),
              0u);
}

// A context whose first data event holds its handler until the test lets it go.
struct HeldContext
{
    // Guards the flags and the events, which the network thread and the test's threads share.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false; // the handler is held
    bool letGo = false;
    bool held = false; // the held handler returned
    std::vector<std::pair<D::ConnHandle, int>> events;

    static int Callback(D::ConnHandle handle, const sockaddr_in*, int event, void* context, const uint8_t*,
                        uint32_t*)
    {
        auto* self = static_cast<HeldContext*>(context);
        std::unique_lock lock(self->mutex);
        self->events.emplace_back(handle, event);
        // holding is not cleared again, so only the first data event stops here; those of the
        // second connection pass straight through.
        if (event == D::k_connEventData && !self->holding && !self->held)
        {
            self->holding = true;
            self->changed.notify_all();
            // Waiting gives up the mutex, so the test can see holding and set letGo. The time
            // limit only ends a hang.
            self->changed.wait_for(lock, std::chrono::seconds(30), [&] { return self->letGo; });
            self->held = true;
        }
        self->changed.notify_all();
        return 0;
    }

    int Count(D::ConnHandle handle)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [&](const auto& entry) { return entry.first == handle; }));
    }
};

TEST_F(ConnectionTest, AReleaseWaitsForItsRunningHandlerAndLeavesTheValueFreeForANewOwner)
{
    // The second text and the close come after the handler has been held, so they are what a
    // released context must not hear.
    ScriptPeer first({"text:hello", "sleep:300", "text:again", "close"});
    HeldContext context;
    const D::ConnHandle before = D::NetConnect(ScriptPeer::Loopback(), first.NetworkPort(), HeldContext::Callback,
                                               &context, nullptr, 0, {.priority = 1});
    ASSERT_NE(before, 0u);
    {
        std::unique_lock lock(context.mutex);
        ASSERT_TRUE(context.changed.wait_for(lock, std::chrono::seconds(30), [&] { return context.holding; }));
    }
    // Atomic because the test reads it while the thread runs; heldEndedFirst is read only after
    // the join.
    std::atomic<bool> released{false};
    bool heldEndedFirst = false;
    std::thread releasing([&] {
        // Called without the context's mutex: the handler needs it to finish, and the release
        // waits for the handler, so holding it here would deadlock.
        D::ConnReleaseContext(&context);
        std::lock_guard lock(context.mutex);
        heldEndedFirst = context.held;
        released = true;
    });
    // Long enough for a release that does not wait to have returned. A thread that starts late
    // cannot make the check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(released) << "the release returned while its handler ran on the network thread";
    {
        std::lock_guard lock(context.mutex);
        // Set under the mutex, so that the change cannot fall between the handler's test of letGo
        // and its sleep, where the wakeup would be lost.
        context.letGo = true;
    }
    context.changed.notify_all();
    releasing.join();
    EXPECT_TRUE(heldEndedFirst);
    const int heard = context.Count(before);
    // The rest of the first connection (more bytes, its close) reaches nobody.
    ASSERT_TRUE(PollUntil([&] { return Freed(before); }));
    EXPECT_EQ(context.Count(before), heard);
    // Unlike a revoked context, a released one may be used again, which the second connection
    // below relies on.
    EXPECT_EQ(D::ConnIsContextRevoked(&context), 0);

    ScriptPeer second({"text:hi", "close"});
    const D::ConnHandle after = D::NetConnect(ScriptPeer::Loopback(), second.NetworkPort(), HeldContext::Callback,
                                              &context, nullptr, 0);
    ASSERT_NE(after, 0u);
    ASSERT_TRUE(PollUntil([&] { return context.Count(after) >= 3; }))
        << "the released value, used again, hears its connect, its bytes and its close";
    std::lock_guard lock(context.mutex);
    const std::vector<std::pair<D::ConnHandle, int>> expected = {
        {after, D::k_connEventConnected}, {after, D::k_connEventData}, {after, D::k_connEventClosed}};
    // The list still holds the first connection's events, so only the last three are compared. An
    // event of the old connection among them would break the match. The wait above ensures that
    // there are three.
    const std::vector<std::pair<D::ConnHandle, int>> seen(context.events.end() - 3, context.events.end());
    EXPECT_EQ(seen, expected);
}

// No fixture: the layer under test runs in the child process, not in this one.
TEST(ConnectionExitTest, AProcessThatExitsWithoutShutdownStopsTheThreadBeforeTheModulesItUses)
{
    // So much data that the stream should still be running when main returns; a peer that finished
    // would cause a closed event.
    ScriptPeer peer({"fill:200000000:x"});
    const ProgramResult result =
        RunProgram({std::string(VELMORAN_BINARY_DIR) + "/tests/downloader/downloader_conn_exit_probe",
                    std::to_string(peer.Port())},
                   {.seconds = 60});
    // The probe returns 0 only if it saw a data event, 1 if none came, 2 for wrong arguments and 3
    // if the layer or the connect did not start.
    EXPECT_EQ(result.status, 0) << result.output;
    // Before main returns the probe prints only the first event of each kind, so one connected and
    // one data line stand next to each other.
    EXPECT_NE(result.output.find("callback 1\ncallback 4\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("callback 2"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("callback 3"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("main returned\n"), std::string::npos) << result.output;
    const size_t stopped = result.output.find("after the layer: network thread gone\n");
    ASSERT_NE(stopped, std::string::npos) << result.output;
    // The search starts at the line about the thread. The probe prints every event once main has
    // returned, so a late callback would show up here.
    EXPECT_EQ(result.output.find("callback", stopped), std::string::npos) << "a callback after the stop";
}

} // namespace
} // namespace Velmoran::Testing
