// The peer engine against outside clients on loopback: it downloads straight from an aria2c
// seeder, and from one of our own sessions and an aria2c seeder at once; the copies must have
// the source's digest by sha1sum.
#include "downloader/Connection.h"
#include "downloader/DownloaderLog.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
} // namespace Velmoran::Testing
