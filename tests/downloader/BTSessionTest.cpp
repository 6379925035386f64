// The peer-to-peer session run by the real download manager: it fills an empty folder from an
// aria2c seeder on loopback, the copy checked by sha1sum against the source; on a disk that fills
// up it pauses downloading with message 17 and finishes once space is freed; under the background
// profile, whose storage pauses between writes, no event handler holds the network thread.
#include "downloader/BTSessionInternal.h"

#include "core/Log.h"
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloadManagerInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/SessionUnderTest.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

class BTSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::NetInit(), 1);
        D::SetDownloaderLogEnabled(false);
    }
    void TearDown() override { D::NetShutdown(); }
};

TEST_F(BTSessionTest, FillsAnEmptyFolderFromAnAria2cSeeder)
{
    TempDir dir;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), 8 * 1024 * 1024, 61, 20);
    const uint16_t port = FreeLoopbackPort();
    BackgroundProgram seeder(Aria2Seeder(fixture, port));
    ASSERT_TRUE(WaitForListener(port, 60));

    SessionRecord record;
    {
        ManagerUnderTest manager;
        auto* session = new PeerSessionUnderTest(manager, record, {{"127.0.0.1", port, ""}});
        ASSERT_TRUE(session->LoadMetaInfo(fixture.metaInfoPath));
        session->m_parameters = QuietParameters(dir / "download");
        manager.AddSession(session);
        ASSERT_EQ(manager.Start(), 1u);
        ASSERT_TRUE(PollUntil([&] { return record.completions.load() > 0; }, 120))
            << "state " << record.state.load() << " ended " << record.threadEnds.load() << " result "
            << record.result.load() << " error " << record.error.load();
        // Completion does not end the run: the session keeps seeding until it is stopped.
        EXPECT_EQ(record.threadEnds.load(), 0);
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 30));
    }
    EXPECT_EQ(record.result.load(), D::k_runComplete);
    EXPECT_EQ(Sha1sum(dir / "download/payload.bin"), Sha1sum(fixture.SourcePath()));
    std::lock_guard lock(record.mutex);
    EXPECT_NE(std::find(record.messages.begin(), record.messages.end(), "Downloader initializing..."),
              record.messages.end());
}

// A chunked download fills numbered chunk files of the chunk length (the piece length when the
// metainfo names none) in the save folder, the last one the remainder, together the source's
// bytes. The same run in test mode opens the test-mode log at its start and closes it at its end.
TEST_F(BTSessionTest, AChunkedDownloadFillsNumberedChunksAndTestModeWritesItsLog)
{
    TempDir dir;
    constexpr size_t k_bytes = 3 * 262144 + 1000;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), k_bytes, 64, 18);
    const uint16_t port = FreeLoopbackPort();
    BackgroundProgram seeder(Aria2Seeder(fixture, port));
    ASSERT_TRUE(WaitForListener(port, 60));
    for (int32_t log : {0, 1})
        Velmoran::Log::SetProperty(log, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());

    SessionRecord record;
    {
        ManagerUnderTest manager;
        auto* session = new PeerSessionUnderTest(manager, record, {{"127.0.0.1", port, ""}});
        ASSERT_TRUE(session->LoadMetaInfo(fixture.metaInfoPath));
        session->m_parameters = QuietParameters(dir / "download");
        session->m_parameters.chunkedStorage = 1;
        session->m_parameters.testMode = 1;
        manager.AddSession(session);
        ASSERT_EQ(manager.Start(), 1u);
        ASSERT_TRUE(PollUntil([&] { return record.completions.load() > 0; }, 120))
            << "state " << record.state.load() << " error " << record.error.load();
        Velmoran::Log::Flush();
        const std::string running = ReadTextFile(dir / "logs/downloader-testmode.log");
        EXPECT_NE(running.find(" Downloader Test Mode Log\n"), std::string::npos) << running;
        EXPECT_EQ(running.find(" Done\n"), std::string::npos) << running;
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 30));
    }
    Velmoran::Log::Flush();
    const std::string ended = ReadTextFile(dir / "logs/downloader-testmode.log");
    EXPECT_GT(ended.find(" Done\n"), ended.find(" Downloader Test Mode Log\n")) << ended;
    EXPECT_NE(ended.find(" Done\n"), std::string::npos) << ended;
    const std::string source = ReadTextFile(fixture.SourcePath());
    std::string joined;
    for (int chunk = 0; chunk < 4; ++chunk)
    {
        SCOPED_TRACE(chunk);
        const std::string bytes = ReadTextFile(dir / ("download/" + std::to_string(chunk)));
        EXPECT_EQ(bytes.size(), chunk < 3 ? 262144u : 1000u);
        joined += bytes;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "download/4"));
    EXPECT_TRUE(joined == source) << "the chunks differ from the source";
}

class BackgroundSessionUnderTest : public PeerSessionUnderTest
{
public:
    using PeerSessionUnderTest::PeerSessionUnderTest;
    D::SettingsProfile GetProfile() override { return D::SettingsProfile::k_background; }
};

// The profile's buffer sizes reach the sockets the session makes: the background profile's 3072
// and 3072, each socket's receive buffer taking the first (the kernel keeps twice the size).
TEST_F(BTSessionTest, TheProfilesBufferSizesReachTheSessionsSockets)
{
    TempDir dir;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), 1024 * 1024, 63, 18);
    SessionRecord record;
    {
        ManagerUnderTest manager;
        auto* session = new BackgroundSessionUnderTest(manager, record, {});
        ASSERT_TRUE(session->LoadMetaInfo(fixture.metaInfoPath));
        session->m_parameters = QuietParameters(dir / "download");
        const int32_t port = session->m_parameters.listenPort;
        manager.AddSession(session);
        ASSERT_EQ(manager.Start(), 1u);
        std::string sockets;
        ASSERT_TRUE(PollUntil([&] {
            sockets = RunProgram({"ss", "-ltmnH", "sport", "=", std::string(":").append(std::to_string(port))}).output;
            return !sockets.empty();
        }, 60)) << "state " << record.state.load();
        EXPECT_NE(sockets.find(",rb6144,"), std::string::npos) << sockets;
        EXPECT_NE(sockets.find(",tb6144,"), std::string::npos) << sockets;
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 30));
    }
    D::ConnSetBufferSizes(8192, 32768);
}

TEST_F(BTSessionTest, AFullDiskPausesDownloadingUntilSpaceIsFreed)
{
    TempDir dir;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), 8 * 1024 * 1024, 62, 18);
    const uint16_t port = FreeLoopbackPort();
    BackgroundProgram seeder(Aria2Seeder(fixture, port));
    ASSERT_TRUE(WaitForListener(port, 60));
    MakeFolders(dir / "disk");
    ScopedMount mount("tmpfs", dir / "disk", "size=12m");
    ASSERT_TRUE(mount.IsMounted());
    // Leaves about 6 MiB for the 8 MiB download.
    WriteTextFile(dir / "disk/filler", std::string(6 * 1024 * 1024, 'f'));

    SessionRecord record;
    {
        ManagerUnderTest manager;
        auto* session = new PeerSessionUnderTest(manager, record, {{"127.0.0.1", port, ""}});
        ASSERT_TRUE(session->LoadMetaInfo(fixture.metaInfoPath));
        session->m_parameters = QuietParameters(dir / "disk/download");
        manager.AddSession(session);
        ASSERT_EQ(manager.Start(), 1u);
        const auto shown = [&](uint32_t code) {
            std::lock_guard lock(record.mutex);
            return record.shownCodes.count(code) != 0;
        };
        ASSERT_TRUE(PollUntil([&] { return shown(D::k_messageDiskFullPaused); }, 120))
            << "state " << record.state.load() << " ended " << record.threadEnds.load() << " error "
            << record.error.load();
        // The full disk is a pause, not the end of the run.
        EXPECT_EQ(record.threadEnds.load(), 0);
        EXPECT_EQ(record.completions.load(), 0);
        std::filesystem::remove(dir / "disk/filler");
        ASSERT_TRUE(PollUntil([&] { return record.completions.load() > 0; }, 120))
            << "state " << record.state.load() << " ended " << record.threadEnds.load() << " error "
            << record.error.load();
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 30));
    }
    EXPECT_EQ(record.result.load(), D::k_runComplete);
    EXPECT_EQ(Sha1sum(dir / "disk/download/payload.bin"), Sha1sum(fixture.SourcePath()));
}

// The background profile's storage owes a pause for every block it writes; the session thread
// parses, hashes and writes those blocks under the connection manager's lock. A receive that
// waited for that lock held every other connection of the process for as long (hundreds of
// milliseconds), so the network thread's handlers must never wait for it.
TEST_F(BTSessionTest, UnderTheBackgroundProfileNoHandlerHoldsTheNetworkThread)
{
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "a sanitizer's own pauses are not what this bounds";
#endif
    TempDir dir;
    constexpr size_t k_size = 2 * 1024 * 1024;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), k_size, 63, 18);
    const uint16_t port = FreeLoopbackPort();
    BackgroundProgram seeder(Aria2Seeder(fixture, port));
    ASSERT_TRUE(WaitForListener(port, 60));

    SessionRecord record;
    uint32_t longest = 0;
    {
        ManagerUnderTest manager;
        auto* session = new BackgroundSessionUnderTest(manager, record, {{"127.0.0.1", port, ""}});
        ASSERT_TRUE(session->LoadMetaInfo(fixture.metaInfoPath));
        session->m_parameters = QuietParameters(dir / "download");
        // A fixed upload limit keeps the profile's download cap off; its storage still pauses.
        session->m_parameters.uploadRateLimit = 1000;
        manager.AddSession(session);
        D::ConnTakeLongestHandlerMicros();
        ASSERT_EQ(manager.Start(), 1u);
        // Two pieces in: 32 blocks written, each with its pause owed.
        ASSERT_TRUE(PollUntil([&] { return record.left.load() <= k_size - 512 * 1024; }, 180))
            << "state " << record.state.load() << " ended " << record.threadEnds.load() << " error "
            << record.error.load();
        longest = D::ConnTakeLongestHandlerMicros();
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 30));
    }
    EXPECT_LT(longest, 20000u) << "microseconds";
}

} // namespace
} // namespace Velmoran::Testing
