/*
 * Turns the platform's tick counter into elapsed units and wall-clock time, converts that time to
 * and from UTC calendar fields, and supplies pseudo-random numbers seeded from the clock. One time
 * base, filled once, pairs a tick reading with the system time and holds the scale factors. Times
 * are signed nanoseconds from an epoch that lies k_epochOffsetSeconds after the Unix one. The
 * clock functions fill the base themselves if needed, so they also work during static
 * initialisation.
 */
#include "core/Time.h"

#include "platform/AbsoluteTime.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace Velmoran::Time
{

namespace
{

struct TimeBase
{
    std::atomic<bool> filled{false};
    uint64_t startTicks = 0;
    int64_t startTime = 0;
    double nanosecondsPerTick = 0;
    double microsecondsPerTick = 0;
    double millisecondsPerTick = 0;
    double secondsPerTick = 0;
};

// Constant initialisation keeps a later dynamic initialiser from resetting a base that another
// static constructor has already filled.
constinit TimeBase s_base;
std::once_flag s_baseOnce;

inline void EnsureTimeBase()
{
    // The acquire load pairs with the final release store in InitTimeBase, so a true flag
    // guarantees complete factors and later calls skip call_once.
    if (!s_base.filled.load(std::memory_order_acquire))
        InitTimeBase();
}

// Ticks to a unit through double precision, truncating.
inline uint64_t ScaleTicks(uint64_t ticks, double factor)
{
    // With a timebase of 125/3 the factor is about 41.67 ns, so 10 ticks give 416. A double holds
    // whole numbers exactly only up to 2^53; larger products lose their lowest digits.
    return static_cast<uint64_t>(static_cast<double>(ticks) * factor);
}

// Filled before main, so no thread races the first fill.
[[maybe_unused]] const uint32_t s_startTicks = GetTickMilliseconds();

} // namespace

void InitTimeBase()
{
    std::call_once(s_baseOnce,
                   []
                   {
                       // The two clocks are read back to back because GetCurrentTime treats them
                       // as the same instant; any gap between them becomes a constant offset.
                       s_base.startTicks = Platform::AbsoluteTime();
                       timeval now{};
                       gettimeofday(&now, nullptr);
                       s_base.startTime = static_cast<int64_t>(now.tv_sec) * k_nanosecondsPerSecond +
                                          static_cast<int64_t>(now.tv_usec) * 1000 -
                                          k_epochOffsetSeconds * k_nanosecondsPerSecond;
                       uint32_t numerator = 1;
                       uint32_t denominator = 1;
                       Platform::AbsoluteTimebase(numerator, denominator);
                       s_base.nanosecondsPerTick =
                           static_cast<double>(numerator) / static_cast<double>(denominator);
                       s_base.microsecondsPerTick = s_base.nanosecondsPerTick * 0.001;
                       s_base.millisecondsPerTick = s_base.nanosecondsPerTick * 1e-6;
                       s_base.secondsPerTick = s_base.nanosecondsPerTick * 1e-9;
                       s_base.filled.store(true, std::memory_order_release);
                   });
}

uint32_t GetTickSeconds()
{
    EnsureTimeBase();
    return static_cast<uint32_t>(ScaleTicks(Platform::AbsoluteTime(), s_base.secondsPerTick));
}

uint32_t GetTickMilliseconds()
{
    EnsureTimeBase();
    // The cast keeps the low 32 bits, so the count wraps after about 49.7 days. An unsigned
    // difference of two readings stays right across one wrap.
    return static_cast<uint32_t>(ScaleTicks(Platform::AbsoluteTime(), s_base.millisecondsPerTick));
}

uint64_t GetTickMicroseconds()
{
    EnsureTimeBase();
    return ScaleTicks(Platform::AbsoluteTime(), s_base.microsecondsPerTick);
}

uint64_t GetTickNanoseconds()
{
    EnsureTimeBase();
    return ScaleTicks(Platform::AbsoluteTime(), s_base.nanosecondsPerTick);
}

int64_t GetCurrentTime()
{
    EnsureTimeBase();
    // Only the ticks since the base was filled are scaled, which keeps the double small and
    // precise. Changes to the system clock after that moment do not show in the result.
    uint64_t elapsed = Platform::AbsoluteTime() - s_base.startTicks;
    return static_cast<int64_t>(ScaleTicks(elapsed, s_base.nanosecondsPerTick)) + s_base.startTime;
}

int64_t FromCalendar(const Calendar& calendar)
{
    tm fields{};
    // The tm structure counts years from 1900 and months from 0. timegm reads the fields as UTC
    // and carries out-of-range ones over, so day 32 of January becomes 1 February.
    fields.tm_year = calendar.year - 1900;
    fields.tm_mon = calendar.month - 1;
    fields.tm_mday = calendar.day;
    fields.tm_hour = calendar.hour;
    fields.tm_min = calendar.minute;
    fields.tm_sec = calendar.second;
    int64_t seconds = static_cast<int64_t>(timegm(&fields));
    return (seconds - k_epochOffsetSeconds) * k_nanosecondsPerSecond + calendar.nanosecond;
}

void ToCalendar(int64_t time, Calendar& calendar)
{
    // Floor division, so instants before the epoch keep a non-negative nanosecond part.
    int64_t nanosecond = time % k_nanosecondsPerSecond;
    int64_t seconds = time / k_nanosecondsPerSecond;
    // For time -1 the division gives 0 seconds and -1 ns, which becomes -1 seconds and 999999999
    // ns.
    if (nanosecond < 0)
    {
        nanosecond += k_nanosecondsPerSecond;
        --seconds;
    }
    time_t unixSeconds = static_cast<time_t>(seconds + k_epochOffsetSeconds);
    tm fields{};
    gmtime_r(&unixSeconds, &fields);
    calendar.year = fields.tm_year + 1900;
    calendar.month = fields.tm_mon + 1;
    calendar.day = fields.tm_mday;
    calendar.hour = fields.tm_hour;
    calendar.minute = fields.tm_min;
    calendar.second = fields.tm_sec;
    calendar.nanosecond = static_cast<int32_t>(nanosecond);
    calendar.weekday = fields.tm_wday;
    calendar.dayOfYear = fields.tm_yday;
}

int64_t ParseTimeOfDay(const char* text)
{
    Calendar calendar;
    calendar.year = 2000;
    calendar.month = 1;
    calendar.day = 1;
    // Parsing stops at the first mismatch, so "7" sets the hour and leaves the minute as
    // constructed.
    if (text)
        std::sscanf(text, "%d:%d", &calendar.hour, &calendar.minute);
    return FromCalendar(calendar);
}

int64_t GetTimeOfDay()
{
    Calendar calendar;
    ToCalendar(GetCurrentTime(), calendar);
    // The same fixed date as in ParseTimeOfDay makes the two results comparable: 14:05:59 UTC on
    // any day becomes 14:05:00 on 1 January 2000.
    calendar.year = 2000;
    calendar.month = 1;
    calendar.day = 1;
    calendar.second = 0;
    calendar.nanosecond = 0;
    return FromCalendar(calendar);
}

} // namespace Velmoran::Time

namespace Velmoran::Random
{

namespace
{

// A relaxed atomic word: concurrent callers may see the same state (and equal numbers), which
// is acceptable, but never a torn one. Seeded on first use, under the guard of local statics.
std::atomic<uint32_t>& State()
{
    static std::atomic<uint32_t> s_state{Time::GetTickMilliseconds()};
    return s_state;
}

} // namespace

uint32_t Next()
{
    std::atomic<uint32_t>& state = State();
    // Two steps of a linear congruential generator run per call, and the upper half of each forms
    // the result, since the low bits of such a generator repeat with short periods. From state 0,
    // s1 is 12345 and s2 is 3554416254, so the call returns 54236 and keeps s2 as the next state.
    uint32_t s1 = state.load(std::memory_order_relaxed) * 1103515245u + 12345u;
    uint32_t s2 = s1 * 1103515245u + 12345u;
    state.store(s2, std::memory_order_relaxed);
    return (s1 & 0xFFFF0000u) | (s2 >> 16);
}

void SetSeedForTesting(uint32_t seed)
{
    // State() first applies the clock seed if it has not yet run, and this store then replaces it,
    // so equal seeds give equal sequences when no other thread draws numbers.
    State().store(seed, std::memory_order_relaxed);
}

} // namespace Velmoran::Random
