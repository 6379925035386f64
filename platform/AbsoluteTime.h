// Stand-in for the Mac's absolute time: a monotonic counter since system start and
// the ratio that turns its ticks into nanoseconds. Safe to call from any thread.
#pragma once

#include <cstdint>

namespace Velmoran::Platform
{

// Current value of the monotonic counter (CLOCK_MONOTONIC, in ticks).
uint64_t AbsoluteTime();

// Nanoseconds per tick as numerator / denominator (both non-zero).
void AbsoluteTimebase(uint32_t& numerator, uint32_t& denominator);

} // namespace Velmoran::Platform
