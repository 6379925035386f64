// The learning of the direct-download threshold from the measured bandwidth. Each status period
// of a session that adapts its threshold hands it the estimator's peak download rate; while
// direct HTTP data flows it keeps the last ten samples, taken 500 to 1999 ms apart, and once the
// ring is full judges each new sample: a peak that stays within a deviation of 9 bytes/s and
// under the threshold becomes the threshold. A gap of 2000 ms or more starts the measurement
// again. It also says when the direct download must pause for 1000 ms so that a sample shows
// the peers alone.
//
// Threading: one session's thread calls it, from its step; it reads the downloader's clock.
#pragma once

#include <array>
#include <cstdint>

namespace Velmoran::Downloader
{

// What a pass asks of the session.
struct ThresholdDecision
{
    // Give the peak to the direct download's ApplyThreshold and take what it returns.
    bool applyPeak = false;
    // Pause the direct download for k_thresholdDeferralMs from now.
    bool startDeferral = false;
};

inline constexpr uint32_t k_thresholdDeferralMs = 1000;

class ThresholdAdaptation
{
public:
    static constexpr uint32_t k_ringSize = 10;

    // One status period: peak and threshold in bytes/s; httpFlowing when the direct download's
    // rate is above 0; connected when the session has a peer connection.
    ThresholdDecision Pass(uint32_t peak, uint32_t threshold, bool httpFlowing, bool connected);

    bool IsRunning() const { return m_bRunning; }
    uint32_t NextIndex() const { return m_nIndex; }
    uint64_t Sum() const { return m_nSum; }
    uint64_t LastMean() const { return m_nMean; }
    uint64_t LastDeviation() const { return m_nDeviation; }

private:
    bool m_bRunning = false;
    bool m_bRoundDone = false;
    std::array<uint32_t, k_ringSize> m_ring{};
    uint32_t m_nIndex = 0;
    uint64_t m_nSum = 0;
    uint32_t m_nSampleTime = 0;
    uint64_t m_nMean = 0;
    uint64_t m_nDeviation = 0;
};

} // namespace Velmoran::Downloader
