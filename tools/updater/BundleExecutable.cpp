// The bundle's executable, what a launcher starts: from its first code on it holds SIGINT and
// SIGTERM back, then becomes the updater itself (OrhUpdaterBody beside it), whose handlers take
// the requests held meanwhile as stops. The updater's loader maps some 80 libraries (the toolkit
// among them) before any of its code runs; a request to stop that came then would otherwise end
// the process with the signal's default. This program maps none: it is linked statically and
// uses nothing but the C library.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace
{

constexpr char k_body[] = "OrhUpdaterBody";

// Before main and anything of the C++ runtime that may come first.
__attribute__((constructor(101))) void HoldStopSignals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name the C runtime calls.
int main(int, char** argv)
{
    // The body lies in the same folder; signals held back and pending stay so across the exec.
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - sizeof k_body);
    if (length > 0 && static_cast<size_t>(length) < sizeof path - sizeof k_body)
    {
        path[length] = '\0';
        if (char* slash = std::strrchr(path, '/'))
        {
            std::memcpy(slash + 1, k_body, sizeof k_body);
            execv(path, argv);
        }
    }
    std::fprintf(stderr, "OrhUpdater: %s does not start beside the program (%s).\n", k_body, std::strerror(errno));
    return 3;
}
