/*
 * Keeps a byte sum over a ring of time buckets, and searches for an upload rate that does not cost
 * download speed. In RateWindow, Add and Rate first call Advance, which empties the buckets that
 * time has moved into, so the running sum stays equal to the ring's contents. BandwidthEstimator
 * records the best download rate per upload level; Update picks a level from that record and moves
 * through warm-up, hold and ramp phases, while Smooth ages the record between rounds.
 */
#include "downloader/RateWindowInternal.h"

#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderClockInternal.h"

#include <algorithm>

namespace Velmoran::Downloader
{

RateWindow::RateWindow(uint64_t bucketWidthNanoseconds, uint32_t bucketCount)
    : m_width(bucketWidthNanoseconds), m_length(bucketWidthNanoseconds * bucketCount), m_buckets(bucketCount, 0)
{
}

uint64_t ExpireBuckets(int64_t first, int64_t last, uint32_t count, uint64_t* buckets, uint64_t sum)
{
    for (int64_t k = first; k <= last; ++k)
    {
        uint64_t& bucket = buckets[static_cast<uint64_t>(k) % count];
        sum -= bucket;
        bucket = 0;
    }
    return sum;
}

void RateWindow::Advance(uint64_t time)
{
    // Early in the clock's life the window reaches back before 0.
    const uint64_t start = time >= m_length ? std::max(m_lastAdvance, time - m_length) : m_lastAdvance;
    // Starts after the bucket last advanced to, since that one holds live bytes. After a long gap
    // the start is pulled up to one window length ago, so the loop clears the ring once and no
    // more.
    m_sum = ExpireBuckets(static_cast<int64_t>(start / m_width) + 1, static_cast<int64_t>(time / m_width),
                          static_cast<uint32_t>(m_buckets.size()), m_buckets.data(), m_sum);
    m_lastAdvance = time;
}

void RateWindow::Add(uint64_t time, int64_t bytes)
{
    Advance(time);
    const uint64_t bucket = time / m_width;
    const uint64_t previous = m_lastAdd / m_width;
    const uint64_t count = m_buckets.size();
    if (bucket == previous + 1)
    {
        // Bytes reported just after a bucket boundary partly belong to the bucket before, so they
        // are split by how far the new one has run: 4000 bytes at 100 ms into a 400 ms bucket put
        // 1000 in the new and 3000 in the previous. Taking the second share as the difference
        // loses nothing to rounding.
        const int64_t part = static_cast<int64_t>(time % m_width) * bytes / static_cast<int64_t>(m_width);
        m_buckets[bucket % count] += static_cast<uint64_t>(part);
        m_buckets[previous % count] += static_cast<uint64_t>(bytes - part);
    }
    else
        m_buckets[bucket % count] += static_cast<uint64_t>(bytes);
    m_lastAdvance = m_lastAdd = time;
    m_sum += static_cast<uint64_t>(bytes);
}

uint64_t RateWindow::Rate()
{
    const uint64_t time = TickNanoseconds();
    Advance(time);
    const uint64_t rest = m_width - time % m_width;
    const uint64_t oldest = (time / m_width + 1) % m_buckets.size();
    // The current bucket is only partly elapsed, so the ring covers less than the full window. The
    // missing stretch lies in a bucket already overwritten; its bytes are estimated from the
    // oldest one still held. At 100 ms into a 400 ms bucket, three quarters of the oldest are
    // added.
    m_windowSum = m_sum + rest * m_buckets[oldest] / m_width;
    m_rate = (m_windowSum * 1000000000 + m_length / 2) / m_length;
    return m_rate;
}

void RateWindow::Reset()
{
    std::fill(m_buckets.begin(), m_buckets.end(), 0);
    m_sum = m_windowSum = m_rate = 0;
    m_lastAdvance = m_lastAdd = 0;
}

namespace
{

constexpr int64_t k_second = 1000000000;

uint64_t AllQueuedBytes()
{
    return ConnQueuedBytes(0);
}

} // namespace

BandwidthEstimator::BandwidthEstimator(QueuedBytesFunction queuedBytes)
    : m_queuedBytes(queuedBytes ? queuedBytes : AllQueuedBytes)
{
}

void BandwidthEstimator::SetInputs(bool complete, bool status, uint64_t downloaded, uint64_t uploaded)
{
    m_complete = complete;
    m_status = status;
    m_downloaded = downloaded;
    m_uploaded = uploaded;
}

void BandwidthEstimator::Update(uint32_t down, uint32_t up)
{
    // Rounds to the nearest level of 2048 bytes/s, so 5000 falls in level 2; the last level takes
    // everything above.
    const uint32_t index = std::min<uint32_t>((static_cast<uint64_t>(up) + 1024) / 2048, k_bucketCount - 1);
    m_longTermMax[index] = std::max(m_longTermMax[index], down);
    ++m_samples[index];
    m_periodMax[index] = std::max(m_periodMax[index], down);
    m_topUpload = std::max(m_topUpload, up);
    m_peakDownload = std::max(m_peakDownload, down);

    const uint32_t n = std::min<uint32_t>((static_cast<uint64_t>(m_topUpload) + 1024) / 2048 + 1, k_bucketCount);
    uint32_t best = 0, chosen = 0;
    for (uint32_t j = 0; j < n; ++j)
    {
        // A higher level wins if it beats the best so far or still downloads at three quarters of
        // its own upload rate. With maxima 0, 9000, 8000 and 2000, level 2 is chosen: 8000 passes
        // 3072, while 2000 misses 4608.
        if (m_longTermMax[j] > best || m_longTermMax[j] >= 1536 * j)
        {
            best = m_longTermMax[j];
            chosen = j;
        }
    }
    // When the choice is the highest level reached, no drop has been seen beyond it, so there is
    // no candidate. The comparison is signed because n - 2 can be -1.
    if (chosen == k_bucketCount - 1 || static_cast<int64_t>(chosen) > static_cast<int64_t>(n) - 2)
        chosen = 0;
    const uint32_t candidate = chosen * 2048;

    const int64_t now = CurrentTime();
    // The warm-up counts from the first sample, not from the clock's epoch.
    if (!m_fed)
    {
        m_fed = true;
        m_phaseStart = now;
    }
    switch (m_phase)
    {
    case 0:
        // A slow sample restarts the warm-up, which therefore needs over 60 seconds of
        // uninterrupted uploading.
        if (up <= 999)
            m_phaseStart = now;
        if (now - m_phaseStart > 60 * k_second)
        {
            Smooth();
            m_phaseStart = now;
            m_phase = 1;
            m_ramp = 0;
        }
        break;
    case 1:
        m_estimate = candidate;
        if (now - m_phaseStart > 50 * k_second)
        {
            m_phaseStart = now;
            m_phase = 2;
            m_ramp = 0;
        }
        break;
    default:
        m_estimate = candidate + m_ramp;
        // Probes upwards by 0.8% of the candidate per update: 40960 grows by 327 each time.
        m_ramp += static_cast<uint32_t>(static_cast<int32_t>(candidate * 0.008));
        if (now - m_phaseStart > 30 * k_second)
        {
            Smooth();
            m_phaseStart = now;
            m_phase = 1;
            m_estimate = candidate;
        }
        break;
    }

    if (m_queuedBytes() == 0)
        m_estimate = 0;
    const bool uploadedMore = static_cast<int64_t>(m_uploaded) > static_cast<int64_t>(m_downloaded);
    // This floor applies before the factor, so the final limit can be lower: 10240 * 0.95 gives
    // 9728.
    if (m_estimate != 0)
        m_estimate = std::max({m_estimate, m_peakDownload / 10, uint32_t{10240}});
    else if (m_complete || !m_status || uploadedMore)
        m_estimate = m_topUpload;
    double factor = m_complete ? 0.475 : 0.95;
    if (!m_status)
        factor *= 0.9;
    if (uploadedMore)
    {
        // A seeder that started complete downloaded nothing: the ratio is as large as it gets.
        const double d = m_downloaded == 0
                             ? 0.5
                             : std::min(static_cast<double>(m_uploaded) / static_cast<double>(m_downloaded) - 1.0, 0.5);
        // Uploading 1.25 times the download gives d = 0.25 and multiplies the factor by 0.6; from
        // 1.5 times on it stays at 0.2.
        factor *= 1 - 1.6 * d;
    }
    m_estimate = static_cast<uint32_t>(factor * m_estimate);
}

void BandwidthEstimator::Smooth()
{
    uint32_t edge = 0;
    bool any = false;
    for (uint32_t i = 0; i < k_bucketCount; ++i)
    {
        // A level with more than two samples moves a third of the way to its recent maximum: 9000
        // and 6000 give 8000. One with fewer loses a tenth per pass until it is at most 999, and
        // then disappears if it had no samples.
        if (m_longTermMax[i] <= 999)
            m_longTermMax[i] = m_periodMax[i];
        else if (m_samples[i] > 2)
            m_longTermMax[i] = static_cast<uint32_t>((2 * static_cast<uint64_t>(m_longTermMax[i]) + m_periodMax[i]) / 3);
        else
            m_longTermMax[i] = static_cast<uint32_t>(static_cast<uint64_t>(m_longTermMax[i]) * 9 / 10);
        m_samples[i] = 0;
        if (m_longTermMax[i] != 0)
        {
            // The highest upload rate that still rounds to level i, so the top falls as upper
            // levels fade out.
            edge = 2048 * i + 1023;
            any = true;
        }
    }
    if (any)
        m_topUpload = edge;
    std::fill(std::begin(m_periodMax), std::end(m_periodMax), 0);
}

void BandwidthUpdate(uint32_t downloadRate, uint32_t uploadRate)
{
    ProcessBandwidthEstimator().Update(downloadRate, uploadRate);
}

void BandwidthSetInputs(bool complete, bool status, uint64_t downloaded, uint64_t uploaded)
{
    ProcessBandwidthEstimator().SetInputs(complete, status, downloaded, uploaded);
}

uint32_t BandwidthUploadLimit()
{
    return ProcessBandwidthEstimator().UploadLimit();
}

uint32_t BandwidthPeakDownload()
{
    return ProcessBandwidthEstimator().PeakDownload();
}

} // namespace Velmoran::Downloader
