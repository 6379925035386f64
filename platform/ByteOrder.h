// Little-endian fields of the file formats the installer reads and writes (PTC patches, RIFF/WAVE
// headers), loaded and stored byte by byte so that the host's byte order never matters and
// unaligned positions are fine. Big-endian Mac records have platform/BigEndian.h.
//
// Threading: pure functions.
#pragma once

#include <cstdint>

namespace Velmoran::Platform
{

inline uint16_t LoadLittleEndian16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t LoadLittleEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline void StoreLittleEndian16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void StoreLittleEndian32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

} // namespace Velmoran::Platform
