// Outside bytes through the HTTP client's data and close handlers, once whole and once in
// splits the input chooses: what is reported never depends on where the bytes were split, and
// a body never exceeds the limit.
#include "downloader/HttpGetClientInternal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

namespace D = Velmoran::Downloader;

struct Report
{
    std::vector<std::string> lines;
};

int Record(int event, uint32_t status, void* context, const uint8_t* body, uint32_t length)
{
    if (length > D::k_httpBodyLimit)
        __builtin_trap();
    static_cast<Report*>(context)->lines.push_back(std::to_string(event) + " " + std::to_string(status) + " " +
                                                   (body ? std::string(reinterpret_cast<const char*>(body), length)
                                                         : std::string("-")));
    return 0;
}

D::ConnHandle NoRedirect(const std::string& location, D::HttpRequest& from)
{
    static_cast<Report*>(from.context)->lines.push_back("redirect " + location);
    return 1;
}

Report Run(const uint8_t* data, size_t size, const std::vector<size_t>& splits)
{
    Report report;
    D::HttpRequest request;
    request.context = &report;
    request.callback = Record;
    request.redirectStart = NoRedirect;
    size_t at = 0;
    for (size_t split : splits)
    {
        uint32_t length = static_cast<uint32_t>(split - at);
        D::HttpOnData(request, data + at, &length);
        if (length != split - at)
            __builtin_trap();
        at = split;
    }
    uint32_t length = static_cast<uint32_t>(size - at);
    D::HttpOnData(request, data + at, &length);
    D::HttpOnClose(request);
    return report;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1u << 16))
        return 0;
    // The first two bytes seed the split points.
    uint32_t seed = data[0] | (data[1] << 8);
    data += 2;
    size -= 2;
    std::vector<size_t> splits;
    for (size_t at = 0;;)
    {
        seed = seed * 1103515245u + 12345u;
        at += 1 + (seed >> 16) % 17;
        if (at >= size)
            break;
        splits.push_back(at);
    }
    if (Run(data, size, {}).lines != Run(data, size, splits).lines)
        __builtin_trap();
    return 0;
}
