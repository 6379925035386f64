// Rate windows, the bandwidth estimator, rate measures and the transfer meter on a clock the
// test moves. Expected numbers of the estimator were worked out with Python's doubles.
#include "downloader/RateMeasureInternal.h"
#include "downloader/RateWindowInternal.h"

#include "tests/downloader/support/FakeDownloaderClock.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// Times are in nanoseconds, as the clock's Now() gives them, while the clock is moved in
// milliseconds.
constexpr uint64_t k_ms = 1000000;
constexpr uint64_t k_s = 1000000000;

// The two functions answer the estimator's question about queued bytes. With 0 the limit stays at
// 0 whatever was measured; the other cases only need an answer that is not 0.
uint64_t NothingQueued()
{
    return 0;
}
uint64_t SomethingQueued()
{
    return 4096;
}

// One sample a second, uploading 20480 with 50000 coming in, then 24576 with only 10000: the
// candidate is the highest bucket below the top one whose download held up.
void FeedSecond(FakeDownloaderClock& clock, D::BandwidthEstimator& estimator, std::vector<uint32_t>& limits)
{
    // Static, so the alternation runs on across calls and across the table's cases instead of
    // starting over with each feed.
    static bool s_high = false;
    clock.AdvanceMilliseconds(1000);
    s_high = !s_high;
    if (s_high)
        estimator.Update(10000, 24576);
    else
        estimator.Update(50000, 20480);
    limits.push_back(estimator.UploadLimit());
}

// Feeds until the estimator reaches the phase; the limits it gave.
std::vector<uint32_t> FeedUntilPhase(FakeDownloaderClock& clock, D::BandwidthEstimator& estimator, uint32_t phase)
{
    // The list includes the limit from the call that changed the phase, and is empty if the phase
    // was already reached. The cap of 1000 seconds turns a phase that never comes into a failure
    // instead of an endless loop.
    std::vector<uint32_t> limits;
    for (int i = 0; i < 1000 && estimator.Phase() != phase; ++i)
        FeedSecond(clock, estimator, limits);
    EXPECT_EQ(estimator.Phase(), phase);
    return limits;
}

TEST(RateTest, WindowsEstimatorMeasuresAndMeterOnTheTestsClock)
{
    // Each case gets a clock of its own, created before its body runs, so that everything the body
    // builds reads the time the test controls.
    struct Case
    {
        const char* name;
        std::function<void(FakeDownloaderClock&)> run;
    };
    const std::vector<Case> cases = {
        {"a count 300 ms into a 375-ms bucket right after one in the previous bucket splits 4/5 to 1/5",
         [](FakeDownloaderClock& clock) {
             D::RateWindow window(375 * k_ms, 32);
             // The next whole bucket after now, so both counts fall at known offsets. The second
             // lies 300 ms into its bucket: 300/375 of 1000, or 800, stays there and 200 goes to
             // the bucket before, making 1200.
             const uint64_t bucket = clock.Now() / (375 * k_ms) + 1;
             window.Add(bucket * 375 * k_ms + 100 * k_ms, 1000);
             window.Add((bucket + 1) * 375 * k_ms + 300 * k_ms, 1000);
             EXPECT_EQ(window.Bucket(bucket), 1200u);
             EXPECT_EQ(window.Bucket(bucket + 1), 800u);
         }},
        {"12,000 bytes at once in the 12-second window give 1000 bytes per second; idle past the window 0",
         [](FakeDownloaderClock& clock) {
             // 32 buckets of 375 ms make the 12 seconds. Moving on by 12001 ms puts the whole
             // count outside the window.
             D::RateWindow window(375 * k_ms, 32);
             window.Add(clock.Now(), 12000);
             EXPECT_EQ(window.Rate(), 1000u);
             clock.AdvanceMilliseconds(12001);
             EXPECT_EQ(window.Rate(), 0u);
             EXPECT_EQ(window.WindowSum(), 0u);
             window.Add(clock.Now(), 1);
             EXPECT_EQ(window.Rate(), 0u) << "1 byte over 12 s rounds to 0";
         }},
        {"nothing queued on any connection: the limit is 0 in every phase",
         [](FakeDownloaderClock& clock) {
             D::BandwidthEstimator estimator(NothingQueued);
             estimator.SetInputs(false, true, 1000000, 0);
             estimator.Update(0, 0);
             std::vector<uint32_t> limits = FeedUntilPhase(clock, estimator, 1);
             const std::vector<uint32_t> more = FeedUntilPhase(clock, estimator, 2);
             limits.insert(limits.end(), more.begin(), more.end());
             // Forty more seconds are enough for probing to end and the phase to return to 1. The
             // peak and top rates checked below show that measuring goes on while the limit is 0.
             for (int i = 0; i < 40; ++i)
                 FeedSecond(clock, estimator, limits);
             EXPECT_EQ(estimator.Phase(), 1u) << "back from probing";
             for (uint32_t limit : limits)
                 EXPECT_EQ(limit, 0u);
             EXPECT_EQ(estimator.PeakDownload(), 50000u);
             EXPECT_GT(estimator.TopUpload(), 0u);
         }},
        {"an upload rate of 300,000 falls into bucket 127",
         [](FakeDownloaderClock&) {
             D::BandwidthEstimator estimator(SomethingQueued);
             estimator.Update(7000, 300000);
             EXPECT_EQ(estimator.Phase(), 0u) << "the first sample starts the warm-up";
             // The download rate is filed under the bucket of the upload rate it came with, so the
             // 7000 is found at 127.
             EXPECT_EQ(estimator.LongTermMax(127), 7000u);
             EXPECT_EQ(estimator.TopUpload(), 300000u);
         }},
        {"probing from a candidate of 20480 adds 163 a call",
         [](FakeDownloaderClock& clock) {
             D::BandwidthEstimator estimator(SomethingQueued);
             estimator.SetInputs(false, true, 1000000, 0);
             estimator.Update(0, 0);
             const std::vector<uint32_t> warming = FeedUntilPhase(clock, estimator, 1);
             EXPECT_EQ(warming.size(), 61u) << "over 60 s of uploading 1000 or more";
             EXPECT_EQ(estimator.TopUpload(), 25599u) << "lowered to the edge of bucket 12";
             const std::vector<uint32_t> applied = FeedUntilPhase(clock, estimator, 2);
             // An assertion that stops the case, since front() on an empty list would be
             // undefined.
             ASSERT_GE(applied.size(), 2u);
             EXPECT_EQ(applied.front(), 19456u) << "0.95 of the candidate";
             std::vector<uint32_t> probing;
             for (int i = 0; i < 4; ++i)
                 FeedSecond(clock, estimator, probing);
             // These are 0.95 of 20480, 20643, 20806 and 20969 with the fraction dropped; for
             // example 20643 x 0.95 is 19610.85. The first probing call still gives the unraised
             // candidate.
             EXPECT_EQ(probing, (std::vector<uint32_t>{19456, 19610, 19765, 19920}));
         }},
        {"a seeder that downloaded nothing gets 0.475 x 0.2 of its top upload",
         [](FakeDownloaderClock&) {
             D::BandwidthEstimator estimator(SomethingQueued);
             estimator.SetInputs(true, true, 0, 5000);
             estimator.Update(0, 100000);
             // The plain product for 100000 is 9500. The expected 9499 pins the estimator's
             // rounding as well as its factors.
             EXPECT_EQ(estimator.UploadLimit(), 9499u);
         }},
        {"throttle delays: 0 at the limit, never above 20, a head start counts as time already run",
         [](FakeDownloaderClock&) {
             // The clock stands still in this case, so the head start of 5 is the only difference
             // between the two measures.
             D::RateMeasure started(20, 5);
             D::RateMeasure fresh(20, 0);
             started.Update(16000);
             fresh.Update(16000);
             EXPECT_EQ(started.CurrentRate(), 2000.0);
             EXPECT_EQ(started.ThrottleDelay(2000), 0u);
             EXPECT_EQ(started.ThrottleDelay(2500), 0u);
             // The rate is twice this limit, so a run of 5 has to stretch to 10, which leaves 5 to
             // wait. At a limit of 100 the same sum gives 95, held to 20.
             EXPECT_EQ(started.ThrottleDelay(1000), 5u);
             EXPECT_EQ(fresh.ThrottleDelay(1000), 0u);
             EXPECT_EQ(started.ThrottleDelay(100), 20u);
             EXPECT_EQ(started.Total(), 16000u);
         }},
        {"short and long windows; a reset clears the windows and keeps the last rate",
         [](FakeDownloaderClock&) {
             D::RateMeasure measure(20, 1);
             measure.Update(24000);
             // Index 1 is the long window and 0 the short one: 24000 bytes give 1000 over 24
             // seconds and 3000 over 8.
             EXPECT_EQ(measure.GetRate(1), 1000.0);
             EXPECT_EQ(measure.GetRate(0), 3000.0);
             measure.Reset();
             EXPECT_EQ(measure.CurrentRate(), 3000.0);
             EXPECT_EQ(measure.GetRate(0), 0.0);
             EXPECT_EQ(measure.Total(), 24000u);
         }},
        {"no estimate in the first minute below 2,097,152 bytes; 0 when nothing remains",
         [](FakeDownloaderClock& clock) {
             D::TransferMeter meter(3000000);
             EXPECT_EQ(meter.TimeLeft(), 0u) << "not started";
             // One byte short of the amount that allows an estimate, so the single byte added next
             // crosses it with the minute far from over.
             meter.Add(2097151);
             EXPECT_EQ(meter.TimeLeft(), D::TransferMeter::k_noEstimate);
             clock.AdvanceMilliseconds(100);
             meter.Add(1);
             EXPECT_NE(meter.TimeLeft(), D::TransferMeter::k_noEstimate);
             meter.Add(3000000 - 2097152);
             EXPECT_EQ(meter.TimeLeft(), 0u);

             D::TransferMeter slow(1000000);
             slow.Add(1000);
             clock.AdvanceMilliseconds(61000);
             EXPECT_EQ(slow.TimeLeft(), D::TransferMeter::k_noEstimate) << "a rate of 49 or less";
             // The total of 13000 is still far below 2,097,152, so here the elapsed minute is what
             // allows the estimate.
             slow.Add(12000);
             EXPECT_NE(slow.TimeLeft(), D::TransferMeter::k_noEstimate) << "after a minute";
         }},
        {"100 s at granularity 2; a bad piece raises the raw value to 103, shown as 104 after 1.5 s",
         [](FakeDownloaderClock& clock) {
             // Enough arrived before that the bytes given back keep it above 2,097,151.
             D::TransferMeter meter(2097152 + 30000 + 100000);
             meter.Add(2097152 + 30000 - 12000);
             // Longer than the 12-second window, so the first amount drops out of the rate. The
             // 12000 added next give 1000 a second, and the 100000 bytes left take 100 seconds.
             clock.AdvanceMilliseconds(13000);
             meter.Add(12000);
             EXPECT_EQ(meter.Rate(), 1000u);
             EXPECT_EQ(meter.TimeLeft(), 100u);
             // 103000 bytes now remain, 103 seconds, shown as 104 at granularity 2. The change of
             // 4 is below 4 x 2, so it waits until 1.5 seconds have passed; 1400 ms is too early
             // and 1600 ms is enough.
             meter.Unaccount(3000);
             EXPECT_EQ(meter.TimeLeft(), 100u) << "a change of 4 waits";
             EXPECT_EQ(meter.Rate(), 1000u) << "giving back bytes leaves the rate";
             clock.AdvanceMilliseconds(1400);
             EXPECT_EQ(meter.TimeLeft(), 100u);
             clock.AdvanceMilliseconds(200);
             EXPECT_EQ(meter.TimeLeft(), 104u);
             // 123000 bytes remain, rounded up to 125 at granularity 5. The step from 104 is 21,
             // over the 20 that shows at once.
             meter.Unaccount(20000);
             EXPECT_EQ(meter.TimeLeft(), 125u) << "raw 123 at granularity 5: a change of 4 x 5 or more shows at once";
         }},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        FakeDownloaderClock clock;
        entry.run(clock);
    }
}

} // namespace
} // namespace Velmoran::Testing
