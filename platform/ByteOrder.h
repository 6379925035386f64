// Fixed-order fields of stored formats: little-endian for archives and digests, big-endian for
// the Mac's on-disk records and network words. Read and written byte by byte, so the host's
// byte order never matters and unaligned positions are fine.
//
// Threading: pure functions.
#pragma once

#include <cstdint>

namespace Velmoran
{

inline uint16_t LoadLittle16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t LoadLittle32(const uint8_t* p)
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Low word first.
inline uint64_t LoadLittle64(const uint8_t* p)
{
    return uint64_t{LoadLittle32(p)} | (uint64_t{LoadLittle32(p + 4)} << 32);
}

inline void StoreLittle16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void StoreLittle32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

inline void StoreLittle64(uint8_t* p, uint64_t value)
{
    StoreLittle32(p, static_cast<uint32_t>(value));
    StoreLittle32(p + 4, static_cast<uint32_t>(value >> 32));
}

inline uint16_t LoadBig16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t LoadBig32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// High word first.
inline uint64_t LoadBig64(const uint8_t* p)
{
    return (uint64_t{LoadBig32(p)} << 32) | uint64_t{LoadBig32(p + 4)};
}

inline void StoreBig16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

inline void StoreBig32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

inline void StoreBig64(uint8_t* p, uint64_t value)
{
    StoreBig32(p, static_cast<uint32_t>(value >> 32));
    StoreBig32(p + 4, static_cast<uint32_t>(value));
}

// A four-character code (file type, creator, unit identifier) from its four characters, the
// first most significant: the number the Mac's records store big-endian.
constexpr uint32_t FourCharCode(const char* chars)
{
    return (uint32_t{static_cast<uint8_t>(chars[0])} << 24) |
           (uint32_t{static_cast<uint8_t>(chars[1])} << 16) |
           (uint32_t{static_cast<uint8_t>(chars[2])} << 8) | uint32_t{static_cast<uint8_t>(chars[3])};
}

} // namespace Velmoran
