// Hostile peers beside an honest one: each row runs a raw peer (support/hostile_peer.py) that
// breaks the wire protocol one way while an aria2c seeder serves the same 5 MB download. Every
// row must end with the download complete and equal to the source by sha1sum, the hostile
// connection closed or kept as the row says, the process's peak memory far below what a trusted
// length would have allocated, and nothing outside the download folder changed.
#include "core/Log.h"
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "tests/downloader/support/PeerPrograms.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

constexpr size_t k_fixtureBytes = 5 * 1024 * 1024;
// A length trusted from the wire would have allocated 2 GiB.
constexpr long k_peakKilobytes = 1024 * 1024;

enum class Ends
{
    k_closed, // our connection to the hostile peer was closed
    k_open,   // and kept, however long the row ran
    k_either, // closed or not once the download completed
};

struct Row
{
    const char* name; // the hostile peer's row
    std::vector<std::string> output; // what the peer prints, in order, by prefix
    Ends ends;
    std::vector<std::string> logLines{}; // in our connections' logs
    // Lines of the peer before the seeder is connected; none: both at once.
    std::vector<std::string> before{};
    int32_t rateLimitState = D::k_rateLimitNormal;
    int32_t backlog = 5;
    bool reconnect = false; // connect to the hostile peer again once it was closed
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class PeerHostileTest : public ::testing::TestWithParam<Row>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::NetInit(), 1);
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (m_dir.Path() + "/logs/").c_str());
        D::SetDownloaderLogEnabled(true);
        m_fixture = MakePeerFixture(m_dir / "fixture", k_fixtureBytes, 54);
    }
    void TearDown() override
    {
        D::SetDownloaderLogEnabled(false);
        D::NetShutdown();
    }

    std::string Logs()
    {
        std::string all;
        for (const auto& [path, text] : ReadTree(m_dir / "logs"))
            all += text;
        return all;
    }
    std::string ConnectionLog(uint16_t port)
    {
        return ReadConnectionLog(m_dir / "logs", port);
    }
    // Everything of the test's folder but the download and our logs.
    FileTree Outside()
    {
        FileTree tree = ReadTree(m_dir.Path());
        std::erase_if(tree, [](const auto& entry) {
            return entry.first.rfind("download", 0) == 0 || entry.first.rfind("logs", 0) == 0;
        });
        return tree;
    }

    TempDir m_dir;
    PeerFixture m_fixture;
};

TEST_P(PeerHostileTest, TheDownloadCompletesBesideAnHonestSeeder)
{
    const Row& row = GetParam();
    const uint16_t seederPort = FreeLoopbackPort();
    BackgroundProgram seeder(Aria2Seeder(m_fixture, seederPort));
    ASSERT_TRUE(WaitForListener(seederPort, 60));
    const uint16_t ourPort = FreeLoopbackPort();
    D::SessionParameters parameters{};
    parameters.requestBacklog = row.backlog;
    PeerDriver driver(m_fixture, m_dir / "download", {.parameters = parameters, .listenPort = ourPort});
    driver.rateLimitState = row.rateLimitState;
    const std::string ownId = driver.OwnPeerId();
    const std::string name = row.name;
    std::vector<std::string> options = {"--our-port", std::to_string(ourPort), "--connections", row.reconnect ? "2" : "1"};
    if (name == "own-peer-id")
        options.insert(options.end(), {"--peer-id", Hex(reinterpret_cast<const uint8_t*>(ownId.data()), ownId.size())});
    HostilePeer peer(name, m_fixture, options);
    ASSERT_NE(peer.Port(), 0);
    const FileTree outsideBefore = Outside();

    driver.Manager().Connect("127.0.0.1", peer.Port(), "");
    if (!row.before.empty())
    {
        ASSERT_TRUE(driver.RunUntil([&] { return peer.Saw(row.before); }, 60));
        for (uint32_t piece = 0; piece < m_fixture.info.pieceCount; ++piece)
            EXPECT_FALSE(driver.Storage().DoIHave(piece)) << piece;
    }
    if (row.reconnect)
    {
        ASSERT_TRUE(driver.RunUntil([&] { return driver.Manager().ConnectionCount() == 0; }, 10));
        driver.Manager().Connect("127.0.0.1", peer.Port(), "");
    }
    driver.Manager().Connect("127.0.0.1", seederPort, "");
    const bool finished = driver.RunUntil([&] { return driver.Done() && peer.Saw(row.output); }, 90);
    std::string lines;
    for (const std::string& line : peer.Lines())
        lines += line + "\n";
    ASSERT_TRUE(finished) << "peer:\n" << lines << "connection log:\n" << ConnectionLog(peer.Port())
                          << "left " << driver.Storage().GetAmountLeft();
    // Time for a close the last lines may have caused.
    driver.RunUntil([] { return false; }, 1);

    EXPECT_EQ(Sha1sum(driver.DataPath()), Sha1sum(m_fixture.SourcePath()));
    const std::string connectionLog = ConnectionLog(peer.Port());
    if (row.ends == Ends::k_closed)
    {
        EXPECT_NE(connectionLog.find("closing connection..."), std::string::npos) << connectionLog;
    }
    else if (row.ends == Ends::k_open)
    {
        EXPECT_EQ(connectionLog.find("closing connection..."), std::string::npos) << connectionLog;
    }
    const std::string logs = Logs();
    for (const std::string& line : row.logLines)
    {
        EXPECT_NE(logs.find(line), std::string::npos) << line;
    }
    if (name == "no-handshake")
    {
        const std::vector<std::string> output = peer.Lines();
        EXPECT_GE(std::atoi(output.back().c_str() + std::string("closed after ").size()), 29) << lines;
    }
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, k_peakKilobytes);
    EXPECT_EQ(Outside(), outsideBefore);
}

const Row k_rows[] = {
    {"have-6-bytes", {"closed"}, Ends::k_closed, {"Invalid size for a have msg:6"}},
    {"have-piece-count", {"closed"}, Ends::k_closed, {"peer sent a HAVE for a piece > numPieces!"}},
    {"bitfield-short", {"closed"}, Ends::k_closed, {"bitfield received was too small!"}},
    {"message-131073", {"closed"}, Ends::k_closed, {"peer trying to send too much data:131073"}},
    {"length-ffffffff", {"closed"}, Ends::k_closed, {"peer trying to send too much data:4294967295"}},
    {"id-9", {"closed"}, Ends::k_closed, {"got unknown message"}},
    {"wrong-info-hash", {"closed"}, Ends::k_closed, {"Invalid handshake"}},
    {"same-peer-id", {"closed", "open"}, Ends::k_open, {"already connected to this peer"}},
    {"own-peer-id", {"closed"}, Ends::k_closed, {"already connected to this peer"}},
    // Refused before anything is allocated: the length closes, the range is dropped and the
    // block after it is still served.
    {"request-0x80000000", {"have", "closed"}, Ends::k_closed},
    {"request-past-2^32", {"have", "piece", "open"}, Ends::k_open},
    // The peer never reads, so every request stays queued.
    {"requests-2000", {"have", "sent 2000"}, Ends::k_open},
    {"requests-2001", {"have", "sent 2001"}, Ends::k_closed},
    {"request-while-choked", {"open"}, Ends::k_open, {}, {}, D::k_rateLimitSlowStart},
    {"unrequested-block", {"open"}, Ends::k_open, {}, {"open"}},
    {"wrong-data", {"closed", "closed"}, Ends::k_closed, {"Peer sent too many bad pieces", "dirty peer! peer sent bad data before"}, {"closed"},
     D::k_rateLimitNormal, 5, true},
    {"half-block", {"sent half"}, Ends::k_either, {}, {"sent half"}},
    {"no-handshake", {"closed after"}, Ends::k_closed},
    {"choke-outstanding", {"request", "request", "request"}, Ends::k_either, {"recv choke"},
     {"request", "request", "request"}, D::k_rateLimitNormal, 3},
};

class PeerFloodTest : public PeerHostileTest
{
};

// A seeder alternating choke and unchoke as fast as we read for 20 s: every choke gives our
// requests back, and the unchoke after it must not leave the earlier unsent ones queued.
TEST_F(PeerFloodTest, AChokeUnchokeFloodKeepsMemoryBounded)
{
    D::SetDownloaderLogEnabled(false); // a line a message would fill the disk, not memory
    D::SessionParameters parameters{};
    PeerDriver driver(m_fixture, m_dir / "download", {.parameters = parameters});
    HostilePeer peer("choke-flood", m_fixture);
    ASSERT_NE(peer.Port(), 0);
    ResetPeakResident();
    [[maybe_unused]] const long before = PeakResidentKiB();
    driver.Manager().Connect("127.0.0.1", peer.Port(), "");
    ASSERT_TRUE(driver.RunUntil([&] { return peer.Saw({"flooded"}); }, 90));
    driver.RunUntil([] { return false; }, 1);
    [[maybe_unused]] const long peak = PeakResidentKiB();
#ifndef VELMORAN_SANITIZED // the sanitizer keeps freed blocks in quarantine
    EXPECT_LT(peak - before, 16 * 1024) << before << " KiB before, " << peak << " KiB at the peak";
#endif
}

INSTANTIATE_TEST_SUITE_P(Rows, PeerHostileTest, ::testing::ValuesIn(k_rows), [](const auto& info) {
    std::string name;
    for (const char c : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

} // namespace
} // namespace Velmoran::Testing
