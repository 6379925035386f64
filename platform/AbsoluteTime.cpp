/*
 * Reads the system's monotonic clock as a 64-bit count of nanoseconds.
 */
#include "platform/AbsoluteTime.h"

#include <ctime>

namespace Velmoran::Platform
{

uint64_t AbsoluteTime()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void AbsoluteTimebase(uint32_t& numerator, uint32_t& denominator)
{
    // The counter already counts nanoseconds.
    numerator = 1;
    denominator = 1;
}

} // namespace Velmoran::Platform
