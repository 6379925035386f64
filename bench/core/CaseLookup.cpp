// Times new names and missing names in one large folder, through the File API (which matches
// names case-insensitively) and through the bare system calls, for
// bench/core/case-lookup-vs-syscalls.sh:
//   case_lookup <empty folder> [creates] [lookups]
// creates new files in <folder>/ours with File::Open and in <folder>/system with open(2), then
// asks for as many names that are in neither with File::Exists and with stat(2).
#include "core/File.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace Velmoran;

namespace
{

using Clock = std::chrono::steady_clock;

// The steady clock never steps back, so a change of the system time during a run cannot distort
// the figure.
double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The index is padded to six digits, so stem "Entry" and index 7 give folder + "/Entry000007.dat";
// an index above 999999 just makes the name longer. Both sides build their names here inside the
// timed loops, so that cost falls on both.
std::string Name(const std::string& folder, const char* stem, long index)
{
    char name[64];
    std::snprintf(name, sizeof name, "/%s%06ld.dat", stem, index);
    return folder + name;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4)
    {
        std::fprintf(stderr, "usage: case_lookup <empty folder> [creates] [lookups]\n");
        return 2;
    }
    long creates = argc > 2 ? std::atol(argv[2]) : 20000;
    long lookups = argc > 3 ? std::atol(argv[3]) : 1000;
    std::string ours = std::string(argv[1]) + "/ours";
    std::string system = std::string(argv[1]) + "/system";
    // mkdir fails on a name that exists, so a folder left from an earlier run stops the program
    // here. Both sides therefore start with an empty folder, which the exclusive creates below
    // rely on.
    if (mkdir(ours.c_str(), 0777) != 0 || mkdir(system.c_str(), 0777) != 0)
    {
        std::perror("mkdir");
        return 1;
    }

    Clock::time_point start = Clock::now();
    for (long i = 0; i < creates; ++i)
    {
        File::FileHandle* handle = nullptr;
        // Closing is part of the timed work here and in the open(2) loop, and it keeps the number
        // of open handles from growing with the count.
        if (!File::Open(Name(ours, "Entry", i).c_str(), File::k_modeCreateNewForWrite, &handle) ||
            !File::Close(handle))
            return 1;
    }
    double oursCreate = SecondsSince(start);

    start = Clock::now();
    for (long i = 0; i < creates; ++i)
    {
        // O_EXCL makes an existing name an error, so each pass must create a file and cannot
        // merely reopen one.
        int descriptor = open(Name(system, "Entry", i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
        if (descriptor < 0 || close(descriptor) != 0)
            return 1;
    }
    double systemCreate = SecondsSince(start);

    start = Clock::now();
    for (long i = 0; i < lookups; ++i)
    {
        // The stem differs from the one used for the creates, so none of these names exists in the
        // folder just filled. An answer other than File::missing ends the run.
        if (File::Exists(Name(ours, "Missing", i).c_str()) != File::missing)
            return 1;
    }
    double oursLookup = SecondsSince(start);

    start = Clock::now();
    for (long i = 0; i < lookups; ++i)
    {
        struct stat status;
        if (stat(Name(system, "Missing", i).c_str(), &status) == 0)
            return 1;
    }
    double systemLookup = SecondsSince(start);

    std::printf("%-40s %10.4f s\n", ("File::Open, " + std::to_string(creates) + " new files").c_str(), oursCreate);
    std::printf("%-40s %10.4f s\n", ("open(2), " + std::to_string(creates) + " new files").c_str(), systemCreate);
    std::printf("%-40s %10.4f s\n", ("File::Exists, " + std::to_string(lookups) + " missing names").c_str(),
                oursLookup);
    std::printf("%-40s %10.4f s\n", ("stat(2), " + std::to_string(lookups) + " missing names").c_str(),
                systemLookup);
    // Above 1 the File API took longer: 0.30 s against 0.20 s prints 1.50.
    std::printf("ratio creates File::Open : open(2)      = %.2f\n", oursCreate / systemCreate);
    std::printf("ratio missing File::Exists : stat(2)    = %.2f\n", oursLookup / systemLookup);
    return 0;
}
