// Reads an installer file list as the engine's start does, for timing against XML tools: parses
// it, then runs the validating and the sizing pass over the operations.
//   parse_file_list <file list>
// The element classes are stand-ins that accept any attribute, so the time is the parser's and
// the passes', not that of any class.
#include "installer/engine/FileListParser.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/OperationList.h"
#include "installer/engine/OperationRegistry.h"

#include <cstdio>

namespace
{

class StandIn final : public FileOperation
{
public:
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override
    {
        m_installDuration = 1.0f;
        m_diskSpace = 4096;
        return InstallerStatus();
    }
    InstallerStatus Execute() override { return InstallerStatus(); }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: parse_file_list <file list>\n");
        return 2;
    }
    for (const char* name : {"BeginInstall", "OpenPass", "Repack", "FinishInstall"})
    {
        RegisterOperationClass(name, [](FileOperation*& operation, const char**)
                               {
                                   operation = new StandIn;
                                   return InstallerStatus();
                               });
    }
    OperationList list;
    const InstallerStatus parsed = ParseFileListFromFile(argv[1], list);
    ResultList results;
    const bool sized = list.Validate(results) && list.CalculateDiskSpaceAndInstallDuration(results);
    std::printf("%zu operations, %llu bytes\n", list.GetCount(), (unsigned long long)list.GetTotalInstallSize());
    return parsed.m_severity < 3 && sized ? 0 : 1;
}
