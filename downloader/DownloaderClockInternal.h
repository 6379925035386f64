// The one clock of the downloader's timing code: the monotonic tick counts (nanoseconds, and the
// millisecond and second counts derived from them) and the wall clock of the bandwidth
// estimator's phases. They are the core's clocks unless a test puts a source of its own in
// place, so that minutes of rate history or a connect deadline run without waiting.
//
// Threading: the readings may come from any thread; replace the source only while nothing
// that reads it runs, or with a source that is itself safe to read from every thread.
#pragma once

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

} // namespace Velmoran::Downloader
