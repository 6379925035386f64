/*
 * Routes the tick and the sleep of deadline waits to a replacement source or to the system's,
 * chosen on each call through one atomic pointer.
 */
#include "core/WaitClock.h"

#include "core/Thread.h"
#include "core/Time.h"

#include <atomic>

namespace Velmoran::WaitClock
{

namespace
{

std::atomic<const Source*> s_source{nullptr};
Source s_replacement;

} // namespace

uint32_t GetTickMilliseconds()
{
    const Source* source = s_source.load();
    return source ? source->tickMilliseconds(source->context) : Time::GetTickMilliseconds();
}

void Sleep(uint32_t milliseconds)
{
    const Source* source = s_source.load();
    if (source)
        source->sleep(source->context, milliseconds);
    else
        Thread::Sleep(milliseconds);
}

void Replace(const Source* source)
{
    s_source = nullptr;
    if (!source || !source->tickMilliseconds || !source->sleep)
        return;
    // Copied, so only the source's context must outlive this call, not the Source object itself.
    s_replacement = *source;
    s_source = &s_replacement;
}

} // namespace Velmoran::WaitClock
