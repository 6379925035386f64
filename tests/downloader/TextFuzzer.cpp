// Outside text through the URL list expansion and the Base64 decoder: the expansion never gives
// more than its cap, and the decoder never writes past the room it is given.
#include "downloader/MetaInfoInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace D = Velmoran::Downloader;
    if (size < 1 || size > (1u << 16))
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (D::ExpandUrlList(text).size() > D::k_maximumExpandedUrls)
        __builtin_trap();
    // The room comes from the first byte; the vector's own bound catches a write past it.
    std::vector<uint8_t> out(data[0]);
    if (D::Base64Decode(text.data(), text.size(), out.data(), out.size()) > out.size())
        __builtin_trap();
    return 0;
}
