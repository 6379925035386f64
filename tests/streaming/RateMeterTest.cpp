// The rate meter on a clock the test moves, and the statistics text over a store's servers.

#include "streaming/ManifestStoreInternal.h"
#include "streaming/RateMeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

using namespace Streaming;

std::atomic<uint32_t> s_now{0};
uint32_t FakeTick()
{
    return s_now.load();
}

struct Report
{
    int64_t requested, local, downloaded;
    uint32_t rate;
};
std::vector<Report> s_reports;
void Collect(int64_t requested, int64_t local, int64_t downloaded, uint32_t rate)
{
    s_reports.push_back({requested, local, downloaded, rate});
}

class RateMeterTest : public ::testing::Test
{
protected:
    RateMeterTest()
    {
        s_now = 100000;
        SetRateMeterClock(&FakeTick);
        RateMeterReset();
        s_reports.clear();
        static constexpr StreamingProgressHooks k_hooks = {.reportTransfer = Collect};
        InstallStreamingProgressHooks(&k_hooks);
    }
    ~RateMeterTest() override
    {
        InstallStreamingProgressHooks(nullptr);
        RateMeterStop(true);
        SetRateMeterClock(nullptr);
        File::Manifests::DestroyManifestStore();
    }
};

// Right after start the rate is the newest sample over the time since start, in whole
// thousands of bytes per second.
TEST_F(RateMeterTest, RateOverTheFirstSecond)
{
    struct Case
    {
        int32_t bytes;
        uint32_t rate;
    };
    for (const Case& c : {Case{999, 0}, Case{1000, 1000}, Case{2500, 2000}, Case{0, 0}})
    {
        SCOPED_TRACE(c.bytes);
        RateMeterReset();
        RateMeterStart();
        s_now += 1000;
        RateMeterAddDownloaded(c.bytes);
        EXPECT_EQ(GetStreamingRate(), c.rate);
    }
}

// Samples at most every 101 ms; the rate spans the oldest and the newest but one.
TEST_F(RateMeterTest, SamplesAreSpacedAndTheRateSpansThem)
{
    RateMeterStart();
    for (int i = 0; i < 10; ++i)
    {
        s_now += 50; // every other addition falls inside the spacing and only counts
        RateMeterAddDownloaded(5000);
    }
    // Samples at start (0 B), +150, +300 (30000 B) and +450, the newest, which is left out.
    EXPECT_EQ(GetStreamingRate(), 100000u);
}

// Nothing is reported in the first 5000 ms, however much arrives; then every sample and every
// local addition reports, with the three counters.
TEST_F(RateMeterTest, ReportsOnlyAfterFiveSeconds)
{
    RateMeterStart();
    for (int i = 0; i < 40; ++i)
    {
        s_now += 120;
        RateMeterAddDownloaded(16384);
        RateMeterAddLocal(10);
    }
    EXPECT_TRUE(s_reports.empty()); // 4800 ms
    s_now += 300;
    RateMeterAddRequested(70000);
    RateMeterAddLocal(5);
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0].requested, 70000);
    EXPECT_EQ(s_reports[0].local, 405);
    EXPECT_EQ(s_reports[0].downloaded, 40 * 16384);
    s_now += 200;
    RateMeterAddDownloaded(1);
    EXPECT_EQ(s_reports.size(), 2u);
    RateMeterStop(false); // stopped: counts, reports nothing
    RateMeterReport();
    RateMeterAddLocal(1);
    EXPECT_EQ(s_reports.size(), 2u);
}

TEST_F(RateMeterTest, StatisticsListTheChosenServers)
{
    using File::Manifests::GetManifestStore;
    using File::Manifests::ServerItem;
    EXPECT_EQ(StreamingStatisticsText(), "b,0");
    auto& store = GetManifestStore();
    for (const char* name : {"s2", "s1", "s3"})
    {
        auto server = std::make_unique<ServerItem>(name);
        server->m_location = std::string("http://") + name + "/";
        server->m_canDeactivate = 1;
        store.AddServer(std::move(server));
    }
    EXPECT_EQ(StreamingStatisticsText(), "b,0"); // none chosen yet
    ASSERT_EQ(store.ChooseServer({"s1"}), "http://s1/");
    ASSERT_EQ(store.ChooseServer({"s1"}), "http://s1/");
    ASSERT_EQ(store.ChooseServer({"s3"}), "http://s3/");
    auto file = std::make_unique<File::Manifests::FileItem>("Data/a.drq");
    file->m_key = "/game/data/a.drq";
    store.AddFileItem(std::move(file));
    store.ReportServerFailure("http://s1/file", "/game/data/a.drq");
    RateMeterStart();
    s_now += 1000;
    RateMeterAddDownloaded(3000);
    EXPECT_EQ(StreamingStatisticsText(), "b,3000,s1,2,0,s3,1,1");
}

} // namespace
} // namespace Velmoran::Testing
