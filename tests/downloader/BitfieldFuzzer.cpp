// A peer's bitfield message: whatever its length and body, the set holds exactly the piece count,
// counts its clear bits right, and packs back into a body that unpacks to the same set.
#include "downloader/BitfieldInternal.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    // The first three bytes give a piece count up to 2^24; the rest is the body.
    const int32_t length = static_cast<int32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) % (1 << 20);
    using Velmoran::Downloader::Bitfield;
    const Bitfield field = Bitfield::FromBytes(length, data + 3, size - 3);
    if (field.Length() != length)
        __builtin_trap();
    int32_t missing = 0;
    for (int32_t i = 0; i < length; ++i)
    {
        const size_t byte = static_cast<size_t>(i) / 8;
        const bool expected = byte + 3 < size && (data[3 + byte] & (0x80 >> (i % 8))) != 0;
        if (field.Get(i) != expected)
            __builtin_trap();
        missing += expected ? 0 : 1;
    }
    if (field.Missing() != missing)
        __builtin_trap();
    const std::string packed = field.ToString();
    if (packed.size() != (static_cast<size_t>(length) + 7) / 8)
        __builtin_trap();
    const Bitfield again =
        Bitfield::FromBytes(length, reinterpret_cast<const uint8_t*>(packed.data()), packed.size());
    if (again.ToString() != packed || again.Missing() != missing)
        __builtin_trap();
    return 0;
}
