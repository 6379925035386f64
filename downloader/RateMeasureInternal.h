// Measures of transfer speed on the rate windows. A RateMeasure follows one stream of bytes (a
// session's upload or download, or one peer's) with a short and a long window and offers a
// throttling delay. A TransferMeter follows a whole download: what is left, what came, the rate
// and a steadied estimate of the seconds left.
//
// Threading: neither locks; every use of one object is serialised by its owner.
#pragma once

#include "downloader/DownloaderTypes.h"
#include "downloader/RateWindowInternal.h"

#include <cstdint>

namespace Velmoran::Downloader
{

class RateMeasure
{
public:
    // Seconds: how far the throttle's averaging period reaches back, and how long it is taken
    // to have run already.
    RateMeasure(double maximumSpan, double headStart);

    void Update(int32_t bytes);
    // Updates first; which = 1 gives the long window's rate, anything else the short one's.
    double GetRate(int which);
    double CurrentRate() const { return m_shortRate; }
    uint64_t Total() const { return m_total; }
    // Seconds to wait so that the period's bytes keep to the limit; at most 20.
    uint32_t ThrottleDelay(double limit) const;
    // Clears both windows; the rates, total, start and span stay.
    void Reset();

private:
    RateWindow m_shortWindow;
    RateWindow m_longWindow;
    uint32_t m_maximumSpan;
    uint32_t m_start;
    double m_shortRate = 0.0;
    double m_longRate = 0.0;
    uint64_t m_total = 0;
};

class TransferMeter
{
public:
    static constexpr uint32_t k_noEstimate = k_noTimeEstimate;

    explicit TransferMeter(int64_t totalBytes);

    void Add(int32_t bytes);
    // Counts at a time (tick nanoseconds) and gives the window's rate.
    uint64_t AddAt(uint64_t time, int32_t bytes);
    // Gives back bytes that turned out bad; the rate is not touched.
    void Unaccount(int32_t bytes);
    // Seconds left, k_noEstimate while there is none, 0 before the first Add.
    uint32_t TimeLeft();

    int64_t Remaining() const { return m_remaining; }
    int64_t Done() const { return m_done; }
    uint64_t Rate() const { return m_rate; }

private:
    RateWindow m_window;
    bool m_started = false;
    int64_t m_remaining;
    int64_t m_done = 0;
    uint64_t m_rate = 0;
    uint64_t m_startTime = 0;
    uint32_t m_shown = k_noEstimate;
    uint32_t m_raw = 0;
    uint64_t m_lastChange = 0;
};

} // namespace Velmoran::Downloader
