// Big-endian fields of the Mac's on-disk records (sidecar headers, Finder information), read and
// written byte by byte so that the host's byte order never matters.
//
// Threading: pure functions.
#pragma once

#include <cstdint>

namespace Velmoran::Platform
{

inline uint32_t LoadBigEndian32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreBigEndian32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

inline uint16_t LoadBigEndian16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline void StoreBigEndian16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

inline uint64_t LoadBigEndian64(const uint8_t* p)
{
    return (uint64_t{LoadBigEndian32(p)} << 32) | LoadBigEndian32(p + 4);
}

inline void StoreBigEndian64(uint8_t* p, uint64_t value)
{
    StoreBigEndian32(p, static_cast<uint32_t>(value >> 32));
    StoreBigEndian32(p + 4, static_cast<uint32_t>(value));
}

} // namespace Velmoran::Platform
