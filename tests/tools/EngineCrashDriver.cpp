// The crash driver of the install engine: enginerun's own body over a prepared folder, under the
// fault-injecting layer. The folder holds B/int.DRQ (the internal archive) and G (the install);
// the run's messages go to m.log beside them.
#include "core/FileStack.h"
#include "tests/support/CrashHarness.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tools/enginerun/EngineRun.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{

int RunEngine(const std::string& folder)
{
    const std::string path = folder + "/B/x";
    const std::string destination = folder + "/G/";
    const std::string log = folder + "/m.log";
    const std::vector<const char*> argv = {"enginerun",          "--path",   path.c_str(),   "--patchlist",
                                           "int.DRQ",            "--errors", log.c_str(),    "--destination",
                                           destination.c_str(),  nullptr};
    return EngineRun::Main(int(argv.size()) - 1, argv.data());
}

// Every move of the new folder into place fails, retries too, so the resolution gives up after
// what it had moved aside; moving that back still works.
int FailMoveIntoPlace(const std::string& folder)
{
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [](const Velmoran::File::FileStackRequest& request, int32_t* code)
        {
            std::string to = request.secondPath != nullptr ? request.secondPath : "";
            std::replace(to.begin(), to.end(), '\\', '/');
            if (request.operation != Velmoran::File::k_opMove || to.size() < 8 ||
                to.compare(to.size() - 8, 8, "/G/Cache") != 0)
                return false;
            *code = 8;
            return true;
        });
    return RunEngine(folder);
}

} // namespace

int main(int argc, char** argv)
{
    return Velmoran::Testing::CrashDriverMain(argc, argv, {{"install", RunEngine}, {"fail-move", FailMoveIntoPlace}});
}
