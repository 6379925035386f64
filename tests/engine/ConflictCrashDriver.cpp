// The crash driver of the conflict manager: the shared plan carried out by the real manager,
// with phase markers around the resolution.
#include "tests/engine/ConflictScenario.h"
#include "tests/support/CrashHarness.h"

#include <string>
#include <vector>

namespace
{

int InstallScenario(const std::string& tree)
{
    class ConflictManager manager;
    std::vector<InstallerStatus> list;
    if (!ConflictScenario::Register(manager, tree))
        return 10;
    if (!manager.CreateObjects(list))
    {
        manager.UncreateObjects(list);
        return 11;
    }
    Velmoran::Testing::WritePhaseMarker("created");
    for (const ConflictScenario::Output& output : ConflictScenario::Outputs())
    {
        if (!ConflictScenario::Write(manager, tree, output))
        {
            manager.UncreateObjects(list);
            return 12;
        }
    }
    Velmoran::Testing::WritePhaseMarker("resolving");
    if (!manager.ResolveConflicts(list))
    {
        manager.UncreateObjects(list);
        return 13;
    }
    Velmoran::Testing::WritePhaseMarker("resolved");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return Velmoran::Testing::CrashDriverMain(argc, argv, {{"install", InstallScenario}});
}
