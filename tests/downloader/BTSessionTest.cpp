// The peer-to-peer session run by the real download manager: it fills an empty folder from an
// aria2c seeder on loopback, the copy checked by sha1sum against the source; on a disk that fills
// up it pauses downloading with message 17 and finishes once space is freed.
#include "downloader/BTSessionInternal.h"

#include "downloader/ConnectionInternal.h"
#include "downloader/DownloadManagerInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/SessionUnderTest.h"
#include "tests/support/LoopbackPort.h"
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

} // namespace
} // namespace Velmoran::Testing
