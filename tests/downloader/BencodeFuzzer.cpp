// Outside bencoding as a tracker answer or a metainfo file brings it: whatever the bytes, the
// decoder ends inside the buffer, and a value it accepts is written back (integers and strings
// in their canonical forms) into bytes that decode to the same value.
#include "downloader/BencodeInternal.h"

#include "tests/downloader/support/BencodeText.h"

#include <cstddef>
#include <cstdint>
#include <string>

using Velmoran::Downloader::BencodeValue;
using Velmoran::Testing::WriteBencode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const auto length = static_cast<uint32_t>(size);
    uint32_t position = 0;
    const BencodeValue value = Velmoran::Downloader::DecodeValue(data, position, length);
    if (value.Kind() == BencodeValue::k_invalid)
        return 0;
    if (position > length)
        __builtin_trap();
    const std::string encoded = WriteBencode(value);
    uint32_t again = 0;
    const BencodeValue decoded = Velmoran::Downloader::DecodeValue(
        reinterpret_cast<const uint8_t*>(encoded.data()), again, static_cast<uint32_t>(encoded.size()));
    if (again != encoded.size() || WriteBencode(decoded) != encoded)
        __builtin_trap();
    return 0;
}
