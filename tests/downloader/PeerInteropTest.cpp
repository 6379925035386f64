// The peer engine against outside clients on loopback: it downloads straight from an aria2c
// seeder and from a libtorrent seeder, from one of our own sessions and an aria2c seeder at
// once, and serves a libtorrent leecher, which sees our peer id; the copies must have the
// source's digest by sha1sum. The upload cap holds a libtorrent leecher to its rate.
#include "downloader/Connection.h"
#include "downloader/DownloaderLog.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/PeerPrograms.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

constexpr size_t k_fixtureBytes = 20 * 1024 * 1024;

class PeerInteropTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::NetInit(), 1);
        D::SetDownloaderLogEnabled(false);
    }
    void TearDown() override { D::NetShutdown(); }
};

TEST_F(PeerInteropTest, DownloadsStraightFromAnAria2cSeeder)
{
    TempDir dir;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), k_fixtureBytes, 54);
    const uint16_t port = FreeLoopbackPort();
    BackgroundProgram seeder(Aria2Seeder(fixture, port));
    ASSERT_TRUE(WaitForListener(port, 60));
    PeerDriver driver(fixture, dir / "download", {});
    driver.Manager().Connect("127.0.0.1", port, "");
    ASSERT_TRUE(driver.RunUntil([&] { return driver.Done(); }, 120));
    EXPECT_EQ(Sha1sum(driver.DataPath()), Sha1sum(fixture.SourcePath()));
}

TEST_F(PeerInteropTest, DownloadsFromOurOwnSeederAndAnAria2cSeederAtOnce)
{
    TempDir dir;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), 5 * 1024 * 1024, 57);
    const uint16_t port = FreeLoopbackPort();
    PeerDriver seeder(fixture, dir / "seed", {.seed = true, .listenPort = port, .peerId = MakeTestPeerId(1)});
    PeerDriver leecher(fixture, dir / "leech", {.peerId = MakeTestPeerId(2)});
    const uint16_t aria2Port = FreeLoopbackPort();
    BackgroundProgram aria2(Aria2Seeder(fixture, aria2Port));
    ASSERT_TRUE(WaitForListener(aria2Port, 60));
    leecher.Manager().Connect("127.0.0.1", port, "");
    leecher.Manager().Connect("127.0.0.1", aria2Port, "");
    ASSERT_TRUE(PeerDriver::RunBoth(leecher, seeder, [&] { return leecher.Done(); }, 120));
    EXPECT_EQ(Sha1sum(leecher.DataPath()), Sha1sum(fixture.SourcePath()));
    EXPECT_TRUE(seeder.Logged("sent piece "));
}

TEST_F(PeerInteropTest, DownloadsFromALibtorrentSeeder)
{
    TempDir dir;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), k_fixtureBytes, 55);
    LibtorrentPeer seeder("seed", fixture, fixture.sourceFolder);
    ASSERT_NE(seeder.Port(), 0);
    PeerDriver driver(fixture, dir / "download", {});
    driver.Manager().Connect("127.0.0.1", seeder.Port(), "");
    ASSERT_TRUE(driver.RunUntil([&] { return driver.Done(); }, 120));
    EXPECT_EQ(Sha1sum(driver.DataPath()), Sha1sum(fixture.SourcePath()));
}

TEST_F(PeerInteropTest, ServesALibtorrentLeecherThatSeesOurPeerId)
{
    TempDir dir;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), k_fixtureBytes, 56);
    const uint16_t port = FreeLoopbackPort();
    PeerDriver seeder(fixture, dir / "seed", {.seed = true, .listenPort = port});
    LibtorrentPeer leecher("leech", fixture, dir / "leech", port);
    ASSERT_TRUE(seeder.RunUntil([&] { return leecher.Saw({"done"}); }, 120));
    EXPECT_EQ(Sha1sum(dir / "leech/payload.bin"), Sha1sum(fixture.SourcePath()));
    // "VMR", 0, 2 as libtorrent's peer_info has it.
    EXPECT_TRUE(leecher.Saw({"peer 564d520002"}));
}

// Seconds and payload bytes of a "bytes S T" line; false for another line.
bool ReadBytesLine(const std::string& line, double& seconds, long long& bytes)
{
    return std::sscanf(line.c_str(), "bytes %lf %lld", &seconds, &bytes) == 2;
}

TEST_F(PeerInteropTest, TheUploadCapHoldsALibtorrentLeecherToItsRate)
{
    TempDir dir;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), k_fixtureBytes, 58);
    const uint16_t port = FreeLoopbackPort();
    D::SessionParameters parameters{};
    parameters.uploadRateLimit = 100; // KiB/s
    PeerDriver seeder(fixture, dir / "seed", {.parameters = parameters, .seed = true, .listenPort = port});
    LibtorrentPeer leecher("leech", fixture, dir / "leech", port);
    // From the first payload byte on, over 20 s; an upper bound only.
    double start = -1;
    long long startBytes = 0;
    double seconds = 0;
    long long bytes = 0;
    ASSERT_TRUE(seeder.RunUntil(
        [&] {
            for (const std::string& line : leecher.Lines())
            {
                if (!ReadBytesLine(line, seconds, bytes) || bytes == 0)
                    continue;
                if (start < 0)
                {
                    start = seconds;
                    startBytes = bytes;
                }
                if (seconds - start >= 20)
                    return true;
            }
            return false;
        },
        90));
    const double rate = static_cast<double>(bytes - startBytes) / (seconds - start);
    EXPECT_LE(rate, 1.10 * 102400) << rate;
    EXPECT_GT(bytes, startBytes);
}

} // namespace
} // namespace Velmoran::Testing
