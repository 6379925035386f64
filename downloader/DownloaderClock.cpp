/*
 * Serves each reading from the clock source in place or, without one, from the core's clocks;
 * milliseconds and seconds are divided down from the same nanosecond tick.
 */
#include "downloader/DownloaderClockInternal.h"

#include "core/Time.h"

#include <atomic>

namespace Velmoran::Downloader
{
namespace
{

const ClockSource* SourceInPlace()
{
    const std::atomic<const ClockSource*>* slot = LiveClockSlot();
    return slot ? slot->load(std::memory_order_acquire) : nullptr;
}

} // namespace

uint64_t TickNanoseconds()
{
    const ClockSource* source = SourceInPlace();
    return source ? source->tickNanoseconds(source->context) : Time::GetTickNanoseconds();
}

uint32_t TickMilliseconds()
{
    // The millisecond count wraps to 0 after about 49.7 days.
    return static_cast<uint32_t>(TickNanoseconds() / 1000000);
}

uint32_t TickSeconds()
{
    return static_cast<uint32_t>(TickNanoseconds() / 1000000000);
}

int64_t CurrentTime()
{
    const ClockSource* source = SourceInPlace();
    return source ? source->currentTime(source->context) : Time::GetCurrentTime();
}

void ReplaceClock(const ClockSource* source)
{
    if (source && (!source->tickNanoseconds || !source->currentTime))
        source = nullptr;
    // Release pairs with the acquire in SourceInPlace, so a reader sees the source's fields filled
    // in.
    ClockSlot().store(source, std::memory_order_release);
}

} // namespace Velmoran::Downloader
