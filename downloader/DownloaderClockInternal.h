// The one clock of the downloader's timing code: the monotonic tick counts (nanoseconds, and the
// millisecond and second counts derived from them) and the wall clock of the bandwidth
// estimator's phases. They are the core's clocks unless a test puts a source of its own in
// place, so that minutes of rate history or a connect deadline run without waiting.
//
// Threading: the readings may come from any thread; replace the source only while nothing
// that reads it runs, or with a source that is itself safe to read from every thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace Velmoran::Downloader
{

struct ClockSource
{
    uint64_t (*tickNanoseconds)(void* context) = nullptr;
    // Nanoseconds since 2000-01-01 00:00:00 UTC.
    int64_t (*currentTime)(void* context) = nullptr;
    void* context = nullptr;
};

uint64_t TickNanoseconds();
// Low 32 bits of the counts: compare differences, not values.
uint32_t TickMilliseconds();
uint32_t TickSeconds();
int64_t CurrentTime();

// Puts the source in place; null (or a source with an empty field) restores the core's clocks.
// The source must stay alive until it is replaced.
void ReplaceClock(const ClockSource* source);

// The slot of the source in place, kept in the downloader's context: ClockSlot makes the context,
// LiveClockSlot is null before its first use and once the process's end took it (a reading then
// takes the core's clocks, so the clock never makes the context nor outlives it).
std::atomic<const ClockSource*>& ClockSlot();
std::atomic<const ClockSource*>* LiveClockSlot();

} // namespace Velmoran::Downloader
