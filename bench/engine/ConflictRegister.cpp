// Registers every file one level of folders below a folder as replaced in install pass 1, as the
// conflict-check pass of an install that rewrites a whole tree does, for timing against find:
//   conflict_register <folder>
// Prints the number of files registered and of objects in the model.
//
// An install takes its names from its file list; this program stands in for that list with one
// plain listing of each folder (names and kinds as the folder's entries give them, no look at any
// file), so that what it times beside the registration is no more than find's own walk.
#include "installer/engine/ConflictManager.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{

struct Names
{
    std::vector<std::string> files; // links among them, never followed
    std::vector<std::string> folders;
};

// The names in the folder `name` of the open folder `at`.
bool List(int at, const char* name, Names& names)
{
    const int folder = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    alignas(dirent64) char buffer[32 * 1024];
    bool read = true;
    for (;;)
    {
        const long got = syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (got <= 0)
        {
            read = got == 0;
            break;
        }
        for (long offset = 0; offset < got;)
        {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN)
            {
                struct stat status;
                if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
            }
            (type == DT_DIR ? names.folders : names.files).emplace_back(entry->d_name);
        }
    }
    close(folder);
    return read;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: conflict_register <folder>\n");
        return 2;
    }
    // A tool's manager lives to the process's end.
    ConflictManager->LeaveModelToProcessEnd();
    const std::string top = argv[1];
    const int topFolder = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH);
    Names folders;
    if (topFolder < 0 || !List(topFolder, ".", folders))
        return 1;
    uint64_t registered = 0;
    int32_t worst = 0;
    std::string path;
    for (const std::string& folder : folders.folders)
    {
        Names files;
        if (!List(topFolder, folder.c_str(), files))
            return 1;
        path = top + "/" + folder + "/";
        const size_t folderLength = path.size();
        for (const std::string& name : files.files)
        {
            path.resize(folderLength);
            path += name;
            InstallerStatus status =
                ConflictManager->AddFile(1, path, k_uninstallInfoNormal, k_conflictResolutionReplace, false);
            worst = std::max(worst, status.m_severity);
            ++registered;
        }
    }
    close(topFolder);
    std::printf("%llu %zu\n", static_cast<unsigned long long>(registered), ConflictManager->Objects().size());
    return worst > k_severityWarning ? 1 : 0;
}
