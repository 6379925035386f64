// The peer engine against outside clients on loopback: it downloads straight from an aria2c
// seeder, and from one of our own sessions and an aria2c seeder at once; the copies must have
// the source's digest by sha1sum.
#include "downloader/Connection.h"
#include "downloader/DownloaderLog.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

constexpr size_t k_fixtureBytes = 20 * 1024 * 1024;

bool WaitForListener(uint16_t port, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(probe);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string Sha1sum(const std::string& path)
{
    const ProgramResult result = RunProgram({"sha1sum", path}, {.seconds = 60});
    return result.output.substr(0, 40);
}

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

std::vector<std::string> Aria2Seeder(const PeerFixture& fixture, uint16_t port)
{
    return {"aria2c", "--quiet=true", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
            "--enable-peer-exchange=false", "--listen-port=" + std::to_string(port), "--seed-ratio=0.0",
            "--seed-time=600", "--check-integrity=true", "--bt-tracker-connect-timeout=1",
            "--dir=" + fixture.sourceFolder, fixture.metaInfoPath};
}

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
