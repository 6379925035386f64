// The floor of registering every file one level of folders below a folder as replaced: only the
// probes the conflict checks require of an existing file, each the cheapest way the system offers.
// Each folder is opened and listed once (the listing names the files, as the caller's walk would,
// and answers each name's kind and that no temporary name beside it is taken); each regular file
// gets the trial open for writing that tells a file in use, through the folder's descriptor.
// No model, no paths built, nothing kept:
//   register_floor <folder>
// Prints the number of files probed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace
{

// The names of one folder by kind, read through its descriptor.
struct Listing
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::unordered_set<std::string> names;
};

bool List(int folder, Listing& listing)
{
    const int descriptor = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
    if (!dir)
        return false;
    while (dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN)
        {
            struct stat status;
            if (fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_LNK;
        }
        listing.names.insert(name);
        if (type == DT_DIR)
            listing.folders.push_back(name);
        else
            listing.files.push_back(name);
    }
    closedir(dir);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: register_floor <folder>\n");
        return 2;
    }
    const int top = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH);
    Listing folders;
    if (top < 0 || !List(top, folders))
        return 1;
    unsigned long long probed = 0;
    unsigned long long inUse = 0;
    for (const std::string& name : folders.folders)
    {
        const int folder = openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_PATH);
        Listing files;
        if (folder < 0 || !List(folder, files))
            return 1;
        for (const std::string& file : files.files)
        {
            ++probed;
            // The temporary name beside it must be free; the listing says so.
            if (files.names.count(file + ".temp"))
                continue;
            const int open = openat(folder, file.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
            if (open < 0)
                inUse += errno == ETXTBSY || errno == EACCES || errno == EPERM ? 1 : 0;
            else
                close(open);
        }
        close(folder);
    }
    close(top);
    std::printf("%llu %llu\n", probed, inUse);
    return 0;
}
