// Streams one URL into a file through the self-update's file fetcher, on the calling thread as
// the replacement thread does, and prints the size written; bench/app/fetch-vs-curl.sh times it
// against curl -o on the same server.
//   fetch_file URL DESTINATION
#include "installer/app/GlintFetchersInternal.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s URL DESTINATION\n", argv[0]);
        return 2;
    }
    int32_t status = 0;
    if (!Glint::FileFetcher::Fetch(argv[1], argv[2], 600000, &status))
    {
        std::fprintf(stderr, "the fetch failed (HTTP status %d)\n", status);
        return 1;
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(argv[2], error);
    if (error)
        return 1;
    std::printf("%llu\n", static_cast<unsigned long long>(size));
    return 0;
}
