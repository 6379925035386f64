// The tracker client: answers parsed from bencoded text, the announce URL against a golden text
// and through a logging proxy in front of opentracker, the interval, an aria2c seeder and an
// unlisted download at opentracker, a scripted tracker's failures, codes and oversized answers,
// and how long Stop waits for a tracker that never answers.
#include "downloader/TrackerClientInternal.h"

#include "core/Time.h"
#include "downloader/PendingPeerQueueInternal.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/TrackerDouble.h"
#include "tests/support/DescriptorShortage.h"
#include "tests/support/HexText.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// Two compact peers of six bytes each, four for the address and two for the port, high byte first:
// 1a e1 is 6881 and 00 50 is 80. The length is given because the text holds zero bytes, which
// would otherwise end it early.
const std::string k_twelve("\x7f\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x00\x50", 12);

D::TrackerResponse Parse(const std::string& body)
{
    return D::ParseTrackerResponse(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
}

// Waits for the running attempt to end and applies what it queued.
void Settle(D::TrackerClient& client)
{
    // A failed assertion leaves only this helper, not the test that called it, so the caller still
    // goes on to its own checks.
    ASSERT_TRUE(StepUntil(client, [&] { return !client.IsAttemptRunning(); }));
    client.ApplyQueuedEffects();
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Gives each networked test its own tracker network. A fatal failure in SetUp keeps the test body
// from running, so no test reports tracker faults when the network itself is missing.
class TrackerClientTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_network.IsUp()); }

    TrackerNetwork m_network;
};

TEST(TrackerResponseTest, AnswersGiveTheirFields)
{
    struct Case
    {
        const char* name;
        std::string body;
        bool badData;
        bool failure;
        size_t peers;
    };
    // Bad data means the answer cannot be used at all: no dictionary, one cut off before its
    // closing e, or one with neither peers nor a failure. A peers value of the wrong type or
    // length, such as seven bytes where sixes are needed, only gives no peers.
    const Case cases[] = {
        {"not a dictionary", "le", true, false, 0},
        {"empty", "", true, false, 0},
        {"no peers", "d8:intervali60ee", true, false, 0},
        {"a failure text alone", "d14:failure reason6:no waye", false, true, 0},
        {"a failure code", "d14:failure reasoni102ee", false, true, 0},
        {"twelve compact bytes", "d5:peers12:" + k_twelve + "e", false, false, 2},
        {"a compact string not of sixes", "d5:peers7:abcdefge", false, false, 0},
        {"a list of peers", "d5:peersld2:ip9:127.0.0.17:peer id20:abcdefghijklmnopqrst4:porti6881eeee", false, false, 1},
        {"peers of another kind", "d5:peersi3ee", false, false, 0},
        {"a truncated dictionary", "d5:peers0:", true, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const D::TrackerResponse response = Parse(c.body);
        EXPECT_EQ(response.badData, c.badData);
        EXPECT_EQ(response.failure, c.failure);
        EXPECT_EQ(response.peers.size(), c.peers);
    }

    const D::TrackerResponse compact =
        Parse("d5:peers12:" + k_twelve + "e");
    ASSERT_EQ(compact.peers.size(), 2u);
    EXPECT_EQ(compact.peers[0].ip, "127.0.0.1");
    EXPECT_EQ(compact.peers[0].port, 6881u);
    EXPECT_EQ(compact.peers[1].ip, "10.0.0.2");
    EXPECT_EQ(compact.peers[1].port, 80u);

    const D::TrackerResponse listed = Parse("d5:peersld2:ip9:127.0.0.17:peer id20:abcdefghijklmnopqrst4:porti6881eeee");
    ASSERT_EQ(listed.peers.size(), 1u);
    EXPECT_EQ(listed.peers[0].peerId, "abcdefghijklmnopqrst");

    // The failure reason may be a text or a number, and the two land in different fields;
    // failureIsText tells which one to read.
    const D::TrackerResponse text = Parse("d14:failure reason6:no way5:peers0:e");
    EXPECT_TRUE(text.failureIsText);
    EXPECT_EQ(text.failureText, "no way");
    EXPECT_EQ(Parse("d14:failure reasoni102ee").failureCode, 102);

    const D::TrackerResponse direct =
        Parse("d6:directd9:thresholdi5000e3:url30:http://10.0.0.[1-3]/x|http://b11:server listl"
              "d5:begini2e3:endi7e3:url8:http://ce"
              "d5:begini2e3:url12:http://skipse"
              "ee2:ip8:10.1.2.37:warning4:slow5:peers0:e");
    EXPECT_FALSE(direct.badData);
    EXPECT_EQ(direct.threshold, 5000);
    ASSERT_EQ(direct.servers.size(), 5u);
    EXPECT_EQ(direct.servers[0].url, "http://10.0.0.1/x");
    EXPECT_EQ(direct.servers[0].rangeBegin, 0);
    EXPECT_EQ(direct.servers[0].rangeEnd, -1);
    EXPECT_EQ(direct.servers[3].url, "http://b");
    EXPECT_EQ(direct.servers[4].url, "http://c");
    EXPECT_EQ(direct.servers[4].rangeBegin, 2);
    EXPECT_EQ(direct.servers[4].rangeEnd, 7);
    EXPECT_EQ(direct.externalAddress, "10.1.2.3");
    EXPECT_TRUE(direct.warning);
    EXPECT_EQ(direct.warningText, "slow");
}

// The session's queue of peers to try: each address and port once, at most its capacity, the
// oldest dropped past it; a local peer goes first and pushes out the last queued.
TEST(PendingPeerQueueTest, PeersAreQueuedOnceUpToTheCapacityAndTheOldestGo)
{
    const auto peer = [](int n, uint32_t port = 6881) {
        return D::PeerAddress{.ip = "127.0.0." + std::to_string(n), .port = port, .peerId = ""};
    };
    // Empties the queue while reading it, so each check below starts the next step with nothing
    // queued. The first eight characters, 127.0.0., are cut off, leaving the last number and the
    // port.
    const auto order = [](D::PendingPeerQueue& queue) {
        std::string taken;
        D::PeerAddress next;
        while (queue.Take(next))
            taken += next.ip.substr(8) + ":" + std::to_string(next.port) + " ";
        return taken;
    };
    D::PendingPeerQueue queue(3);
    // The second peer 1 is a duplicate, but peer 2 on port 80 is not, since the port counts too.
    // That makes four distinct peers for three places, and peer 1, the oldest, is dropped.
    queue.Append({peer(1), peer(2), peer(1), peer(2, 80), peer(3)});
    EXPECT_EQ(queue.Size(), 3u);
    EXPECT_EQ(order(queue), "2:6881 2:80 3:6881 ");
    queue.Append({peer(1), peer(2), peer(3)});
    // The queue is full with 1, 2 and 3, so putting 9 in front pushes out 3. The second 9 is
    // already queued and must not push out 2 as well.
    queue.Prepend(peer(9));
    queue.Prepend(peer(9));
    EXPECT_EQ(order(queue), "9:6881 1:6881 2:6881 ");
    queue.Append({peer(1)});
    EXPECT_EQ(order(queue), "1:6881 ") << "a peer taken may be queued again";
    queue.Append({peer(1), peer(2), peer(3)});
    // Lowering the capacity trims what is already queued, again from the oldest end, so only peer
    // 3 is left.
    queue.SetCapacity(1);
    EXPECT_EQ(order(queue), "3:6881 ");
    // With no room at all, neither end may take a peer.
    queue.SetCapacity(0);
    queue.Append({peer(1)});
    queue.Prepend(peer(2));
    EXPECT_TRUE(queue.Empty());
}

// Values that differ from one another where it matters, so that two parameters swapped in the URL
// would show in the golden text.
D::AnnounceValues FixedValues()
{
    TrackerSessionDouble session;
    D::AnnounceValues values = session.Values();
    values.uploaded = 5;
    values.downloaded = 7;
    values.httpDownloaded = 9;
    // In the golden text these nine counters follow a leading 3, and the six not given here appear
    // as zeros, which makes sixteen numbers in all.
    values.stats = {4, 0, 1, 2, 3, 4, 0, 5, 6};
    return values;
}

// The query expected for FixedValues with a started event. Letters, digits, the dot and the hyphen
// stand as they are, other bytes become a percent sign and two capital hex digits: 28 is escaped
// while the next byte, 35, is simply the digit 5. The proxy test uses the same text, so a change
// to the URL must be made once, here.
const char k_goldenQuery[] =
    "?info_hash=%01%0E%1B%285BO%5Civ%83%90%9D%AA%B7%C4%D1%DE%EB%F8&peer_id=-VM0100-%20ab.cd-efghi&key=K3y0abcd"
    "&port=3724&connectstats=0,0,0,0,0&ip=TBD&uploaded=5&downloaded=7&httpdownloaded=9&left=1000"
    "&stats=3,4,0,1,2,3,4,0,5,6,0,0,0,0,0,0&compact=1&event=started";

TEST_F(TrackerClientTest, TheAnnounceUrlOfAFixedSessionIsTheGoldenText)
{
    TrackerSessionDouble session;
    // Asks for the ip parameter. Nothing has connected yet when the URL is built here, so it still
    // reads TBD; the proxy test sees the address filled in.
    session.parameters.resolveLocalAddress = 1;
    D::TrackerClient client;
    client.Initialize(session);
    EXPECT_EQ(client.BuildAnnounceUrl("http://127.0.0.1:1/announce", FixedValues(), {}, D::k_trackerEventStarted),
              std::string("http://127.0.0.1:1/announce") + k_goldenQuery);
    D::AnnounceValues shrouded = FixedValues();
    shrouded.noPeers = true;
    // Five different connect figures show that their order is count, then sum and squares for
    // connect, then sum and squares for rest. Having noPeers set adds shroud=1 between the address
    // and the uploaded count.
    const std::string stopped = client.BuildAnnounceUrl("http://t/a", shrouded, {.count = 2, .connectSum = 3,
                                                                                 .connectSquares = 5, .restSum = 7,
                                                                                 .restSquares = 11},
                                                        D::k_trackerEventStopped);
    EXPECT_TRUE(Contains(stopped, "&connectstats=2,3,5,7,11&ip=TBD&shroud=1&uploaded=5")) << stopped;
    EXPECT_TRUE(stopped.ends_with("&compact=1&event=stopped")) << stopped;
    // A regular announce has no event parameter, so the query ends at compact=1.
    EXPECT_TRUE(client.BuildAnnounceUrl("http://t/a", shrouded, {}, D::k_trackerEventRegular).ends_with("&compact=1"));
}

// opentracker on loopback with a whitelist, stopped by its process id.
class Opentracker
{
public:
    Opentracker(const std::string& folder, const std::vector<D::SHA1Hash>& listed) : m_port(FreeLoopbackPort())
    {
        // One hash in hex on each line. A download whose hash is not listed is refused, which the
        // unlisted test relies on.
        std::string whitelist;
        for (const D::SHA1Hash& hash : listed)
            whitelist += Hex(hash.data(), hash.size()) + "\n";
        WriteTextFile(folder + "/whitelist", whitelist);
        // The whitelist is named without its folder because opentracker is given that folder as
        // its own with -d. The second port, for UDP, is picked free as well, so that trackers of
        // tests running side by side do not collide.
        m_pid = StartProgram({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(m_port), "-P",
                              std::to_string(FreeLoopbackPort(SOCK_DGRAM)), "-d", folder, "-w", "whitelist", "-u",
                              "_opentracker"},
                             {.output = folder + "/opentracker.out", .error = folder + "/opentracker.err"});
        // An ASSERT cannot be used in a constructor, so a tracker that does not come up is only
        // recorded and the test goes on.
        EXPECT_TRUE(WaitForListener(m_port, 20));
    }
    ~Opentracker()
    {
        // A process id of -1 given to kill would signal every process this user may signal, so a
        // tracker without an id of its own is left alone.
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            WaitForProgram(m_pid);
        }
    }
    // A copy would stop the same process a second time.
    Opentracker(const Opentracker&) = delete;
    Opentracker& operator=(const Opentracker&) = delete;

    uint16_t Port() const { return m_port; }
    std::string Announce() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/announce"; }

private:
    uint16_t m_port;
    pid_t m_pid = -1;
};

TEST_F(TrackerClientTest, TheRequestThroughAProxyCarriesTheLocalAddress)
{
    TempDir dir(true);
    TrackerSessionDouble session;
    session.parameters.resolveLocalAddress = 1;
    D::AnnounceValues values = FixedValues();
    session.SetValues(values);
    // The session's own hash is listed, so opentracker serves the announce and no message code
    // should arise.
    Opentracker tracker(dir.Path(), {values.infoHash});
    ScriptTracker proxy(dir.Path(), {"proxy:" + std::to_string(tracker.Port())});
    D::TrackerClient client;
    ASSERT_TRUE(AimAt(client, session, proxy.URL("/announce")));
    client.AnnounceIfDue();
    Settle(client);
    const std::vector<std::string> lines = proxy.RequestLines();
    ASSERT_EQ(lines.size(), 1u);
    // The line the proxy logged is the golden query with the method, the path and HTTP/1.0 around
    // it. Only the address differs: by the time the request is sent, the seven characters of the
    // TBD parameter have become the loopback address.
    std::string expected = std::string("GET /announce") + k_goldenQuery + " HTTP/1.0";
    expected.replace(expected.find("&ip=TBD"), 7, "&ip=127.0.0.1");
    EXPECT_EQ(lines[0], expected);
    EXPECT_FALSE(session.HasCode(D::k_messageBadTrackerData));
    EXPECT_FALSE(session.HasCode(D::k_messageNoTracker));
}

TEST_F(TrackerClientTest, AnAria2SeederReachesThePendingQueueAndAnUnlistedDownloadIsRefused)
{
    TempDir dir(true);
    const PeerFixture fixture = MakePeerFixture(dir.Path(), 300000, 5);
    Opentracker tracker(dir.Path(), {fixture.infoHash});
    const uint16_t seederPort = FreeLoopbackPort();
    std::vector<std::string> seeder = Aria2Seeder(fixture, seederPort);
    // The tracker options go in front of the last argument, which keeps its place at the end. The
    // other trackers are excluded so that the seeder announces to this one alone.
    seeder.insert(seeder.end() - 1, {"--bt-exclude-tracker=*", "--bt-tracker=" + tracker.Announce(),
                                     "--bt-tracker-interval=1"});
    BackgroundProgram aria2(seeder);

    TrackerSessionDouble session;
    D::AnnounceValues values = session.Values();
    // The client must ask for the same download the seeder announces, or the tracker would have no
    // peer to give.
    values.infoHash = fixture.infoHash;
    session.SetValues(values);
    D::TrackerClient client;
    ASSERT_TRUE(AimAt(client, session, tracker.Announce()));
    const auto seen = [&] {
        // All peers here share the loopback address, so the port is what identifies the seeder.
        for (const D::PeerAddress& peer : session.Pending())
            if (peer.ip == "127.0.0.1" && peer.port == seederPort)
                return true;
        return false;
    };
    // aria2c announces once it has checked its copy; ask again until its address comes back.
    ASSERT_TRUE(StepUntil(
        client,
        [&] {
            if (seen())
                return true;
            // Without the reset the client would wait for its normal interval, far beyond the 40
            // seconds allowed here. The half second between attempts keeps the loop from flooding
            // the tracker, and a running attempt is left to finish.
            if (!client.IsAttemptRunning() && Velmoran::Time::GetTickMilliseconds() - client.LastAnnounce() > 500)
                client.ResetTiming();
            client.AnnounceIfDue();
            return false;
        },
        40));
    EXPECT_TRUE(session.Codes().empty());

    // This session keeps its default hash, which is not on the whitelist, so the refusal must come
    // back as the one message code and no peers.
    TrackerSessionDouble other;
    D::TrackerClient unlisted;
    ASSERT_TRUE(AimAt(unlisted, other, tracker.Announce()));
    unlisted.AnnounceIfDue();
    Settle(unlisted);
    EXPECT_EQ(other.Codes(), std::vector<int32_t>{D::k_messageNotAuthorized});
    EXPECT_TRUE(other.Pending().empty());
}

TEST_F(TrackerClientTest, TheIntervalFollowsTheConnections)
{
    struct Case
    {
        const char* name;
        bool background;
        bool active;
        bool complete;
        uint32_t connections;
        uint32_t interested;
        uint32_t interval;
    };
    // The expected values fit 30000 ms for each interested peer, so 12 give 360000, while 30 would
    // give 900000 and stop at the cap of 600000. In the background it is 60000 each with a cap of
    // 1500000. A complete download goes by its connections instead, 20 times 15000, and an
    // inactive one takes the cap straight away.
    const Case cases[] = {
        {"twelve interested", false, true, false, 40, 12, 360000},
        {"thirty interested reach the cap", false, true, false, 40, 30, 600000},
        {"none interested", false, true, false, 40, 0, 60000},
        {"complete with twenty", false, true, true, 20, 0, 300000},
        {"complete with twenty in the background", true, true, true, 20, 0, 300000},
        {"background, twelve interested", true, true, false, 40, 12, 720000},
        {"background, thirty interested reach its cap", true, true, false, 40, 30, 1500000},
        {"inactive", false, false, false, 40, 12, 600000},
        {"inactive in the background", true, false, false, 40, 12, 1500000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TrackerSessionDouble session;
        session.parameters.suppressAnnounce = 1; // attempts end at once
        session.connections = c.connections;
        session.interested = c.interested;
        D::TrackerClient client;
        client.Initialize(session);
        client.SetInterval(c.background, c.active, c.complete);
        EXPECT_EQ(client.Interval(), D::k_trackerInitialInterval) << "nothing before the started event";
        // Starting the attempt is enough to count as started, even though the suppressed attempt
        // ends at once; only then does SetInterval take effect.
        client.AnnounceIfDue();
        ASSERT_TRUE(client.IsStarted());
        client.SetInterval(c.background, c.active, c.complete);
        EXPECT_EQ(client.Interval(), c.interval);
        // The next announce is reckoned from the last one and not from the moment of the call, so
        // setting the interval repeatedly does not keep pushing the announce back.
        EXPECT_EQ(client.NextAnnounce(), client.LastAnnounce() + c.interval);
        Settle(client);
    }
}

TEST_F(TrackerClientTest, AScriptedTrackersAnswersGiveTheirMessageCodes)
{
    struct Case
    {
        const char* name;
        std::string answer;
        bool required;
        std::vector<int32_t> codes;
        bool exit;
    };
    // A script entry is the HTTP status, a colon and the body. The failure text and a 404 give the
    // same code, as do failure code 101 and a 410. The request to exit depends on more than the
    // code: the same 404 asks for it only when the tracker is required.
    const Case cases[] = {
        {"not a dictionary", "200:le", false, {D::k_messageBadTrackerData}, false},
        {"not authorized", "200:d14:failure reason63:Requested download is not authorized for use with this tracker.e",
         false, {D::k_messageNotAuthorized}, false},
        {"code 101", "200:d14:failure reasoni101ee", false, {D::k_messageGone}, false},
        {"code 201", "200:d14:failure reasoni201ee", false, {D::k_messageTrackerShutDown}, false},
        {"400", "400:no", false, {D::k_messageBadRequest}, false},
        {"404", "404:gone", true, {D::k_messageNotAuthorized}, true},
        {"410", "410:gone", true, {D::k_messageGone}, true},
        {"404 when the tracker is not required", "404:gone", false, {D::k_messageNotAuthorized}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir(true);
        ScriptTracker tracker(dir.Path(), {c.answer});
        TrackerSessionDouble session;
        session.parameters.trackerRequired = c.required ? 1 : 0;
        D::TrackerClient client;
        ASSERT_TRUE(AimAt(client, session, tracker.URL("/announce")));
        // Started directly, without asking whether an announce is due, so each case makes exactly
        // the one request it has an answer for.
        client.StartAttempt(D::k_trackerEventStarted);
        Settle(client);
        EXPECT_EQ(session.Codes(), c.codes);
        EXPECT_EQ(session.m_exitRequested, c.exit);
        EXPECT_TRUE(session.Pending().empty());
    }
}

TEST_F(TrackerClientTest, Code102MakesTheNextAnnounceAStartedOneWithANewKey)
{
    TempDir dir(true);
    // The answers are given in order, one to a request: first the failure code, then a good answer
    // with a single compact peer of six bytes.
    ScriptTracker tracker(dir.Path(), {"200:d14:failure reasoni102ee", "200:d5:peers6:\\x7f\\x00\\x00\\x01\\x1a\\xe1e"});
    TrackerSessionDouble session;
    D::TrackerClient client;
    ASSERT_TRUE(AimAt(client, session, tracker.URL("/announce")));
    client.AnnounceIfDue();
    Settle(client);
    EXPECT_EQ(session.NewPeerIds(), 1);
    // Code 102 takes back the started state, and that is what turns the next announce into a
    // started one.
    EXPECT_FALSE(client.IsStarted());
    EXPECT_TRUE(session.Pending().empty());
    // Makes the second announce due now; otherwise AnnounceIfDue would hold it until the interval
    // had passed.
    client.ResetTiming();
    client.AnnounceIfDue();
    Settle(client);
    const std::vector<std::string> lines = tracker.RequestLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(Contains(lines[0], "&key=K3y0abcd&")) << lines[0];
    EXPECT_TRUE(Contains(lines[1], "&event=started")) << lines[1];
    // The key and the peer id change together, so the tracker sees the second request as coming
    // from a new peer.
    EXPECT_TRUE(Contains(lines[1], "&key=NewKey11&")) << lines[1];
    EXPECT_TRUE(Contains(lines[1], "&peer_id=-VM0100-newpeerid101&")) << lines[1];
    EXPECT_EQ(session.Pending().size(), 1u);
}

TEST_F(TrackerClientTest, AFailedRequestMovesOnAndTheNextGoodAnswerClearsIt)
{
    TempDir dir(true);
    ScriptTracker tracker(dir.Path(), {"200:d5:peers0:e"});
    TrackerSessionDouble session;
    D::TrackerClient client;
    client.AddTracker("http://127.0.0.1:1/announce"); // nothing listens there
    client.Initialize(session);
    ASSERT_TRUE(client.NextTracker());
    client.AnnounceIfDue();
    Settle(client);
    EXPECT_EQ(session.Codes(), std::vector<int32_t>{D::k_messageNoTracker});
    EXPECT_FALSE(client.IsReachable());
    EXPECT_FALSE(client.IsStarted()) << "the started event is due again";
    EXPECT_EQ(client.FailedRequests(), 1u);

    client.AddTracker(tracker.URL("/announce"));
    // Steps on until the good tracker is the current one, so the test does not depend on where a
    // newly added tracker is placed in the list. The assertion ends the loop if there is none to
    // move to.
    while (client.CurrentUrl() != tracker.URL("/announce"))
        ASSERT_TRUE(client.NextTracker());
    client.ResetTiming();
    client.AnnounceIfDue();
    Settle(client);
    // The earlier code for no tracker is withdrawn once an answer arrives, so the session is left
    // with none.
    EXPECT_TRUE(session.Codes().empty());
    EXPECT_TRUE(client.IsReachable());
    const std::vector<std::string> lines = tracker.RequestLines();
    ASSERT_EQ(lines.size(), 1u);
    // The started event was never delivered, so it is repeated here and not replaced by a regular
    // announce.
    EXPECT_TRUE(Contains(lines[0], "&event=started")) << lines[0];
    EXPECT_TRUE(Contains(lines[0], "&stats=3,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0&compact")) << lines[0];
}

// A tracker that was never reached says why: the line names the tracker and the system's words,
// whether this process was short of descriptors for the connect (opentracker up and never asked)
// or nothing listened there.
TEST_F(TrackerClientTest, AConnectThatFailsNamesTheTrackerAndTheSystemsWords)
{
    TempDir dir(true);
    TrackerSessionDouble listed;
    // The tracker is up and lists the session's hash, so in the first row only the missing
    // descriptors can make the announce fail.
    Opentracker tracker(dir.Path(), {listed.Values().infoHash});
    struct Row
    {
        const char* name;
        std::string url;
        bool shortOfDescriptors;
        const char* cause;
    };
    const Row rows[] = {
        {"short of descriptors", tracker.Announce(), true, " (Too many open files)"},
        {"nothing listens", "http://127.0.0.1:1/announce", false, " (Connection refused)"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TrackerSessionDouble session;
        D::TrackerClient client;
        ASSERT_TRUE(AimAt(client, session, row.url));
        {
            // No descriptor to spare: the socket finds none.
            std::optional<DescriptorShortage> shortage;
            // The shortage lives in the optional and ends with the inner block. That is why Settle
            // is not used: the attempt has to end while descriptors are short, but its effects are
            // applied after they are back.
            if (row.shortOfDescriptors)
            {
                ASSERT_TRUE(shortage.emplace().IsShort());
            }
            client.AnnounceIfDue();
            ASSERT_TRUE(StepUntil(client, [&] { return !client.IsAttemptRunning(); }));
        }
        client.ApplyQueuedEffects();
        EXPECT_EQ(session.Codes(), std::vector<int32_t>{D::k_messageNoTracker});
        const std::string line = "Failed to connect to tracker: " + row.url + row.cause;
        // The log must hold this line and nothing else, while the messages shown may include
        // others, so there the line is only searched for.
        EXPECT_EQ(session.LogLines(), std::vector<std::string>{line});
        const std::vector<std::string> messages = session.Messages();
        EXPECT_TRUE(std::find(messages.begin(), messages.end(), line) != messages.end()) << "not shown: " << line;
    }
}

TEST_F(TrackerClientTest, OversizedAnswersLeaveTheMemoryBounded)
{
    TempDir dir(true);
    // The first answer announces four thousand million bytes, and the third is small itself but
    // names a range of two thousand million URLs. The first two are used up by the loop, the third
    // by the regular attempt after it.
    ScriptTracker tracker(dir.Path(),
                          {"length:4000000000", "compact:6291456", "200:d6:directd3:url30:http://10.0.0.[1-2000000000]/de5:peers0:e"});
    TrackerSessionDouble session;
    D::TrackerClient client;
    ASSERT_TRUE(AimAt(client, session, tracker.URL("/announce")));
    // ru_maxrss is the highest memory use the process has reached, in KiB on Linux, and it does
    // not fall again. A brief peak inside an attempt is therefore counted even if the memory is
    // freed before the second reading.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(i);
        client.StartAttempt(D::k_trackerEventStarted);
        Settle(client);
        // An oversized answer counts as a failed request, so the count rises by one each time: 1,
        // then 2.
        EXPECT_EQ(client.FailedRequests(), static_cast<uint32_t>(i + 1));
        EXPECT_TRUE(session.Pending().empty());
    }
    client.StartAttempt(D::k_trackerEventRegular);
    Settle(client);
    // The answer itself is good; the expansion simply stops at its cap, so the server list is full
    // and not empty.
    EXPECT_EQ(session.Servers().size(), D::k_maximumExpandedUrls);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // 64 times 1024 KiB is 64 MiB, for all three answers together.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
}

// Stop against a tracker that never answers: the stopped event goes out at once, and the waits
// end by their limits.
TEST_F(TrackerClientTest, StopEndsWithinItsLimitsWhenTheTrackerNeverAnswers)
{
    struct Case
    {
        const char* name;
        int32_t running; // the event of the attempt running when Stop begins; -1 for none
        double limit;    // seconds
    };
    // The limits grow with what Stop finds running. A completed event is given more time than a
    // regular announce before Stop goes on.
    const Case cases[] = {
        {"no attempt runs", -1, 3.5},
        {"a regular attempt runs", D::k_trackerEventRegular, 4.0},
        {"a completed attempt runs", D::k_trackerEventCompleted, 6.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir(true);
        // The first announce is answered, so the client is started when Stop begins; the answer
        // after it hangs.
        ScriptTracker tracker(dir.Path(), {"200:d5:peers0:e", "hang"});
        TrackerSessionDouble session;
        D::TrackerClient client;
        ASSERT_TRUE(AimAt(client, session, tracker.URL("/announce")));
        client.AnnounceIfDue();
        Settle(client);
        if (c.running >= 0)
        {
            client.StartAttempt(c.running);
            // Waits until the tracker has logged the second request, so that Stop meets an attempt
            // that is really waiting for its answer and not one still connecting.
            ASSERT_TRUE(StepUntil(client, [&] { return tracker.RequestLines().size() == 2; }));
        }
        const auto start = std::chrono::steady_clock::now();
        client.Stop();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, c.limit);
        EXPECT_FALSE(client.IsAttemptRunning());
        const std::vector<std::string> lines = tracker.RequestLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(Contains(lines.back(), "&event=stopped")) << lines.back();
        // The started and the stopped announce make two requests, and a running attempt adds a
        // third: Stop sends its own event besides that one, even though it got no answer.
        EXPECT_EQ(lines.size(), c.running >= 0 ? 3u : 2u);
    }
}

} // namespace
} // namespace Velmoran::Testing
