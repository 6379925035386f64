// Registers every file of a list as replaced in install pass 1, as the conflict-check pass of an
// install that rewrites a whole tree does, for timing against find:
//   conflict_register <folder> <list>
// The list holds one path a line, relative to the folder (FOLDER/NAME), as an install's file list
// gives the names it registers: so what is timed is the registration alone, whose probes list each
// folder once, as find's walk does. Prints the number of files registered and of objects in the
// model.
#include "installer/engine/ConflictManager.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/types.h>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: conflict_register <folder> <list>\n");
        return 2;
    }
    // A tool's manager lives to the process's end.
    ConflictManager->LeaveModelToProcessEnd();
    std::FILE* list = std::fopen(argv[2], "rb");
    if (!list)
    {
        std::fprintf(stderr, "conflict_register: cannot open %s\n", argv[2]);
        return 1;
    }
    uint64_t registered = 0;
    int32_t worst = 0;
    std::string path = std::string(argv[1]) + "/";
    const size_t topLength = path.size();
    // Line by line, so that the list's text is not counted in the model's memory.
    char* line = nullptr;
    size_t capacity = 0;
    for (ssize_t length; (length = getline(&line, &capacity, list)) > 0;)
    {
        if (line[length - 1] == '\n')
            --length;
        if (length == 0)
            continue;
        path.resize(topLength);
        path.append(line, static_cast<size_t>(length));
        InstallerStatus status =
            ConflictManager->AddFile(1, path, k_uninstallInfoNormal, k_conflictResolutionReplace, false);
        worst = std::max(worst, status.m_severity);
        ++registered;
    }
    std::free(line);
    std::fclose(list);
    std::printf("%llu %zu\n", static_cast<unsigned long long>(registered), ConflictManager->Objects().size());
    return worst > k_severityWarning ? 1 : 0;
}
