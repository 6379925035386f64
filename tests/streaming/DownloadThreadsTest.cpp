// The scheduler's threads, queues and the rate meter with many threads at once: readers at
// priority 0 and preloads at priority 5 over the same chunks, the controls and the meter's
// figures read meanwhile, then a cancel and a shutdown while work is still queued.

#include "core/Streaming.h"
#include "streaming/RateMeter.h"
#include "tests/streaming/SchedulerFixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Velmoran::Testing
{
namespace
{

using namespace Streaming;

class DownloadThreadsTest : public SchedulerFixture
{
};

TEST_F(DownloadThreadsTest, ReadersPreloadsAndControlsAtOnce)
{
    StartNginx();
    const uint32_t chunks = static_cast<uint32_t>((k_gameSize + 16383) / 16384);
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::thread controls(
        [&]
        {
            while (!stop)
            {
                (void)GetStreamingRate();
                (void)StreamingStatisticsText();
                (void)QueueLength(5);
                SetBackgroundThrottle(50, 10);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    std::vector<std::thread> readers;
    for (uint32_t t = 0; t < 4; ++t)
        readers.emplace_back(
            [&, t]
            {
                for (uint32_t chunk = t; chunk < chunks; chunk += 2)
                {
                    EXPECT_TRUE(
                        QueueRangeDownload(m_handle, 5, int64_t{16384} * ((chunk + 5) % chunks), 1, nullptr));
                    if (!Read(int64_t{16384} * chunk, 100))
                        ++failures;
                }
                SetErrorChain(nullptr);
            });
    for (std::thread& reader : readers)
        reader.join();
    for (int i = 0; i < 500 && QueueLength(5) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    controls.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(Stored(0, static_cast<uint32_t>(k_gameSize)) == m_bytes);

    // Work still queued when everything is cancelled and shut down ends without a hang.
    SetBackgroundDownloadOn(false, true);
    for (uint32_t chunk = 0; chunk < chunks; ++chunk)
        EXPECT_TRUE(QueueRangeDownload(m_handle, 4, int64_t{16384} * chunk, 1, nullptr));
    std::thread canceller([] { CancelStreamingRequests(); });
    canceller.join();
    ShutdownStreaming();
}

} // namespace
} // namespace Velmoran::Testing
