#include "downloader/DownloaderClockInternal.h"

#include "core/Time.h"
#include "downloader/DownloaderContextInternal.h"

#include <atomic>

namespace Velmoran::Downloader
{
uint64_t TickNanoseconds()
{
    const ClockSource* source = DownloaderContext::Process().Clock().load(std::memory_order_acquire);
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
    const ClockSource* source = DownloaderContext::Process().Clock().load(std::memory_order_acquire);
    return source ? source->currentTime(source->context) : Time::GetCurrentTime();
}

void ReplaceClock(const ClockSource* source)
{
    if (source && (!source->tickNanoseconds || !source->currentTime))
        source = nullptr;
    DownloaderContext::Process().Clock().store(source, std::memory_order_release);
}

} // namespace Velmoran::Downloader
