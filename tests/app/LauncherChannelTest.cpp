// The launcher channel against a launching process written in Python from the message table
// alone (fixtures/launcher_peer.py): the bytes it receives, what it answers, and the bounded
// failures of a peer that is missing, silent, refusing or out of step.
#include "installer/app/LauncherChannelInternal.h"

#include "core/Time.h"
#include "tests/app/LauncherPeer.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/HexText.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{

using namespace CommChannel;
using Velmoran::Testing::Hex;
using Velmoran::Testing::Peer;
using Velmoran::Testing::PeerFrame;
using Velmoran::Testing::TableHeader;

// Builds the handshake as the peer should record it: 52 bytes, all zero except the two-byte type
// at offset 4, copied in the machine's own byte order. The test compares the whole string, so a
// stray value in any other field of the handshake fails it.
std::string HandshakeHeader()
{
    uint8_t bytes[52] = {};
    const uint16_t type = k_typeHandshake;
    std::memcpy(bytes + 4, &type, 2);
    return Hex(bytes, sizeof bytes);
}

// A frame as raw bytes in hex: the length, then the payload.
std::string RawFrame(uint32_t length, const std::string& payloadHex)
{
    // The length is taken as given and not worked out from the payload, so a case can announce
    // 0xFFFFFFFF and still send just 52 bytes.
    uint8_t prefix[4];
    std::memcpy(prefix, &length, 4);
    return Hex(prefix, 4) + payloadHex;
}

// The counters are atomic because the tests poll them from their own thread while a request from
// the peer is handled on another one.
struct Recorder
{
    std::atomic<int32_t> quits{0};
    std::atomic<int32_t> toggles{0};
    std::atomic<void*> lastContext{nullptr};
};
Recorder s_recorder;

// The actions are lambdas without captures, so they reach the test through the global recorder,
// and the context pointer is merely stored for comparison.
const LauncherActions k_actions = {.m_quit =
                                       [](void* context)
                                   {
                                       // The context is stored before the count goes up. A test
                                       // that has seen the count change can therefore read the
                                       // context that belongs to that call.
                                       s_recorder.lastContext = context;
                                       ++s_recorder.quits;
                                   },
                                   .m_showToggle =
                                       [](void* context)
                                   {
                                       s_recorder.lastContext = context;
                                       ++s_recorder.toggles;
                                   }};

// Short receive pauses keep a closing peer from costing seconds; the reply and connect waits
// keep their defaults where a test measures them.
const ChannelTimings k_quick = {.m_connectDeadlineMicroseconds = 5'000'000,
                                .m_replyTimeoutMilliseconds = 10'000,
                                .m_replyPollMilliseconds = 20,
                                .m_receiveTimeoutMicroseconds = 3'000'000,
                                .m_receiveRetries = 3,
                                .m_emptyReceivePauseMilliseconds = 20,
                                .m_idlePollMilliseconds = 20};

// The ticks are subtracted as whole microseconds before the conversion, so a difference of
// 4,500,000 gives 4.5.
double SecondsSince(uint64_t startMicroseconds)
{
    return double(Velmoran::Time::GetTickMicroseconds() - startMicroseconds) / 1e6;
}

// Polls every 10 ms for up to 2000 rounds, about 20 seconds, and returns as soon as the condition
// holds.
template <typename Condition>
bool WaitFor(Condition condition)
{
    // Only ends a hang.
    for (int i = 0; i < 2000 && !condition(); ++i)
    {
        usleep(10000);
    }
    // The condition runs once more here, even after it has ended the loop. One with side effects,
    // such as sending a report, must stand the extra call.
    return condition();
}

class LauncherChannelTest : public ::testing::Test
{
protected:
    // The recorder is global and outlives each fixture, so counts left by an earlier test would
    // show up in the next one without this reset.
    void SetUp() override
    {
        s_recorder.quits = 0;
        s_recorder.toggles = 0;
        s_recorder.lastContext = nullptr;
    }
    // Its value does not matter. Its address is given to Connect and must come back as the context
    // of the actions.
    int m_context = 0;
};

TEST_F(LauncherChannelTest, AWholeRunSendsTheTablesFramesInOrder)
{
    Peer peer({});
    {
        // The inner scope destroys the launcher, and with it the connection, before the frames are
        // read from the peer.
        LauncherChannel launcher(peer.Port(), k_actions);
        ASSERT_TRUE(launcher.Connect(k_launcherEngineClientId, &m_context));
        EXPECT_TRUE(launcher.SendProgress(10000, 1000000));
        EXPECT_TRUE(launcher.SendProgress(20000, 1000000));
        EXPECT_TRUE(launcher.SendMessage("Patching a.txt", 0, 0));
        EXPECT_TRUE(launcher.SendMessage("", 3, 1));
        EXPECT_TRUE(launcher.ReportComplete());
    }
    const std::vector<PeerFrame> frames = peer.Frames();
    const int32_t pid = static_cast<int32_t>(getpid());
    // The text travels with its terminating zero: 14 characters plus one make 15 bytes. The empty
    // message below is for the same reason one byte, "00".
    const std::string text = Hex(reinterpret_cast<const uint8_t*>("Patching a.txt"), 15);
    // The fifth argument of TableHeader is the message id. Frames that want a reply carry the
    // number of their reply slot, here 1 and 2, while the others count up from 102. The completion
    // gets slot 2 although the hello in slot 1 has already been answered.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {HandshakeHeader(), ""},
        {TableHeader(k_launcherHello, k_flagWantsReply, 1001, pid, 1), ""},
        {TableHeader(k_launcherProgress, 0, 10000, 1000000, 102), ""},
        {TableHeader(k_launcherProgress, 0, 20000, 1000000, 103), ""},
        {TableHeader(k_launcherText, 0, 0, 0, 104, 15), text},
        {TableHeader(k_launcherText, 0, 3, 1, 105, 1), "00"},
        {TableHeader(k_launcherComplete, k_flagWantsReply, 1, 0, 2), ""},
    };
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].header, expected[i].first);
        EXPECT_EQ(frames[i].data, expected[i].second);
    }
    // Closing the launcher after a complete run must not count as a lost connection, which would
    // call the quit action.
    EXPECT_EQ(s_recorder.quits, 0);
}

TEST_F(LauncherChannelTest, RefusedConnectionsFailWithTheirReasons)
{
    struct Case
    {
        std::vector<std::string> options;
        ChannelError error;
        bool connected; // whether the channel stays connected after the refusal
    };
    // A bad handshake breaks the channel itself, so it ends with a receive error and no
    // connection. A refused hello is a proper answer over a working channel: Connect fails, yet
    // there is no channel error and the connection stays up.
    const Case cases[] = {
        {{"--handshake", "close"}, k_errorReceive, false},
        {{"--handshake", "type:2"}, k_errorReceive, false},
        {{"--handshake", "short"}, k_errorReceive, false},
        {{"--hello", "refuse"}, k_errorNone, true},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.options[1]);
        Peer peer(test.options);
        LauncherChannel launcher(peer.Port(), k_actions, k_quick);
        EXPECT_FALSE(launcher.Connect(k_launcherEngineClientId, &m_context));
        // The channel object has to survive a failed Connect, because the reason for the failure
        // is read from it.
        ASSERT_NE(launcher.Channel(), nullptr);
        EXPECT_EQ(launcher.Channel()->GetLastError(), test.error);
        EXPECT_EQ(launcher.Channel()->IsConnected(-1), test.connected);
    }
}

// Another user listening on the launcher's port first hears nothing, not even the handshake, so
// neither the process id nor a report reaches it and it cannot quit the run; the player's own
// launcher is served.
TEST_F(LauncherChannelTest, OnlyALauncherOfThisUserIsServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root starts a program as another user";
    // The second argument is a command that starts the peer under another account, which makes the
    // listening process belong to a different user than the test.
    Peer squatter({}, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    LauncherChannel refused(squatter.Port(), k_actions, k_quick);
    EXPECT_FALSE(refused.Connect(k_launcherEngineClientId, &m_context));
    ASSERT_NE(refused.Channel(), nullptr);
    EXPECT_EQ(refused.Channel()->GetLastError(), k_errorForeignPeer);
    EXPECT_FALSE(refused.Channel()->IsConnected(-1));
    EXPECT_TRUE(squatter.Frames().empty());

    Peer own({});
    {
        LauncherChannel served(own.Port(), k_actions, k_quick);
        EXPECT_TRUE(served.Connect(k_launcherEngineClientId, &m_context));
    }
    EXPECT_EQ(own.Frames().size(), 2u); // the handshake and the hello
}

TEST_F(LauncherChannelTest, NothingListeningFailsAfterFiveSecondsOfRetries)
{
    const Velmoran::Testing::RefusingLoopbackPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    // No timings are passed, so the default connect deadline is what gets measured. The lower
    // bound sits a little under five seconds, and the upper one is wide enough for a slow machine.
    LauncherChannel launcher(refusing.Port(), k_actions);
    const uint64_t start = Velmoran::Time::GetTickMicroseconds();
    EXPECT_FALSE(launcher.Connect(k_launcherEngineClientId, &m_context));
    const double seconds = SecondsSince(start);
    EXPECT_GE(seconds, 4.5);
    EXPECT_LT(seconds, 15.0);
    EXPECT_EQ(launcher.Channel()->GetLastError(), k_errorConnect);
}

TEST_F(LauncherChannelTest, ASilentLauncherEndsTheHelloAfterTenSeconds)
{
    // This peer completes the handshake and then leaves the hello unanswered, so the failure is a
    // missing reply and not a receive error. The default timings apply here too.
    Peer peer({"--hello", "silent"});
    LauncherChannel launcher(peer.Port(), k_actions);
    const uint64_t start = Velmoran::Time::GetTickMicroseconds();
    EXPECT_FALSE(launcher.Connect(k_launcherEngineClientId, &m_context));
    const double seconds = SecondsSince(start);
    EXPECT_GE(seconds, 9.9);
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(launcher.Channel()->GetLastError(), k_errorNoReply);
}

// Each case sends one malformed frame after a good hello. The first two have a prefix that matches
// their payload but is not the 52 bytes of a header: 40 hex digits make 20 bytes, and one added
// "00" makes 53. The third announces far more than follows. The last is a well-formed header whose
// data size equals k_dataSizeLimit, so the limit itself is already refused.
TEST_F(LauncherChannelTest, FramesOutOfStepDropTheConnectionWithoutEndingTheProcess)
{
    const std::string header = TableHeader(0x4321, 0, 0, 0, 200);
    const std::string huge = TableHeader(k_launcherText, 0, 0, 0, 201, k_dataSizeLimit);
    const struct
    {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"20-byte header", RawFrame(20, header.substr(0, 40))},
        {"53-byte header", RawFrame(53, header + "00")},
        {"length beyond any buffer", RawFrame(0xFFFFFFFFu, header)},
        {"data block of 10 MiB", RawFrame(52, huge)},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.name);
        Peer peer({"--after-hello", test.bytes});
        LauncherChannel launcher(peer.Port(), k_actions, k_quick);
        ASSERT_TRUE(launcher.Connect(k_launcherEngineClientId, &m_context));
        // The drop is noticed in the background. Waiting for it first makes sure the next report
        // meets a closed connection instead of racing with it.
        EXPECT_TRUE(WaitFor([&] { return !launcher.Channel()->IsConnected(-1); }));
        EXPECT_EQ(launcher.Channel()->GetLastError(), k_errorReceive);
        EXPECT_FALSE(launcher.SendProgress(1, 2));
        EXPECT_EQ(s_recorder.quits, 1); // the failed report after the lost connection
        // The recorder is shared by the cases, so the next one has to start from zero to expect
        // exactly one quit again.
        s_recorder.quits = 0;
    }
}

TEST_F(LauncherChannelTest, TheLaunchersRequestsReachTheActionsWithTheContext)
{
    const struct
    {
        const char* action;
        int32_t quits;
        int32_t toggles;
    } cases[] = {{"1:quit", 1, 0}, {"1:toggle", 0, 1}};
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.action);
        // The framework calls SetUp once per test and not per case, so the loop calls it by hand
        // to clear the counts and the context.
        SetUp();
        Peer peer({"--on-progress", test.action});
        LauncherChannel launcher(peer.Port(), k_actions, k_quick);
        ASSERT_TRUE(launcher.Connect(k_launcherEngineClientId, &m_context));
        EXPECT_TRUE(launcher.SendProgress(10000, 1000000));
        // Waiting for the sum lets either action end the wait, so a request that reached the wrong
        // action fails at once in the checks below instead of running into the time limit.
        EXPECT_TRUE(WaitFor([&] { return s_recorder.quits + s_recorder.toggles > 0; }));
        EXPECT_EQ(s_recorder.quits, test.quits);
        EXPECT_EQ(s_recorder.toggles, test.toggles);
        EXPECT_EQ(s_recorder.lastContext, &m_context);
        // A request, even the one to quit, leaves the connection open; the channel just passes it
        // on.
        EXPECT_TRUE(launcher.Channel()->IsConnected(-1));
    }
}

TEST_F(LauncherChannelTest, ALauncherThatWentAwayQuitsTheInstallerAtALaterReport)
{
    Peer peer({"--on-progress", "1:close"});
    LauncherChannel launcher(peer.Port(), k_actions, k_quick);
    ASSERT_TRUE(launcher.Connect(k_launcherEngineClientId, &m_context));
    EXPECT_TRUE(launcher.SendProgress(10000, 1000000));
    int32_t done = 20000;
    // A send to a peer that has just closed can still succeed locally, so one report may not
    // reveal the loss. The loop keeps reporting 20000, 30000 and so on until a failed one calls
    // the quit action, and ignores the results in between.
    EXPECT_TRUE(WaitFor(
        [&]
        {
            launcher.SendProgress(done, 1000000);
            done += 10000;
            return s_recorder.quits > 0;
        }));
    EXPECT_EQ(s_recorder.lastContext, &m_context);
    EXPECT_FALSE(launcher.ReportComplete());
    EXPECT_FALSE(launcher.SendMessage("gone", 0, 0));
}

// The channel alone: the reply slots and what a message naming one of them is.
class ReplySlotTest : public LauncherChannelTest
{
protected:
    // Handler records messages that are no reply, Callback the replies to sends that passed it.
    // Both are registered with a null context and so cannot reach the fixture object, which is why
    // the records are static.
    static int Handler(CommBuf* header, void*)
    {
        std::lock_guard lock(s_mutex);
        s_handled.push_back(header->m_type);
        return 0;
    }
    static int Callback(CommBuf* header, void*)
    {
        // The channel calls this from its own thread while the test polls, so each access to the
        // records takes the mutex.
        std::lock_guard lock(s_mutex);
        s_answered.push_back({header->m_type, header->m_param1});
        return 0;
    }
    void SetUp() override
    {
        // The static records survive from test to test and are cleared here along with the base
        // fixture's recorder.
        LauncherChannelTest::SetUp();
        std::lock_guard lock(s_mutex);
        s_handled.clear();
        s_answered.clear();
    }
    // Takes the mutex itself, as Answered does, so neither may be called while the caller holds
    // it: std::mutex is not recursive.
    static bool Handled()
    {
        std::lock_guard lock(s_mutex);
        return !s_handled.empty();
    }
    static bool Answered()
    {
        std::lock_guard lock(s_mutex);
        return !s_answered.empty();
    }
    static inline std::mutex s_mutex;
    static inline std::vector<uint16_t> s_handled;
    static inline std::vector<std::pair<uint16_t, int32_t>> s_answered;
};

TEST_F(ReplySlotTest, AllSlotsTakenRefusesTheSendAndSendsNothing)
{
    Peer peer({});
    std::set<int32_t> ids;
    {
        CClientChannel channel(k_quick);
        channel.SetMessageHandler(Handler, nullptr);
        ASSERT_EQ(channel.Connect(peer.Port(), "127.0.0.1"), 0);
        // The peer runs without the echo option and leaves these requests unanswered, so each
        // keeps its slot. The reply timeout of ten seconds in k_quick is long enough that none
        // expires during the test.
        for (int32_t i = 0; i < k_slotCount; ++i)
        {
            CommBuf request;
            request.m_type = 0x9000;
            ASSERT_EQ(channel.Send(&request, Callback, nullptr), 0);
            // Send writes the id it chose into the caller's buffer, which is how the test learns
            // the slot number.
            ids.insert(request.m_msgId);
        }
        CommBuf refused;
        refused.m_type = 0x9001;
        CommBuf reply;
        // Asking for a reply in a buffer needs a slot just as a callback does, so this send fails
        // at once and nothing goes out.
        EXPECT_EQ(channel.Send(&refused, nullptr, &reply), -1);
        EXPECT_EQ(channel.GetLastError(), k_errorNoSlot);
        CommBuf marker;
        marker.m_type = 0x9002;
        // With neither callback nor reply buffer the message needs no slot and passes even now.
        // Its id is 102, the first of that count, so the refused send used up no number.
        EXPECT_EQ(channel.Send(&marker, nullptr, nullptr), 0);
        EXPECT_EQ(marker.m_msgId, 102);
    }
    // As many different ids as slots, with 1 the lowest and k_slotCount the highest, means that
    // each slot was given out exactly once.
    EXPECT_EQ(ids.size(), size_t(k_slotCount));
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), k_slotCount);
    const std::vector<PeerFrame> frames = peer.Frames();
    // One handshake, one frame per slot and the marker; the refused message would make it one
    // more.
    ASSERT_EQ(frames.size(), size_t(1 + k_slotCount + 1));
    EXPECT_EQ(frames.back().header, TableHeader(0x9002, 0, 0, 0, 102));
}

TEST_F(ReplySlotTest, ExpiredSlotsAreTakenAgain)
{
    Peer peer({});
    ChannelTimings timings = k_quick;
    timings.m_replyTimeoutMilliseconds = 200;
    CClientChannel channel(timings);
    channel.SetMessageHandler(Handler, nullptr);
    ASSERT_EQ(channel.Connect(peer.Port(), "127.0.0.1"), 0);
    for (int32_t i = 0; i < k_slotCount; ++i)
    {
        CommBuf request;
        ASSERT_EQ(channel.Send(&request, Callback, nullptr), 0);
    }
    // Twice the reply timeout of 200 ms, so each of the slots has expired before the next send
    // looks for one.
    usleep(400000);
    CommBuf request;
    EXPECT_EQ(channel.Send(&request, Callback, nullptr), 0);
}

TEST_F(ReplySlotTest, AMessageNamingALiveSlotIsItsReplyWhateverItsType)
{
    // After the hello's reply the peer sends a message naming slot 50, which is free: it goes to
    // the handler. The echoes name live slots: they are replies.
    const std::string stray = RawFrame(52, TableHeader(0x4321, 0, 0, 0, 50));
    // The echo option answers a request with type 0x1234 and the first parameter raised by one, so
    // 41 comes back as 42 and 7 as 8.
    Peer peer({"--echo", "--after-hello", stray});
    CClientChannel channel(k_quick);
    channel.SetMessageHandler(Handler, nullptr);
    ASSERT_EQ(channel.Connect(peer.Port(), "127.0.0.1"), 0);
    CommBuf hello;
    hello.m_type = k_launcherHello;
    CommBuf reply;
    ASSERT_EQ(channel.Send(&hello, nullptr, &reply), 0);
    EXPECT_EQ(reply.m_type, k_launcherReply);
    // The stray message is awaited before any further request is sent, while slot 50 is certain to
    // be free.
    EXPECT_TRUE(WaitFor(Handled));

    CommBuf request;
    request.m_type = 0x9000;
    request.m_param1 = 41;
    ASSERT_EQ(channel.Send(&request, Callback, nullptr), 0);
    EXPECT_TRUE(WaitFor(Answered));
    request.m_param1 = 7;
    // The same request goes out again, this time with a reply buffer instead of a callback. The
    // answer lands in the buffer, so the callback's record keeps its single entry.
    ASSERT_EQ(channel.Send(&request, nullptr, &reply), 0);
    EXPECT_EQ(reply.m_type, 0x1234);
    EXPECT_EQ(reply.m_param1, 8);

    std::lock_guard lock(s_mutex);
    // The handler has seen the stray message alone, so neither echo was taken for a new message
    // although its type is not k_launcherReply.
    EXPECT_EQ(s_handled, std::vector<uint16_t>{0x4321});
    EXPECT_EQ(s_answered, (std::vector<std::pair<uint16_t, int32_t>>{{0x1234, 42}}));
}

TEST_F(ReplySlotTest, StoppingTheChannelEndsAWaitingSender)
{
    Peer peer({"--hello", "silent"});
    CClientChannel channel(k_quick);
    channel.SetMessageHandler(Handler, nullptr);
    ASSERT_EQ(channel.Connect(peer.Port(), "127.0.0.1"), 0);
    // Starts at 1 so that the 0 checked at the end can only come from Send having returned.
    std::atomic<int> result{1};
    CommBuf reply;
    std::thread sender(
        [&]
        {
            CommBuf hello;
            hello.m_type = k_launcherHello;
            result = channel.Send(&hello, nullptr, &reply);
        });
    // Gives the sender time to get into its wait for the reply, which would otherwise last up to
    // ten seconds.
    usleep(100000);
    channel.Stop();
    sender.join();
    // Send reports success although no reply came, so a caller has to look at the type in the
    // reply buffer to tell the two apart.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reply.m_type, 0); // no reply: the buffer stays zeroed
}

} // namespace
