#include "downloader/DownloaderClockInternal.h"

#include "core/Time.h"

#include <atomic>

namespace Velmoran::Downloader
{
namespace
{

std::atomic<const ClockSource*> s_source{nullptr};

} // namespace

uint64_t TickNanoseconds()
{
    const ClockSource* source = s_source.load(std::memory_order_acquire);
    return source ? source->tickNanoseconds(source->context) : Time::GetTickNanoseconds();
}

uint32_t TickMilliseconds()
{
    return static_cast<uint32_t>(TickNanoseconds() / 1000000);
}

uint32_t TickSeconds()
{
    return static_cast<uint32_t>(TickNanoseconds() / 1000000000);
}

int64_t CurrentTime()
{
    const ClockSource* source = s_source.load(std::memory_order_acquire);
    return source ? source->currentTime(source->context) : Time::GetCurrentTime();
}

void ReplaceClock(const ClockSource* source)
{
    if (source && (!source->tickNanoseconds || !source->currentTime))
        source = nullptr;
    s_source.store(source, std::memory_order_release);
}

} // namespace Velmoran::Downloader
