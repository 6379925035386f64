// The download side's pipelining on a leeching session with raw seeders on loopback
// (support/hostile_peer.py): the backlog queued on an unchoke and sent one request a step, the
// session-wide bound on outstanding requests, and the cancel an endgame duplicate gets when
// another peer delivers its block first.
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "tests/downloader/support/FakeDownloaderClock.h"
#include "tests/downloader/support/PeerPrograms.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

size_t CountLines(HostilePeer& peer, const std::string& prefix)
{
    const std::vector<std::string> lines = peer.Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

std::string Dump(HostilePeer& peer)
{
    std::string text = "peer on " + std::to_string(peer.Port()) + ":\n";
    for (const std::string& line : peer.Lines())
        text += line + "\n";
    return text;
}

class PeerDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::NetInit(), 1);
        D::SetDownloaderLogEnabled(false);
    }
    void TearDown() override { D::NetShutdown(); }

    TempDir m_dir;
};

TEST_F(PeerDownloadTest, AnUnchokeQueuesTheBacklogThatLeavesOneRequestPerStep)
{
    const PeerFixture fixture = MakePeerFixture(m_dir / "fixture", 1024 * 1024, 121);
    HostilePeer peer("holds-requests", fixture);
    PeerDriver driver(fixture, m_dir / "leech", {});
    driver.Manager().Connect("127.0.0.1", peer.Port(), "");
    const auto& downloads = driver.Coordinator().Downloads();
    ASSERT_TRUE(driver.RunUntil(
        [&] { return downloads.size() == 1 && !downloads[0]->IsChoked() && downloads[0]->Outstanding() == 5; }, 30));
    D::PeerConnection& connection = downloads[0]->Connection();
    // The step that took the unchoke may already have sent the first one.
    size_t queued = connection.QueuedRequests();
    ASSERT_GE(queued, 4u);
    while (queued > 0)
    {
        driver.Step();
        EXPECT_EQ(connection.QueuedRequests(), --queued);
    }
    EXPECT_TRUE(driver.RunUntil([&] { return CountLines(peer, "request ") == 5; }, 10));
    driver.RunUntil([] { return false; }, 1);
    EXPECT_EQ(CountLines(peer, "request "), 5u);
    EXPECT_EQ(downloads[0]->Outstanding(), 5u);
}

TEST_F(PeerDownloadTest, OutstandingRequestsStayWithinTheSessionBound)
{
    const PeerFixture fixture = MakePeerFixture(m_dir / "fixture", 1024 * 1024, 122);
    HostilePeer first("holds-requests", fixture);
    HostilePeer second("holds-requests", fixture);
    D::SessionParameters parameters{};
    parameters.maxRequests = 8;
    PeerDriver driver(fixture, m_dir / "leech", {.parameters = parameters});
    driver.Manager().Connect("127.0.0.1", first.Port(), "");
    driver.Manager().Connect("127.0.0.1", second.Port(), "");
    const auto& downloads = driver.Coordinator().Downloads();
    ASSERT_TRUE(driver.RunUntil(
        [&] {
            return downloads.size() == 2 && !downloads[0]->IsChoked() && !downloads[1]->IsChoked() &&
                   driver.Coordinator().TotalOutstanding() == 8;
        },
        30))
        << downloads.size() << " " << driver.Coordinator().TotalOutstanding() << " " << Dump(first) << Dump(second);
    driver.RunUntil([] { return false; }, 2);
    EXPECT_EQ(driver.Coordinator().TotalOutstanding(), 8u);
    for (const auto& download : downloads)
        EXPECT_LE(download->Outstanding(), 5u);
    EXPECT_EQ(CountLines(first, "request ") + CountLines(second, "request "), 8u);
}

TEST_F(PeerDownloadTest, InEndgameTheOtherPeerGetsACancelWhenOneDelivers)
{
    // One piece of two blocks: both are requested at once, so the endgame starts at once and
    // each block is outstanding with both peers.
    const PeerFixture fixture = MakePeerFixture(m_dir / "fixture", 32 * 1024, 123, 15);
    HostilePeer late("serves-late", fixture);
    HostilePeer holder("holds-requests", fixture);
    PeerDriver driver(fixture, m_dir / "leech", {});
    driver.Manager().Connect("127.0.0.1", late.Port(), "");
    driver.Manager().Connect("127.0.0.1", holder.Port(), "");
    ASSERT_TRUE(driver.RunUntil([&] { return late.Saw({"served"}) && CountLines(holder, "cancel ") == 1; }, 30))
        << Dump(late) << Dump(holder);
    std::string served;
    for (const std::string& line : late.Lines())
    {
        if (line.rfind("request ", 0) == 0)
            served = line.substr(8);
    }
    EXPECT_TRUE(holder.Saw({"request " + served, "cancel " + served}));
}

// A piece whose data failed its check goes last among the pieces as many peers have: with one
// peer sending wrong data, the failed pieces are the tail of that peer's level, in the order
// they failed, while it is still connected.
TEST_F(PeerDownloadTest, APieceThatFailedItsCheckGoesLastInItsLevel)
{
    const PeerFixture fixture = MakePeerFixture(m_dir / "fixture", 1024 * 1024, 125, 15);
    HostilePeer liar("wrong-data", fixture);
    PeerDriver driver(fixture, m_dir / "leech", {});
    driver.Manager().Connect("127.0.0.1", liar.Port(), "");
    const uint32_t pieces = fixture.info.pieceCount;
    std::vector<int32_t> failed;
    ASSERT_TRUE(driver.RunUntil(
        [&] {
            failed.clear();
            for (uint32_t piece = 0; piece < pieces; ++piece)
                if (driver.Storage().HasFailed(piece))
                    failed.push_back(static_cast<int32_t>(piece));
            return !failed.empty();
        },
        30))
        << Dump(liar);
    ASSERT_EQ(driver.Manager().ConnectionCount(), 1u);
    const std::vector<int32_t>& level = driver.Selector().PiecesAtLevel(1);
    ASSERT_EQ(level.size(), pieces);
    std::vector<int32_t> tail(level.end() - static_cast<std::ptrdiff_t>(failed.size()), level.end());
    std::sort(tail.begin(), tail.end());
    EXPECT_EQ(tail, failed);
}

// A peer that served a block and then nothing for longer than the snub time is snubbed, and
// not a moment before; the clock moves only when the test moves it.
TEST_F(PeerDownloadTest, APeerThatStopsServingIsSnubbedAfterTheSnubTime)
{
    FakeDownloaderClock clock;
    const PeerFixture fixture = MakePeerFixture(m_dir / "fixture", 1024 * 1024, 124);
    HostilePeer late("serves-late", fixture);
    D::SessionParameters parameters{};
    parameters.snubTime = 30;
    PeerDriver driver(fixture, m_dir / "leech", {.parameters = parameters});
    driver.Manager().Connect("127.0.0.1", late.Port(), "");
    const auto& downloads = driver.Coordinator().Downloads();
    ASSERT_TRUE(driver.RunUntil([&] { return downloads.size() == 1 && downloads[0]->Connection().Downloaded() > 0; }, 30))
        << Dump(late);
    EXPECT_FALSE(downloads[0]->IsSnubbed());
    clock.AdvanceMilliseconds(30000);
    EXPECT_FALSE(downloads[0]->IsSnubbed());
    clock.AdvanceMilliseconds(1000);
    EXPECT_TRUE(downloads[0]->IsSnubbed());
}

} // namespace
} // namespace Velmoran::Testing
