// Bytes as lower-case hexadecimal text, the way digest tools print them, so tests can compare
// digests with a tool's output. No state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmoran::Testing
{

inline std::string Hex(const uint8_t* bytes, size_t size)
{
    static const char k_digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i)
    {
        text += k_digits[bytes[i] >> 4];
        text += k_digits[bytes[i] & 15];
    }
    return text;
}

} // namespace Velmoran::Testing
