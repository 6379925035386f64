// Service names heard on the local network through the local-discovery name decoder, which must
// take any bytes; and names we make from any checksum and peer id read back as made.
#include "downloader/BTSessionInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace D = Velmoran::Downloader;
    if (size > 4096)
        return 0;
    const std::string name(reinterpret_cast<const char*>(data), size);
    uint32_t checksum = 0;
    std::string text;
    if (D::DecodeLocalServiceName(name, checksum, text) && text.empty())
        __builtin_trap();

    if (size < 4)
        return 0;
    uint32_t made = 0;
    std::memcpy(&made, data, 4);
    const std::string peerId(reinterpret_cast<const char*>(data) + 4, std::min<size_t>(size - 4, 20));
    const std::string printable = D::PrintableString(peerId, false);
    if (printable.empty())
        return 0;
    if (!D::DecodeLocalServiceName(D::LocalServiceName(made, peerId), checksum, text) || checksum != made ||
        text != printable)
        __builtin_trap();
    return 0;
}
