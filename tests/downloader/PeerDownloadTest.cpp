// The download side's pipelining on a leeching session with raw seeders on loopback
// (support/hostile_peer.py): the backlog queued on an unchoke and sent one request a step, the
// session-wide bound on outstanding requests, and the cancel an endgame duplicate gets when
// another peer delivers its block first.
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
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

} // namespace
} // namespace Velmoran::Testing
