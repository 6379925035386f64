/*
 * Keeps one process-wide stop flag that is set, read and cleared with relaxed ordering, since no
 * other data is published through it.
 */
#include "installer/app/StopRequestInternal.h"

#include <atomic>

namespace
{

std::atomic<bool> s_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

} // namespace

void RequestStop()
{
    s_stopRequested.store(true, std::memory_order_relaxed);
}

bool IsStopRequested()
{
    return s_stopRequested.load(std::memory_order_relaxed);
}

void ClearStopRequest()
{
    s_stopRequested.store(false, std::memory_order_relaxed);
}
