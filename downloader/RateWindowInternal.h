// Shared rate arithmetic of the downloader. RateWindow counts bytes over a sliding window made
// of a ring of fixed-width time buckets; the rate measures and the transfer meter are built on
// it. BandwidthEstimator finds, from the session step's download and upload rates, the upload
// rate that still leaves the download rate intact, and offers it as the upload limit, probing
// upwards from time to time. Both read the downloader's clock (DownloaderClockInternal.h).
//
// Threading: neither locks. A window belongs to one owner that serialises its calls; the
// estimator is fed and read by one session step at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace Velmoran::Downloader
{

class RateWindow
{
public:
    RateWindow(uint64_t bucketWidthNanoseconds, uint32_t bucketCount);

    // Counts bytes at a time (nanoseconds of the tick clock); a negative count takes bytes back.
    void Add(uint64_t time, int64_t bytes);
    // Bytes per second over the window now; also kept as the window's last values.
    uint64_t Rate();
    void Advance(uint64_t time);
    // Clears both sums, every bucket and the times.
    void Reset();

    uint64_t WindowSum() const { return m_windowSum; }
    uint64_t LastRate() const { return m_rate; }
    uint64_t Bucket(uint64_t bucketNumber) const { return m_buckets[bucketNumber % m_buckets.size()]; }

private:
    uint64_t m_width;
    uint64_t m_length;
    uint64_t m_lastAdvance = 0;
    uint64_t m_lastAdd = 0;
    uint64_t m_sum = 0;
    uint64_t m_windowSum = 0;
    uint64_t m_rate = 0;
    std::vector<uint64_t> m_buckets;
};

// Clears buckets first to last (bucket numbers, inclusive) of the ring and returns the sum less
// what they held.
uint64_t ExpireBuckets(int64_t first, int64_t last, uint32_t count, uint64_t* buckets, uint64_t sum);

class BandwidthEstimator
{
public:
    static constexpr uint32_t k_bucketCount = 128;
    using QueuedBytesFunction = uint64_t (*)();

    // queuedBytes: the bytes waiting to be sent on every connection (the connection layer's by
    // default).
    explicit BandwidthEstimator(QueuedBytesFunction queuedBytes = nullptr);

    // One sample in bytes per second.
    void Update(uint32_t downloadRate, uint32_t uploadRate);
    // Apply from the next Update on.
    void SetInputs(bool complete, bool status, uint64_t downloaded, uint64_t uploaded);
    uint32_t UploadLimit() const { return m_estimate; }
    uint32_t PeakDownload() const { return m_peakDownload; }
    uint32_t Phase() const { return m_phase; }
    uint32_t TopUpload() const { return m_topUpload; }
    uint32_t LongTermMax(uint32_t bucket) const { return m_longTermMax[bucket]; }

private:
    void Smooth();

    QueuedBytesFunction m_queuedBytes;
    uint32_t m_longTermMax[k_bucketCount] = {};
    uint32_t m_periodMax[k_bucketCount] = {};
    uint32_t m_samples[k_bucketCount] = {};
    uint32_t m_topUpload = 0;
    uint32_t m_peakDownload = 0;
    bool m_fed = false;
    uint32_t m_phase = 0;
    int64_t m_phaseStart = 0;
    uint32_t m_ramp = 0;
    uint32_t m_estimate = 0;
    bool m_complete = false;
    bool m_status = false;
    uint64_t m_downloaded = 0;
    uint64_t m_uploaded = 0;
};

// The process's estimator, kept in the downloader's context.
BandwidthEstimator& ProcessBandwidthEstimator();
void BandwidthUpdate(uint32_t downloadRate, uint32_t uploadRate);
void BandwidthSetInputs(bool complete, bool status, uint64_t downloaded, uint64_t uploaded);
uint32_t BandwidthUploadLimit();
uint32_t BandwidthPeakDownload();

} // namespace Velmoran::Downloader
