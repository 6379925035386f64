// The peer engine against outside clients on loopback: it downloads straight from an aria2c
// seeder and from a libtorrent seeder, from one of our own sessions and an aria2c seeder at
// once, and serves a libtorrent leecher, which sees our peer id; the copies must have the
// source's digest by sha1sum. The upload cap holds a libtorrent leecher to its rate. An aria2c
// seeder that reads our first bytes late (stopped while we greet it) finds only our handshake
// there, so it keeps the connection and serves the pieces we lack.
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/PeerPrograms.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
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

// aria2c reads the first bytes of a connection it accepts in one go and drops it when they hold
// more than a handshake. Stopping it while we connect makes that read late on purpose: whatever
// we send before its handshake reaches us (a bitfield of what we have at the start, haves of
// pieces our own seeder gives us meanwhile) would sit in front of it. The rest of the download
// can only come from aria2c.
TEST_F(PeerInteropTest, AnAria2cSeederThatReadsLateStillServesTheRest)
{
    constexpr size_t k_pieceBytes = 256 * 1024;
    struct Row
    {
        const char* name;
        size_t leecherPieces; // the leecher's folder starts with that many pieces of the source
        size_t seederPieces;  // our own seeder's, 0: none
    };
    const std::vector<Row> rows = {
        {"a bitfield at the start", 1, 0},
        {"haves while aria2c waits", 0, 2},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const PeerFixture fixture = MakePeerFixture(dir.Path(), 4 * k_pieceBytes, 58);
        const std::string source = ReadTextFile(fixture.SourcePath());
        auto startWith = [&](const std::string& folder, size_t pieces) {
            MakeFolders(folder);
            WriteTextFile(folder + "/payload.bin", source.substr(0, pieces * k_pieceBytes));
        };
        const uint16_t aria2Port = FreeLoopbackPort();
        BackgroundProgram aria2(Aria2Seeder(fixture, aria2Port));
        ASSERT_TRUE(WaitForListener(aria2Port, 60));
        ASSERT_EQ(::kill(aria2.Pid(), SIGSTOP), 0);
        // Continued on every way out, so that stopping it at the end can end it.
        struct Continue
        {
            pid_t pid;
            ~Continue() { ::kill(pid, SIGCONT); }
        } resume{aria2.Pid()};

        if (row.leecherPieces > 0)
            startWith(dir / "leech", row.leecherPieces);
        PeerDriver leecher(fixture, dir / "leech", {.peerId = MakeTestPeerId(2)});
        EXPECT_EQ(leecher.Storage().GetAmountLeft(), (4 - row.leecherPieces) * k_pieceBytes);
        std::unique_ptr<PeerDriver> seeder;
        if (row.seederPieces > 0)
        {
            startWith(dir / "seed", row.seederPieces);
            const uint16_t port = FreeLoopbackPort();
            seeder = std::make_unique<PeerDriver>(fixture, dir / "seed",
                                                  PeerDriverOptions{.listenPort = port, .peerId = MakeTestPeerId(1)});
            leecher.Manager().Connect("127.0.0.1", aria2Port, "");
            leecher.Manager().Connect("127.0.0.1", port, "");
        }
        else
        {
            leecher.Manager().Connect("127.0.0.1", aria2Port, "");
        }
        auto step = [&](const std::function<bool()>& done, int seconds) {
            return seeder ? PeerDriver::RunBoth(leecher, *seeder, done, seconds) : leecher.RunUntil(done, seconds);
        };
        // A second of greeting the stopped aria2c (and of taking our seeder's pieces).
        const auto greeted = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        ASSERT_TRUE(step(
            [&] {
                if (std::chrono::steady_clock::now() < greeted)
                    return false;
                for (size_t piece = 0; piece < row.seederPieces; ++piece)
                {
                    if (!leecher.Storage().DoIHave(static_cast<uint32_t>(piece)))
                        return false;
                }
                return true;
            },
            60));
        ASSERT_EQ(::kill(aria2.Pid(), SIGCONT), 0);
        ASSERT_TRUE(step([&] { return leecher.Done(); }, 60));
        EXPECT_EQ(Sha1sum(leecher.DataPath()), Sha1sum(fixture.SourcePath()));
    }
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
