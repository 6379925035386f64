/*
 * Turns byte counts into steadied rates, a throttling delay and an estimate of the seconds left.
 * In RateMeasure, Update refreshes both stored rates, and ThrottleDelay works from the short one
 * as last stored. In TransferMeter, Add starts the clock and hands on to AddAt, which keeps the
 * counts and the rate that TimeLeft divides by.
 */
#include "downloader/RateMeasureInternal.h"

#include "downloader/DownloaderClockInternal.h"

#include <algorithm>

namespace Velmoran::Downloader
{
namespace
{

constexpr uint64_t k_millisecond = 1000000;

} // namespace

RateMeasure::RateMeasure(double maximumSpan, double headStart)
    : m_shortWindow(400 * k_millisecond, 20), m_longWindow(600 * k_millisecond, 40),
      m_maximumSpan(static_cast<uint32_t>(maximumSpan)),
      m_start(TickSeconds() - static_cast<uint32_t>(static_cast<int32_t>(headStart)))
{
}

void RateMeasure::Update(int32_t bytes)
{
    // Widening with the sign kept lets a negative count lower the unsigned total by wrap-around.
    m_total += static_cast<uint64_t>(static_cast<int64_t>(bytes));
    const uint64_t time = TickNanoseconds();
    m_shortWindow.Add(time, bytes);
    m_shortRate = static_cast<double>(m_shortWindow.Rate());
    m_longWindow.Add(time, bytes);
    m_longRate = static_cast<double>(m_longWindow.Rate());
    m_start = std::max(m_start, TickSeconds() - m_maximumSpan);
}

double RateMeasure::GetRate(int which)
{
    // An empty update moves the windows on to the present, so the rate of a stream gone quiet
    // falls instead of staying at its last value.
    Update(0);
    return which == 1 ? m_longRate : m_shortRate;
}

uint32_t RateMeasure::ThrottleDelay(double limit) const
{
    if (m_shortRate <= limit)
        return 0;
    const uint32_t elapsed = TickSeconds() - m_start;
    // How long the period should have lasted at the limit: 10 s at 150 bytes/s against a limit of
    // 100 gives 15, so the delay is 5 s.
    const double target = elapsed * m_shortRate / limit;
    const uint32_t delay = static_cast<uint32_t>(target) - elapsed;
    return std::min<uint32_t>(delay, 20);
}

void RateMeasure::Reset()
{
    m_shortWindow.Reset();
    m_longWindow.Reset();
}

TransferMeter::TransferMeter(int64_t totalBytes) : m_window(375 * k_millisecond, 32), m_remaining(totalBytes)
{
}

void TransferMeter::Add(int32_t bytes)
{
    const uint64_t time = TickNanoseconds();
    if (!m_started)
    {
        m_startTime = m_lastChange = time;
        m_started = true;
    }
    AddAt(time, bytes);
}

uint64_t TransferMeter::AddAt(uint64_t time, int32_t bytes)
{
    m_remaining -= bytes;
    m_done += bytes;
    m_window.Add(time, bytes);
    m_rate = m_window.Rate();
    return m_rate;
}

void TransferMeter::Unaccount(int32_t bytes)
{
    m_remaining += bytes;
    m_done -= bytes;
}

uint32_t TransferMeter::TimeLeft()
{
    if (!m_started)
        return 0;
    const uint64_t now = TickNanoseconds();
    AddAt(now, 0);
    if (m_remaining <= 0)
    {
        m_shown = 0;
        return 0;
    }
    // The rate test also keeps zero out of the division that follows.
    if ((now - m_startTime < 60000000000ull && m_done <= 2097151) || m_rate <= 49)
    {
        m_shown = k_noEstimate;
        return m_shown;
    }
    const int64_t raw = m_remaining / static_cast<int64_t>(m_rate);
    m_raw = static_cast<uint32_t>(raw);
    int64_t granularity = 60;
    if (raw <= 30)
        granularity = 1;
    else if (raw <= 120)
        granularity = 2;
    else if (raw <= 300)
        granularity = 5;
    else if (raw <= 600)
        granularity = 15;
    else if (raw <= 1800)
        granularity = 30;
    int64_t result = raw;
    if (granularity > 1)
    {
        const int64_t remainder = raw % granularity;
        // Rounds to the nearest step: 142 s with a step of 5 leaves 2, which reaches 5 / 2 in
        // whole numbers, so 145 results.
        result = raw - remainder + (remainder >= granularity / 2 ? granularity : 0);
    }
    // Zero is kept for a finished download.
    if (result == 0)
        result = 1;
    const uint32_t value = static_cast<uint32_t>(result);
    const uint32_t d = value > m_shown ? value - m_shown : m_shown - value;
    if (d == 0)
        return m_shown;
    const uint64_t settle = std::min<uint64_t>(static_cast<uint64_t>(granularity) * 750 * k_millisecond,
                                               10000 * k_millisecond);
    // A jump of four steps is shown at once, smaller ones after the settling time; in the last 30
    // seconds a change of one is enough.
    const bool bigChange = granularity == 1 ? d >= 1 : d >= 4 * granularity;
    if (now - m_lastChange > settle || bigChange)
    {
        m_shown = value;
        m_lastChange = now;
    }
    return m_shown;
}

} // namespace Velmoran::Downloader
