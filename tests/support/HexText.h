// Bytes as lower-case hexadecimal text, the way digest tools print them, so tests can compare
// digests with a tool's output, and such text back to bytes. No state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

inline std::string Hex(const uint8_t* bytes, size_t size)
{
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i)
    {
        text += k_digits[bytes[i] >> 4];
        text += k_digits[bytes[i] & 15];
    }
    return text;
}

// Two digits a byte, either case; an odd last digit is ignored.
inline std::vector<uint8_t> FromHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
    {
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

} // namespace Velmoran::Testing
