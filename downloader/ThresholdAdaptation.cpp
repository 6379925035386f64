/*
 * Judges whether the measured peak rate should become the direct-download threshold, and leaves
 * the caller to carry out the returned decision. A higher peak is taken at once; otherwise spaced
 * samples go through a ring with a running sum, which gives the mean and deviation.
 */
#include "downloader/ThresholdAdaptationInternal.h"

#include "downloader/DownloaderClockInternal.h"

#include <cmath>
#include <cstdint>

namespace Velmoran::Downloader
{

namespace
{

constexpr uint32_t k_sampleGapMs = 500;
constexpr uint32_t k_restartGapMs = 2000;
constexpr uint64_t k_steadyDeviation = 9;

} // namespace

ThresholdDecision ThresholdAdaptation::Pass(uint32_t peak, uint32_t threshold, bool httpFlowing, bool connected)
{
    ThresholdDecision decision;
    if (peak > threshold)
    {
        decision.applyPeak = true;
        return decision;
    }
    if (!httpFlowing)
    {
        m_bRunning = false;
        return decision;
    }
    const uint32_t now = TickMilliseconds();
    if (!m_bRunning)
    {
        m_bRunning = true;
        m_ring.fill(0);
        m_nSum = 0;
        m_nIndex = 0;
        m_bRoundDone = false;
        m_nSampleTime = now;
        return decision;
    }
    // The unsigned difference stays right when the tick counter wraps.
    const uint32_t elapsed = now - m_nSampleTime;
    if (elapsed >= k_restartGapMs)
    {
        m_bRunning = false;
        return decision;
    }
    if (elapsed < k_sampleGapMs)
        return decision;
    m_nSampleTime = now;
    // The oldest sample leaves as the new one enters, so the sum matches the ring, which starts
    // zeroed.
    m_nSum = m_nSum - m_ring[m_nIndex] + peak;
    m_ring[m_nIndex] = peak;
    if (m_nIndex == k_ringSize - 1)
        m_bRoundDone = true;
    // The flag stays set until a restart, so from the tenth sample on each accepted one is judged.
    if (m_bRoundDone)
    {
        m_nMean = m_nSum / k_ringSize;
        uint64_t squares = 0;
        for (uint32_t sample : m_ring)
        {
            // Unsigned as the stored figures are: a sample above the mean wraps, and its square
            // wraps back to the same value.
            const uint64_t difference = m_nMean - sample;
            // Each term is divided before it is added and loses its fraction: a sample 3 off the
            // mean adds 9 / 10 = 0.
            squares += difference * difference / k_ringSize;
        }
        // The float may round the largest sums up to 2^64, whose root no longer fits.
        const float root = std::sqrt(static_cast<float>(squares));
        m_nDeviation = root >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(root);
        if (connected)
            decision.startDeferral = true;
        if (m_nDeviation <= k_steadyDeviation && peak < threshold)
            decision.applyPeak = true;
    }
    m_nIndex = (m_nIndex + 1) % k_ringSize;
    return decision;
}

} // namespace Velmoran::Downloader
