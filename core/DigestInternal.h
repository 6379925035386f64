// The two SHA-1 block functions behind SHA1Transform (the processor's SHA instructions where it
// has them, portable code elsewhere), visible to tests so each can be checked on any machine
// that runs both.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmoran::DigestInternal
{

bool HasSHA1Hardware();
void SHA1TransformPortable(uint32_t state[5], const uint8_t* blocks, size_t blockCount);
// Only for a processor where HasSHA1Hardware is true.
void SHA1TransformHardware(uint32_t state[5], const uint8_t* blocks, size_t blockCount);

} // namespace Velmoran::DigestInternal
