// Registers every file one level of folders below a folder as replaced in install pass 1, as the
// conflict-check pass of an install that rewrites a whole tree does, for timing against find:
//   conflict_register <folder>
// Prints the number of files registered and of objects in the model.
#include "bench/engine/FolderListing.h"
#include "core/File.h"
#include "installer/engine/ConflictManager.h"

#include <cstdio>
#include <string>
#include <vector>


int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: conflict_register <folder>\n");
        return 2;
    }
    // A tool's manager lives to the process's end.
    ConflictManager->LeaveModelToProcessEnd();
    std::string top = argv[1];
    FolderListing folders;
    if (!folders.Read(top))
        return 1;
    uint64_t registered = 0;
    int32_t worst = 0;
    for (const std::string& folder : folders.folders)
    {
        std::string path = top + "/" + folder;
        FolderListing files;
        if (!files.Read(path))
            return 1;
        for (const std::string& name : files.files)
        {
            InstallerStatus status =
                ConflictManager->AddFile(1, path + "/" + name, k_uninstallInfoNormal, k_conflictResolutionReplace, false);
            worst = std::max(worst, status.m_severity);
            ++registered;
        }
    }
    std::printf("%llu %zu\n", static_cast<unsigned long long>(registered), ConflictManager->Objects().size());
    return worst > k_severityWarning ? 1 : 0;
}
