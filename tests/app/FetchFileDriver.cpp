// Runs one file fetch in a process of its own, so a test can cap that process's address space:
//   app_fetch_file_driver URL DESTINATION
// Exits 0 when the fetcher reports the body written whole, 1 otherwise.
#include "installer/app/GlintFetchersInternal.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s URL DESTINATION\n", argv[0]);
        return 2;
    }
    int32_t status = 0;
    const bool fetched = Glint::FileFetcher::Fetch(argv[1], argv[2], 120000, &status);
    if (!fetched)
        std::fprintf(stderr, "fetch failed, HTTP status %d\n", static_cast<int>(status));
    return fetched ? 0 : 1;
}
