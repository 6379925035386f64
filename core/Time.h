// The core's clocks: monotonic tick counts since system start, the current time as signed
// 64-bit nanoseconds since 2000-01-01 00:00:00 UTC, calendar conversion of such values,
// times of day on 2000-01-01, and a small pseudo-random source seeded from the clock.
// Every function may be called from any thread.
#pragma once

#include <cstdint>

namespace Velmoran::Time
{

// Seconds between the Unix epoch and the time values' epoch, 2000-01-01 00:00:00 UTC.
inline constexpr int64_t k_epochOffsetSeconds = 946684800;
inline constexpr int64_t k_nanosecondsPerSecond = 1000000000;

// A UTC calendar record. FromCalendar reads the first seven fields.
struct Calendar
{
    int32_t year = 0;       // e.g. 2008
    int32_t month = 0;      // 1-12
    int32_t day = 0;        // 1-31
    int32_t hour = 0;       // 0-23
    int32_t minute = 0;     // 0-59
    int32_t second = 0;     // 0-60
    int32_t nanosecond = 0; // 0-999999999
    int32_t weekday = 0;    // 0 Sunday to 6
    int32_t dayOfYear = 0;  // 0-365
};

// Fills the process-wide time base (start ticks, wall clock at that moment, tick factors).
// Runs once; the tick functions call it when needed.
void InitTimeBase();

// Monotonic counts since system start. The 32-bit forms are the low 32 bits of the count:
// compare differences (modulo 2^32), not values.
uint32_t GetTickSeconds();
uint32_t GetTickMilliseconds();
uint64_t GetTickMicroseconds();
uint64_t GetTickNanoseconds();

// Now, from the wall clock read once at start-up plus the monotonic ticks since, so later
// changes of the system clock do not move it.
int64_t GetCurrentTime();

// Calendar conversion (UTC). Out-of-range fields are normalised (25:00 is the next day).
int64_t FromCalendar(const Calendar& calendar);
void ToCalendar(int64_t time, Calendar& calendar);

// The text's "hours:minutes" on 2000-01-01; a field the text does not give counts as 0.
int64_t ParseTimeOfDay(const char* text);
// The current UTC hour and minute on 2000-01-01, comparable with ParseTimeOfDay.
int64_t GetTimeOfDay();

} // namespace Velmoran::Time

namespace Velmoran::Random
{

// A pseudo-random number from a process-wide state seeded with the millisecond tick count on
// first use. Not for secrets. Concurrent callers may receive equal numbers.
uint32_t Next();
// Replaces the state, so a test sees a known sequence (seed 0 gives 0x0000D3DC, 0xA704D665).
void SetSeedForTesting(uint32_t seed);

} // namespace Velmoran::Random
