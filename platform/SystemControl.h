// Stand-in for the system's query of machine values by name, for the names the core reads:
// "hw.ncpu" (processors this process may run on), "hw.physicalcpu" (distinct cores),
// "hw.cpufrequency" (hertz, 64-bit), "hw.memsize" (bytes, 64-bit) and the processor feature
// flags "hw.optional.mmx", "hw.optional.sse", "hw.optional.sse2", "hw.optional.sse3",
// "hw.optional.sse4" and "hw.optional.altivec" (32-bit, 1 when present). Safe from any thread.
#pragma once

#include <cstddef>

namespace Velmoran::Platform
{

// Copies the named value into value (32-bit values need 4 bytes, 64-bit ones 8) and stores its
// size in *length. Returns 0, or -1 with errno ENOENT for a name that this machine cannot
// answer and ENOMEM for a buffer that is too small.
int SystemControlByName(const char* name, void* value, size_t* length);

} // namespace Velmoran::Platform
