// The peer-to-peer session run by the real download manager: it fills an empty folder from an
// aria2c seeder on loopback, the copy checked by sha1sum against the source; on a disk that fills
// up it pauses downloading with message 17 and finishes once space is freed.
#include "downloader/BTSession.h"

#include "downloader/Connection.h"
#include "downloader/DownloadManager.h"
#include "downloader/DownloaderLog.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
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

// What the session reported; outlives the session the manager destroys.
struct SessionRecord
{
    std::atomic<int> completions{0};
    std::atomic<int> threadEnds{0};
    std::atomic<int32_t> result{0};
    std::atomic<int32_t> state{0};
    std::atomic<int32_t> error{0};
    std::mutex mutex;
    std::vector<std::string> messages;
    // Status periods that showed each message code first or second.
    std::map<uint32_t, int> shownCodes;
};

class PeerSessionUnderTest : public D::CDownloadSession
{
public:
    PeerSessionUnderTest(D::CDownloadManager& owner, SessionRecord& record, std::vector<D::PeerAddress> peers)
        : CDownloadSession(owner), m_record(record), m_peers(std::move(peers))
    {
    }

    std::unique_ptr<D::DownloadSessionObject> CreateObject() override
    {
        auto object = std::make_unique<D::BTSession>(this);
        object->AddPendingPeers(m_peers);
        return object;
    }
    void UpdateStatus(const D::StorageStatus& status) override
    {
        m_record.state = status.state;
        // The session always reports its whole record.
        const auto& full = static_cast<const D::DownloadStatus&>(status);
        std::lock_guard lock(m_record.mutex);
        for (uint32_t code : {full.firstMessage, full.secondMessage})
        {
            if (code != 0)
                ++m_record.shownCodes[code];
        }
    }
    void ShowMessage(const std::string& text) override
    {
        std::lock_guard lock(m_record.mutex);
        m_record.messages.push_back(text);
    }
    void OnComplete() override
    {
        ++m_record.completions;
        CDownloadSession::OnComplete();
    }
    void OnThreadEnd(int32_t result) override
    {
        m_record.result = result;
        m_record.error = ErrorCode();
        ++m_record.threadEnds;
    }

private:
    SessionRecord& m_record;
    std::vector<D::PeerAddress> m_peers;
};

class ManagerUnderTest : public D::CVLDownloadManager
{
public:
    ManagerUnderTest() : CVLDownloadManager(false) { m_bAutoStop = false; }
    ~ManagerUnderTest() override
    {
        Stop();
        PollUntil([this] { return IsStopped() || m_sessions.empty(); });
    }
    void DestroySession(D::CDownloadSession* session) override { delete session; }
};

class BTSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::NetInit(), 1);
        D::SetDownloaderLogEnabled(false);
    }
    void TearDown() override { D::NetShutdown(); }

    // A session that talks to no tracker: its peers come from the test.
    static D::SessionParameters QuietParameters(const std::string& savePath)
    {
        D::SessionParameters parameters;
        parameters.listenPort = FreeLoopbackPort();
        parameters.portRangeFirst = 0;
        parameters.portRangeLast = -1;
        parameters.savePath = savePath;
        parameters.choosePath = 0;
        parameters.disableTracker = 1;
        parameters.disableLocalDiscovery = 1;
        parameters.resolveLocalAddress = 0;
        parameters.adaptiveThreshold = 0;
        parameters.upnpEnabled = 0;
        return parameters;
    }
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
