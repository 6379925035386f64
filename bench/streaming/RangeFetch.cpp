// Fetches a whole file in ranges of the given size through FetchRange from its stored form on a
// server and prints the MD5 of the bytes it assembled (bench/streaming/range-fetch-vs-curl.sh
// times it against one curl process fetching the same stored ranges, and md5sum).
#include "core/Digest.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/RangeTransportInternal.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace Velmoran;
    if (argc != 6)
    {
        std::fprintf(stderr, "usage: range_fetch URL SIZE MD5SIZE SPLITSIZE RANGE\n");
        return 2;
    }
    const int64_t size = std::atoll(argv[2]);
    const int64_t range = std::atoll(argv[5]);
    File::Manifests::TransportItem transport("bench");
    transport.m_md5Size = std::atoi(argv[3]);
    transport.m_splitSize = std::atoi(argv[4]);
    Streaming::TransportRecord record{argv[1], &transport, 1};
    std::vector<uint8_t> buffer(static_cast<size_t>(range));
    MD5Context context;
    MD5Init(&context);
    for (int64_t offset = 0; offset < size; offset += range)
    {
        const auto length = static_cast<uint32_t>(std::min(range, size - offset));
        std::string error;
        if (!Streaming::FetchRange(record, offset, length, size, buffer.data(), {}, &error))
        {
            std::fprintf(stderr, "range_fetch: %s\n", error.c_str());
            return 1;
        }
        MD5Update(&context, buffer.data(), length);
    }
    uint8_t digest[16];
    MD5Final(&context, digest);
    for (uint8_t byte : digest)
        std::printf("%02x", byte);
    std::printf("\n");
    return 0;
}
