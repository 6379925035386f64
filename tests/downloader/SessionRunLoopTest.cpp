// The session's run loop on the injected clock: whole sessions under the real download manager,
// each status period brought about by moving the clock, so minutes of a run pass in a moment.
// One table: the no-peers and stall messages, the limits of the background profile's slow start
// and a fixed upload limit, an inactive session's stopped port and pause message, the free-space
// rule, and the learned direct-download threshold kept in the store at shutdown.
#include "downloader/BTSessionInternal.h"

#include "downloader/ConnectionInternal.h"
#include "downloader/DownloadManagerInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "downloader/RateWindowInternal.h"
#include "downloader/RegistryHooks.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/downloader/support/FakeDownloaderClock.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/SessionUnderTest.h"
#include "tests/downloader/support/SlowSeed.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

std::mutex s_storeMutex;
std::map<std::string, uint32_t> s_store;

std::string StoreKey(const char* key, const char* name, uint32_t rootFlags)
{
    return std::string(key) + "/" + name + "/" + std::to_string(rootFlags);
}

bool LoadFromStore(const char* key, const char* name, uint32_t rootFlags, uint32_t* value)
{
    std::lock_guard lock(s_storeMutex);
    const auto found = s_store.find(StoreKey(key, name, rootFlags));
    if (found == s_store.end())
        return false;
    *value = found->second;
    return true;
}

void SaveToStore(const char* key, const char* name, uint32_t rootFlags, uint32_t value)
{
    std::lock_guard lock(s_storeMutex);
    s_store[StoreKey(key, name, rootFlags)] = value;
}

uint64_t FreeBytes(const std::string& path)
{
    struct statvfs info{};
    return statvfs(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.f_bavail) * info.f_frsize : 0;
}

// A download session that keeps a copy of every status and the object it runs.
class RecordingSession : public D::CDownloadSession
{
public:
    RecordingSession(D::CDownloadManager& owner, D::SettingsProfile profile) : CDownloadSession(owner), m_profile(profile) {}

    std::unique_ptr<D::DownloadSessionObject> CreateObject() override
    {
        auto object = std::make_unique<D::BTSession>(this);
        m_pObject = object.get();
        return object;
    }
    D::SettingsProfile GetProfile() override { return m_profile; }
    void UpdateStatus(const D::StorageStatus& status) override
    {
        std::lock_guard lock(m_mutex);
        m_status = static_cast<const D::DownloadStatus&>(status);
        ++m_nStatuses;
    }
    void OnThreadEnd(int32_t result) override { m_nResult = result; }

    D::DownloadStatus LastStatus()
    {
        std::lock_guard lock(m_mutex);
        return m_status;
    }
    int Statuses()
    {
        std::lock_guard lock(m_mutex);
        return m_nStatuses;
    }
    bool Shows(uint32_t code)
    {
        std::lock_guard lock(m_mutex);
        return m_status.firstMessage == code || m_status.secondMessage == code;
    }
    // The object lives while the run lasts; its rate-limit state and peer queue take no step lock.
    D::BTSession* Object() { return m_pObject.load(); }

private:
    D::SettingsProfile m_profile;
    std::mutex m_mutex;
    D::DownloadStatus m_status;
    int m_nStatuses = 0;
    std::atomic<D::BTSession*> m_pObject{nullptr};
    std::atomic<int32_t> m_nResult{0};
};

// What a row's script works with.
struct RowRun
{
    FakeDownloaderClock& clock;
    RecordingSession& session;
    ManagerUnderTest& manager;
    const PeerFixture& fixture;
    uint16_t listenPort;
    std::unique_ptr<BackgroundProgram> seeder{};

    // Moves the clock and waits for the status period it brings about.
    bool Period(uint64_t milliseconds)
    {
        const int before = session.Statuses();
        clock.AdvanceMilliseconds(milliseconds);
        return PollUntil([&] { return session.Statuses() > before; }, 10);
    }
    // The period half a second into the given second of the run, as the status's start counts
    // seconds: the start-up may have left the clock anywhere within a second.
    bool PeriodAt(uint32_t second)
    {
        const uint64_t target = (uint64_t{session.LastStatus().startTime} + second) * 1000 + 500;
        const uint64_t now = clock.Now() / 1000000;
        return target > now && Period(target - now);
    }
    // Status periods a second apart, with real time between them for the peers, until the
    // condition holds.
    bool PeriodsUntil(const std::function<bool()>& condition, int periods = 60)
    {
        for (int i = 0; i < periods; ++i)
        {
            if (!Period(1001))
                return false;
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    // An aria2c seeder of the download, handed to the session as a peer.
    bool AddSeeder()
    {
        const uint16_t port = FreeLoopbackPort();
        seeder = std::make_unique<BackgroundProgram>(Aria2Seeder(fixture, port));
        if (!WaitForListener(port, 60))
            return false;
        session.Object()->AddPendingPeers({{"127.0.0.1", port, ""}});
        return true;
    }
};

struct Row
{
    const char* name;
    D::SettingsProfile profile;
    size_t bytes;
    // Above 0: the download goes to a tmpfs left with this many free bytes.
    uint64_t freeBytes;
    std::function<void(D::SessionParameters&)> adjust;
    std::function<void(RowRun&)> script;
};

class SessionRunLoopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::NetInit(), 1);
        D::SetDownloaderLogEnabled(false);
    }
    void TearDown() override
    {
        D::InstallRegistryHooks(nullptr);
        D::NetShutdown();
    }
};

TEST_F(SessionRunLoopTest, StatusPeriodsOnTheInjectedClock)
{
    static constexpr D::RegistryHooks k_store = {.loadValue = LoadFromStore, .saveValue = SaveToStore};
    const auto none = [](D::SessionParameters&) {};
    const std::vector<Row> table = {
        {"no connection for 300 s adds message 1 once", D::SettingsProfile::k_downloader, 1 << 20, 0, none,
         [](RowRun& run) {
             ASSERT_TRUE(run.PeriodAt(299));
             EXPECT_FALSE(run.session.Shows(D::k_messageNoPeers));
             // A step that reads the clock on both sides of the move to 300 s may add the
             // message before the 300 s status; the 301 s one has it in any case.
             ASSERT_TRUE(run.Period(1001));
             for (int i = 0; i < 3; ++i)
             {
                 ASSERT_TRUE(run.Period(1001));
                 const D::DownloadStatus status = run.session.LastStatus();
                 EXPECT_EQ(status.firstMessage, D::k_messageNoPeers);
                 EXPECT_EQ(status.secondMessage, 0u);
             }
         }},
        {"360 s without progress shows message 15 until data comes", D::SettingsProfile::k_downloader, 4 << 20, 0,
         none,
         [](RowRun& run) {
             ASSERT_TRUE(run.PeriodAt(359));
             EXPECT_FALSE(run.session.Shows(D::k_messageStalled)) << "359 s is not yet a stall";
             ASSERT_TRUE(run.Period(1001));
             ASSERT_TRUE(run.Period(1001));
             EXPECT_TRUE(run.session.Shows(D::k_messageStalled));
             ASSERT_TRUE(run.AddSeeder());
             EXPECT_TRUE(run.PeriodsUntil([&] {
                 return run.session.LastStatus().downloadTotal > 0 && !run.session.Shows(D::k_messageStalled);
             }));
         }},
        {"the background profile's slow start limits downloading to 3000 and uploading to 0",
         D::SettingsProfile::k_background, 8 << 20, 0, none,
         [](RowRun& run) {
             // The first period sets the profile's cap, so the frozen clock holds the peer's data
             // to a trickle.
             ASSERT_TRUE(run.Period(1001));
             const D::DownloadStatus judging = run.session.LastStatus();
             EXPECT_EQ(judging.downloadLimit, 10000u);
             EXPECT_GE(judging.uploadLimit, 7500u);
             EXPECT_LE(judging.uploadLimit, 15000u);
             ASSERT_TRUE(run.AddSeeder());
             ASSERT_TRUE(run.PeriodsUntil([&] { return run.session.LastStatus().downloadTotal > 0; }));
             EXPECT_EQ(run.session.Object()->RateLimitState(), D::k_rateLimitJudging);
             // With the seeder gone nothing more comes; 300 s on, the last minute's rates are 0
             // and the judging ends in the slow start.
             run.seeder.reset();
             ASSERT_TRUE(run.Period(301000));
             const D::DownloadStatus status = run.session.LastStatus();
             EXPECT_EQ(status.downloadLimit, 3000u);
             EXPECT_EQ(status.uploadLimit, 0u);
             EXPECT_EQ(run.session.Object()->RateLimitState(), D::k_rateLimitSlowStart);
         }},
        {"a fixed upload limit leaves the limits alone and ends the judging", D::SettingsProfile::k_background,
         1 << 20, 0, [](D::SessionParameters& parameters) { parameters.uploadRateLimit = 5; },
         [](RowRun& run) {
             for (uint64_t step : {1001u, 301000u})
             {
                 ASSERT_TRUE(run.Period(step));
                 const D::DownloadStatus status = run.session.LastStatus();
                 EXPECT_EQ(status.downloadLimit, 0u);
                 EXPECT_EQ(status.uploadLimit, 0u);
                 EXPECT_EQ(run.session.Object()->RateLimitState(), D::k_rateLimitNormal);
             }
         }},
        {"an inactive session closes its port and shows message 6 until it is active again",
         D::SettingsProfile::k_downloader, 1 << 20, 0,
         [](D::SessionParameters& parameters) { parameters.pauseMessageStyle = 0; },
         [](RowRun& run) {
             ASSERT_TRUE(run.Period(1001));
             EXPECT_TRUE(Accepts(run.listenPort));
             run.session.ActiveWord() = 0;
             EXPECT_TRUE(PollUntil([&] { return !Accepts(run.listenPort); }, 10));
             ASSERT_TRUE(run.Period(1001));
             EXPECT_TRUE(run.session.Shows(D::k_messagePaused));
             run.session.ActiveWord() = 1;
             EXPECT_TRUE(PollUntil([&] { return Accepts(run.listenPort); }, 10));
             ASSERT_TRUE(run.Period(1001));
             EXPECT_FALSE(run.session.Shows(D::k_messagePaused));
         }},
        {"602112 free bytes are enough though 1000000 are left", D::SettingsProfile::k_downloader, 1000000, 602112,
         none,
         [](RowRun& run) {
             ASSERT_TRUE(run.Period(1001));
             ASSERT_TRUE(run.Period(1001));
             EXPECT_TRUE(run.session.Shows(D::k_messageLowDiskSpace)) << "set when the run began";
             EXPECT_FALSE(run.session.Shows(D::k_messageDiskFullPaused));
         }},
        {"499712 free bytes with 1000000 left pause downloading", D::SettingsProfile::k_downloader, 1000000, 499712,
         none,
         [](RowRun& run) {
             ASSERT_TRUE(run.Period(1001));
             ASSERT_TRUE(run.Period(1001));
             EXPECT_TRUE(run.session.Shows(D::k_messageDiskFullPaused));
             EXPECT_FALSE(run.session.Shows(D::k_messageLowDiskSpace));
         }},
        {"a threshold learned from the peak rate is kept in the store at shutdown", D::SettingsProfile::k_downloader,
         1 << 20, 0, [](D::SessionParameters& parameters) { parameters.adaptiveThreshold = 1; },
         [](RowRun& run) {
             ASSERT_TRUE(run.Period(1001));
             ASSERT_TRUE(run.Period(1001));
             EXPECT_EQ(run.session.Object()->Threshold(), 20000);
             run.manager.Stop();
             ASSERT_TRUE(PollUntil([&] { return run.manager.IsStopped(); }, 30));
             uint32_t stored = 0;
             EXPECT_TRUE(LoadFromStore("Velmoran Downloader", "Threshold", 1, &stored));
             EXPECT_EQ(stored, 20000u);
         }},
    };

    D::InstallRegistryHooks(&k_store);
    // The estimator is the process's: its peak is what the adapting row learns.
    D::BandwidthUpdate(20000, 0);
    for (const Row& row : table)
    {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const PeerFixture fixture = MakePeerFixture(dir.Path(), row.bytes, 70, 18);
        std::string folder = dir / "download";
        std::unique_ptr<ScopedMount> mount;
        if (row.freeBytes > 0)
        {
            MakeFolders(dir / "disk");
            mount = std::make_unique<ScopedMount>("tmpfs", dir / "disk", "size=2m");
            ASSERT_TRUE(mount->IsMounted());
            WriteTextFile(dir / "disk/filler", std::string(FreeBytes(dir / "disk") - row.freeBytes, 'f'));
            ASSERT_EQ(FreeBytes(dir / "disk"), row.freeBytes);
            folder = dir / "disk/download";
        }
        {
            FakeDownloaderClock clock;
            ManagerUnderTest manager;
            auto* session = new RecordingSession(manager, row.profile);
            ASSERT_TRUE(session->LoadMetaInfo(fixture.metaInfoPath));
            session->m_parameters = QuietParameters(folder);
            row.adjust(session->m_parameters);
            const uint16_t listenPort = static_cast<uint16_t>(session->m_parameters.listenPort);
            manager.AddSession(session);
            ASSERT_EQ(manager.Start(), 1u);
            // The clock creeps on until the run loop's first status period shows the run; the rows
            // count their periods from there.
            ASSERT_TRUE(PollUntil(
                [&] {
                    clock.AdvanceMilliseconds(1);
                    return session->Object() != nullptr && session->LastStatus().state == 3;
                },
                30));
            RowRun run{clock, *session, manager, fixture, listenPort};
            row.script(run);
            manager.Stop();
            ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 30));
        }
    }
}

// The connection figures of the status, and the announce's statistics made from them, for one
// connection we opened to a seeder on 127.0.0.1 (not a private-network address), on the real
// clock; the announce is read as the tracker received it.
TEST_F(SessionRunLoopTest, ConnectionFiguresReachTheStatusAndTheAnnounce)
{
    TempDir dir;
    SlowSeed seed(dir, 24 << 20);
    D::DownloadStatus status;
    {
        ManagerUnderTest manager;
        auto* session = new RecordingSession(manager, D::SettingsProfile::k_downloader);
        ASSERT_TRUE(session->LoadMetaInfo(seed.metaInfo));
        session->m_parameters = QuietParameters(dir / "download");
        session->m_parameters.disableTracker = 0;
        manager.AddSession(session);
        ASSERT_EQ(manager.Start(), 1u);
        ASSERT_TRUE(PollUntil(
            [&] {
                const D::DownloadStatus last = session->LastStatus();
                return last.connections.current.handshakenOpened == 1 && last.downloadTotal > 0;
            },
            60))
            << "the seeder was never reached";
        status = session->LastStatus();
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 30));
    }
    const D::ConnectionStatistics& figures = status.connections;
    EXPECT_EQ(figures.peersHandshaken, 1u);
    EXPECT_EQ(figures.current.openedOther, 1u);
    EXPECT_EQ(figures.current.acceptedOther + figures.current.acceptedPrivate + figures.current.openedPrivate, 0u);
    EXPECT_EQ(figures.current.waitingOpened + figures.current.waitingAccepted, 0u);
    EXPECT_EQ(figures.largest.openedOther, 1u);
    EXPECT_GE(figures.layer.connectsStarted, 1u);
    EXPECT_GE(figures.layer.listenersOpened, 1u);
    EXPECT_GE(figures.layer.active, 1u);
    EXPECT_NE(figures.layerReport.find("127.0.0.1"), std::string::npos) << figures.layerReport;

    std::string stopped;
    for (const std::string& line : seed.tracker->RequestLines())
    {
        if (line.find("event=stopped") != std::string::npos)
            stopped = line;
    }
    ASSERT_FALSE(stopped.empty()) << "no stopped announce";
    const size_t at = stopped.find("&stats=");
    ASSERT_NE(at, std::string::npos) << stopped;
    const std::string values = stopped.substr(at + 7, stopped.find_first_of("& ", at + 7) - at - 7);
    // Peers past the handshake, the record's spare word, the largest accepted and opened counts of
    // other and of private addresses, failed tracker requests, failed connects and accepts, and
    // six words nothing sets.
    std::ostringstream expected;
    expected << "3,1,0,0,1,0,0,0," << figures.layer.connectFailures << ',' << figures.layer.acceptFailures
             << ",0,0,0,0,0,0";
    EXPECT_EQ(values, expected.str()) << stopped;
}

} // namespace
} // namespace Velmoran::Testing
