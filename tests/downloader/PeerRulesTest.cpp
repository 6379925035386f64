// The choker's and the connection manager's rules on a seeding session with raw peers on
// loopback: the preferred set and the single random unchoke, the rate-limit state that allows
// one upload, the round robin that brings the first choked and interested peer to the front;
// the connection allowance, the block after a failed connect, and no connection to ourselves;
// listening again after a stop, and a port another program took in between;
// queued uploads served smallest first; a same-peer allowance of two that makes one connect
// open two connections; a close in the middle of a pass that steps the earlier connections
// again.
#include "core/Socket.h"
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "tests/downloader/support/FakeDownloaderClock.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/PeerPrograms.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// A peer that connects, greets with a handshake and says it is interested, then only listens.
class RawPeer
{
public:
    RawPeer(uint16_t port, const D::SHA1Hash& hash, uint32_t seed)
    {
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::string bytes = "\x13" "BitTorrent protocol";
        bytes += std::string(8, '\0');
        bytes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
        bytes += MakeTestPeerId(seed);
        bytes += std::string("\0\0\0\1\2", 5); // interested
        EXPECT_EQ(send(m_socket, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    ~RawPeer() { close(m_socket); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

private:
    int m_socket = -1;
};

class PeerRulesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::NetInit(), 1);
        D::SetDownloaderLogEnabled(false);
        m_fixture = MakePeerFixture(m_dir / "fixture", 1024 * 1024, 119);
    }
    void TearDown() override { D::NetShutdown(); }

    static size_t Unchoked(PeerDriver& driver)
    {
        const auto& connections = driver.Choker().Connections();
        return static_cast<size_t>(std::count_if(connections.begin(), connections.end(), [](D::PeerConnection* c) {
            return !c->Upload().IsChoked();
        }));
    }

    // 25 interested peers, all past their handshake.
    std::vector<std::unique_ptr<RawPeer>> ConnectPeers(PeerDriver& driver, uint16_t port)
    {
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (uint32_t i = 0; i < 25; ++i)
            peers.push_back(std::make_unique<RawPeer>(port, m_fixture.infoHash, 1000 + i));
        EXPECT_TRUE(driver.RunUntil(
            [&] {
                const auto& connections = driver.Choker().Connections();
                return connections.size() == 25 &&
                       std::all_of(connections.begin(), connections.end(),
                                   [](D::PeerConnection* c) { return c->Upload().IsInterested(); });
            },
            30));
        return peers;
    }

    TempDir m_dir;
    PeerFixture m_fixture;
};

TEST_F(PeerRulesTest, TwentyFiveInterestedPeersGetNineteenPreferredAndAtMostOneMore)
{
    const uint16_t port = FreeLoopbackPort();
    PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true, .listenPort = port});
    const auto peers = ConnectPeers(driver, port);
    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE(round);
        driver.Manager().RoundRobin();
        const size_t unchoked = Unchoked(driver);
        EXPECT_GE(unchoked, 19u);
        EXPECT_LE(unchoked, 20u);
    }
}

// Beside the preferred peers one more, at a random place in the round-robin order, is unchoked
// whenever that place holds a peer not already preferred: over many rounds it happens, and not
// always to the same peer.
TEST_F(PeerRulesTest, AnOptimisticUnchokeGoesToAPeerBeyondThePreferredOnes)
{
    const uint16_t port = FreeLoopbackPort();
    PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true, .listenPort = port});
    const auto peers = ConnectPeers(driver, port);
    std::set<D::PeerConnection*> extras;
    for (int round = 0; round < 100; ++round)
    {
        driver.Manager().RoundRobin();
        if (Unchoked(driver) == 20)
        {
            // The preferred ones are the first 19 interested ones in order, all rates being 0.
            const auto& connections = driver.Choker().Connections();
            for (size_t i = 19; i < connections.size(); ++i)
                if (!connections[i]->Upload().IsChoked())
                    extras.insert(connections[i]);
        }
    }
    EXPECT_GE(extras.size(), 2u);
}

TEST_F(PeerRulesTest, JudgingTheStartUnchokesExactlyOnePeerAndSlowStartNone)
{
    const uint16_t port = FreeLoopbackPort();
    PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true, .listenPort = port});
    const auto peers = ConnectPeers(driver, port);
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE(round);
        driver.rateLimitState = D::k_rateLimitJudging;
        driver.Manager().RoundRobin();
        EXPECT_EQ(Unchoked(driver), 1u);
        driver.rateLimitState = D::k_rateLimitSlowStart;
        driver.Manager().RoundRobin();
        EXPECT_EQ(Unchoked(driver), 0u);
    }
}

TEST_F(PeerRulesTest, EveryThirdRoundRobinBringsTheFirstChokedInterestedPeerToTheFront)
{
    const uint16_t port = FreeLoopbackPort();
    PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true, .listenPort = port});
    const auto peers = ConnectPeers(driver, port);
    for (int round = 1; round <= 9; ++round)
    {
        SCOPED_TRACE(round);
        const auto& connections = driver.Choker().Connections();
        const auto first = std::find_if(connections.begin(), connections.end(), [](D::PeerConnection* c) {
            return c->Upload().IsChoked() && c->Upload().IsInterested();
        });
        ASSERT_NE(first, connections.end());
        D::PeerConnection* expected = *first;
        const std::vector<D::PeerConnection*> before = connections;
        driver.Manager().RoundRobin();
        if (round % 3 == 0)
        {
            // Rotated, the cyclic order kept.
            ASSERT_EQ(connections.front(), expected);
            const size_t offset = static_cast<size_t>(std::find(before.begin(), before.end(), expected) - before.begin());
            for (size_t i = 0; i < before.size(); ++i)
                EXPECT_EQ(connections[i], before[(i + offset) % before.size()]);
        }
        else
        {
            EXPECT_EQ(connections, before);
        }
    }
}

TEST_F(PeerRulesTest, AConnectionBeyondTheAllowanceIsClosed)
{
    const uint16_t port = FreeLoopbackPort();
    PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true, .listenPort = port});
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (uint32_t i = 0; i < 56; ++i)
        peers.push_back(std::make_unique<RawPeer>(port, m_fixture.infoHash, 2000 + i));
    ASSERT_TRUE(driver.RunUntil([&] { return driver.Manager().HandshakenCount() == 55; }, 30));
    driver.RunUntil([] { return false; }, 1);
    EXPECT_EQ(driver.Manager().ConnectionCount(), 55u);
    EXPECT_EQ(driver.Manager().HandshakenCount(), 55u);
}

TEST_F(PeerRulesTest, AFailedConnectBlocksTheAddressForSixHundredSeconds)
{
    FakeDownloaderClock clock;
    PeerDriver driver(m_fixture, m_dir / "leech", {});
    const uint16_t port = FreeLoopbackPort();
    const std::string name = "127.0.0.1:" + std::to_string(port);
    D::ConnNoteAddress(htonl(INADDR_LOOPBACK), htons(port), D::k_addressConnectFailed, D::TickMilliseconds());
    clock.AdvanceMilliseconds(599000);
    driver.Manager().Connect("127.0.0.1", port, "");
    EXPECT_TRUE(driver.Logged(" - previously failed to connect to " + name));
    EXPECT_FALSE(driver.Logged("attempting to connect to " + name));
    clock.AdvanceMilliseconds(2000);
    driver.Manager().Connect("127.0.0.1", port, "");
    EXPECT_TRUE(driver.Logged("attempting to connect to " + name));
}

TEST_F(PeerRulesTest, NoConnectionToOurOwnAddressAndPort)
{
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const uint16_t port = FreeLoopbackPort();
    PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true, .listenPort = port});
    driver.Manager().Connect(host, port, "");
    EXPECT_FALSE(driver.Logged("attempting to connect to "));
    // Another port of the same address is a peer like any other.
    driver.Manager().Connect(host, static_cast<uint16_t>(port + 1), "");
    EXPECT_TRUE(driver.Logged("attempting to connect to "));
}

// Stopped and started again, the manager listens on its port again; a port another program took
// in between is named in the log and the start says so, and once the port is free the next start
// listens there again, with the manager's own callback.
TEST_F(PeerRulesTest, AListenPortTakenWhileStoppedIsNamedAtTheRestart)
{
    const uint16_t port = FreeLoopbackPort();
    PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true, .listenPort = port});
    const std::string failure = "Unable to listen on port " + std::to_string(port) + " again: Address already in use";
    struct Row
    {
        const char* name;
        bool held;
        long failuresLogged; // so far
    };
    uint32_t seed = 3000;
    for (const Row& row : {Row{"free", false, 0}, Row{"held by another program", true, 1}, Row{"free again", false, 1}})
    {
        SCOPED_TRACE(row.name);
        driver.Manager().Stop();
        int32_t holder = -1; // the other program's listener
        if (row.held)
        {
            ASSERT_TRUE(Net::Listen(port, &holder, false, 4, Net::k_defaultBufferSize, Net::k_defaultBufferSize));
        }
        EXPECT_EQ(driver.Manager().Restart(), !row.held);
        const std::vector<std::string> lines = driver.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), failure), row.failuresLogged);
        if (row.held)
        {
            Net::CloseSocket(&holder);
            continue;
        }
        RawPeer peer(port, m_fixture.infoHash, ++seed);
        EXPECT_TRUE(driver.RunUntil([&] { return driver.Manager().HandshakenCount() == 1; }, 30));
    }
}

TEST_F(PeerRulesTest, QueuedRequestsAreServedSmallestFirst)
{
    PeerDriver driver(m_fixture, m_dir / "seed", {.seed = true});
    // The peer stalls our sending first, so that its three requests are queued together.
    HostilePeer peer("requests-in-order", m_fixture);
    driver.Manager().Connect("127.0.0.1", peer.Port(), "");
    ASSERT_TRUE(driver.RunUntil([&] { return peer.Saw({"piece", "piece", "piece"}); }, 60));
    EXPECT_TRUE(peer.Saw({"piece 0,0,16384", "piece 0,16384,16384", "piece 1,0,16384"}));
}

TEST_F(PeerRulesTest, ASamePeerAllowanceOfTwoOpensTwoConnectionsOnOneConnect)
{
    D::SessionParameters parameters{};
    parameters.initiatePerTick = 2;
    PeerDriver driver(m_fixture, m_dir / "leech", {.parameters = parameters});
    HostilePeer peer("holds-requests", m_fixture, {"--connections", "2"});
    driver.Manager().Connect("127.0.0.1", peer.Port(), "");
    ASSERT_TRUE(driver.RunUntil([&] { return driver.Manager().HandshakenCount() == 1; }, 30));
    driver.RunUntil([&] { return driver.Manager().ConnectionCount() == 2; }, 10);
    EXPECT_EQ(driver.Manager().ConnectionCount(), 2u);
    const std::vector<std::string> lines = driver.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "attempting to connect to 127.0.0.1:" + std::to_string(peer.Port())), 2);
}

TEST_F(PeerRulesTest, ACloseInMidPassStepsTheEarlierConnectionsAgain)
{
    FakeDownloaderClock clock;
    PeerDriver driver(m_fixture, m_dir / "leech", {});
    HostilePeer seeder("holds-requests", m_fixture);
    HostilePeer silent("no-handshake", m_fixture);
    // Queued requests wait while the disk is full; each step of the seeder's connection sends
    // one once it is not.
    driver.diskFull = true;
    driver.Manager().Connect("127.0.0.1", seeder.Port(), "");
    ASSERT_TRUE(driver.RunUntil(
        [&] {
            clock.AdvanceMilliseconds(10);
            return driver.Manager().HandshakenCount() == 1;
        },
        30));
    driver.Manager().Connect("127.0.0.1", silent.Port(), "");
    ASSERT_TRUE(driver.RunUntil(
        [&] {
            const auto connections = driver.Manager().Connections();
            // The connection layer paces connects by the clock.
            clock.AdvanceMilliseconds(10);
            return connections.size() == 2 && connections[0]->QueuedRequests() == 5;
        },
        30));
    D::PeerConnection* first = driver.Manager().Connections()[0];
    ASSERT_EQ(first->RemotePort(), seeder.Port());
    driver.diskFull = false;
    // The silent peer's handshake time runs out on this pass, after the seeder's step.
    clock.AdvanceMilliseconds(31000);
    driver.Manager().StepConnections();
    EXPECT_EQ(driver.Manager().ConnectionCount(), 1u);
    EXPECT_EQ(first->QueuedRequests(), 3u);
    driver.Manager().StepConnections();
    EXPECT_EQ(first->QueuedRequests(), 2u);
}

} // namespace
} // namespace Velmoran::Testing
