// Little-endian fields of archive files, read and written byte by byte so that the host's
// byte order never matters and unaligned positions are fine.
//
// Threading: pure functions.
#pragma once

#include <cstdint>

namespace Velmoran::Darqa
{

inline std::uint16_t LoadLittle16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t LoadLittle32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Low word first, as every 64-bit field of the format is stored.
inline std::uint64_t LoadLittle64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(LoadLittle32(p)) |
           (static_cast<std::uint64_t>(LoadLittle32(p + 4)) << 32);
}

inline void StoreLittle16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void StoreLittle32(std::uint8_t* p, std::uint32_t value)
{
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value >> 16);
    p[3] = static_cast<std::uint8_t>(value >> 24);
}

inline void StoreLittle64(std::uint8_t* p, std::uint64_t value)
{
    StoreLittle32(p, static_cast<std::uint32_t>(value));
    StoreLittle32(p + 4, static_cast<std::uint32_t>(value >> 32));
}

} // namespace Velmoran::Darqa
