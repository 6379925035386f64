/*
 * Counts streamed bytes for the whole process and derives a download rate from a ring of timed
 * samples. RateMeterAddDownloaded raises the total and, when enough time has passed, stores it
 * with its tick in the next slot; GetStreamingRate compares two slots. RateMeterStart sets the
 * tick from which the quiet period and the earliest rate are measured, and RateMeterReport hands
 * counters and rate to the hook. The ring and its position belong to ringMutex, which the caller
 * of RateMeterReport must not hold.
 */
#include "streaming/RateMeter.h"

#include "core/HookTable.h"
#include "core/String.h"
#include "core/Time.h"
#include "streaming/ManifestStoreInternal.h"

#include <array>
#include <atomic>
#include <mutex>

namespace Velmoran::Streaming
{

namespace
{

constexpr size_t k_samples = 51;
constexpr uint32_t k_sampleSpacingMs = 101;
constexpr uint32_t k_quietStartMs = 4999;

struct Sample
{
    int64_t downloaded = 0;
    uint32_t tick = 0; // 0: empty
};

struct Meter
{
    std::atomic<int64_t> requested{0};
    std::atomic<int64_t> local{0};
    std::atomic<int64_t> downloaded{0};
    std::atomic<uint32_t> startTick{0};
    std::atomic<bool> running{false};
    std::atomic<uint32_t (*)()> clock{nullptr};
    std::mutex ringMutex;
    std::array<Sample, k_samples> ring{};
    // The slot of the latest sample; the one after it is the oldest once the ring is full.
    size_t position = 0;
};

Meter& TheMeter()
{
    static Meter* s_meter = new Meter; // lives as long as the process: threads may report late
    return *s_meter;
}

uint32_t Now()
{
    auto clock = TheMeter().clock.load();
    return clock ? clock() : Time::GetTickMilliseconds();
}

size_t Next(size_t index)
{
    return index == k_samples - 1 ? 0 : index + 1;
}

size_t Previous(size_t index)
{
    return index == 0 ? k_samples - 1 : index - 1;
}

} // namespace

void InstallStreamingProgressHooks(const StreamingProgressHooks* hooks)
{
    ProcessHooks<StreamingProgressHooks>().Install(hooks);
}

void SetRateMeterClock(uint32_t (*tick)())
{
    TheMeter().clock.store(tick);
}

void RateMeterAddRequested(int64_t bytes)
{
    TheMeter().requested += bytes;
}

void RateMeterAddDownloaded(int32_t bytes)
{
    Meter& meter = TheMeter();
    const int64_t total = meter.downloaded += bytes;
    {
        std::lock_guard lock(meter.ringMutex);
        const uint32_t now = Now();
        // Bytes that come too soon for a sample are already in the total, so the next sample
        // includes them. The unsigned difference stays right when the tick wraps.
        if (now - meter.ring[meter.position].tick < k_sampleSpacingMs)
            return;
        meter.position = Next(meter.position);
        meter.ring[meter.position] = {total, now};
    }
    // Called after the lock's scope ends, because the report calls GetStreamingRate, which locks
    // the same non-recursive mutex.
    RateMeterReport();
}

void RateMeterAddLocal(int64_t bytes)
{
    TheMeter().local += bytes;
    RateMeterReport();
}

void RateMeterStart()
{
    Meter& meter = TheMeter();
    meter.startTick.store(Now());
    // Adding zero bytes records a starting sample. A stopped meter sends no report for it, as
    // running is set afterwards.
    RateMeterAddDownloaded(0);
    meter.running.store(true);
}

void RateMeterStop(bool reset)
{
    TheMeter().running.store(false);
    if (reset)
        RateMeterReset();
}

void RateMeterReset()
{
    Meter& meter = TheMeter();
    std::lock_guard lock(meter.ringMutex);
    meter.requested.store(0);
    meter.local.store(0);
    meter.downloaded.store(0);
    meter.ring.fill({});
    meter.position = 0;
    meter.running.store(false);
    meter.startTick.store(Now());
}

void RateMeterReport()
{
    Meter& meter = TheMeter();
    auto report = ProcessHooks<StreamingProgressHooks>().Get(&StreamingProgressHooks::reportTransfer);
    if (!meter.running.load() || !report || Now() - meter.startTick.load() <= k_quietStartMs)
        return;
    report(meter.requested.load(), meter.local.load(), meter.downloaded.load(), GetStreamingRate());
}

uint32_t GetStreamingRate()
{
    Meter& meter = TheMeter();
    std::lock_guard lock(meter.ringMutex);
    const auto& ring = meter.ring;
    const size_t oldestCandidate = Next(meter.position);
    // The walk for the newest sample starts one slot before the latest, so the latest is used only
    // by the fallback below.
    const size_t newestCandidate = Previous(meter.position);
    size_t oldest = oldestCandidate;
    while (oldest != newestCandidate && ring[oldest].tick == 0)
        oldest = Next(oldest);
    size_t newest = newestCandidate;
    while (newest != oldest && ring[newest].tick == 0)
        newest = Previous(newest);
    int64_t bytes = 0;
    int64_t time = 0;
    if (oldest != newest)
    {
        bytes = ring[newest].downloaded - ring[oldest].downloaded;
        time = static_cast<int64_t>(ring[newest].tick - ring[oldest].tick);
    }
    else if (ring[Next(oldest)].tick != 0)
    {
        // After a reset the first two samples go to slots 1 and 2. Both walks then meet at slot 1,
        // and slot 2 is measured from the start tick instead.
        bytes = ring[Next(oldest)].downloaded;
        time = static_cast<int64_t>(ring[Next(oldest)].tick - meter.startTick.load());
    }
    if (bytes <= 0 || time == 0)
        return 0;
    // Dividing first drops fractions: 250000 bytes in 101 ms give 2475 * 1000, and less than one
    // byte per millisecond gives 0.
    return static_cast<uint32_t>(bytes / time * 1000);
}

std::string StreamingStatisticsText()
{
    char piece[1024];
    String::Format(piece, sizeof piece, "b,%d", static_cast<int32_t>(GetStreamingRate()));
    std::string text = piece;
    File::Manifests::GetManifestStore().ForEachServer(
        [&](const File::Manifests::ServerItem& server)
        {
            const int32_t chosen = server.m_chosenCount.load();
            if (chosen <= 0)
                return;
            String::Format(piece, sizeof piece, ",%s,%d,%d", server.Name().c_str(), chosen,
                           server.m_active.load() ? 1 : 0);
            text += piece;
        });
    return text;
}

} // namespace Velmoran::Streaming
