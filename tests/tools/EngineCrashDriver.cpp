// The crash driver of the install engine: enginerun's own body over a prepared folder, under the
// fault-injecting layer. The folder holds B/int.DRQ (the internal archive) and G (the install);
// the run's messages go to m.log beside them.
#include "core/File.h"
#include "core/FileStack.h"
#include "tests/support/CrashHarness.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tools/enginerun/EngineRun.h"

#include <algorithm>
#include <cstdlib>
#include <new>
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

// Every deletion of old.txt fails, retries too: the file stays past the commit point.
int FailDelete(const std::string& folder)
{
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [](const Velmoran::File::FileStackRequest& request, int32_t* code)
        {
            std::string path = request.path != nullptr ? request.path : "";
            std::replace(path.begin(), path.end(), '\\', '/');
            if (request.operation != Velmoran::File::k_opDelete || path.size() < 8 ||
                path.compare(path.size() - 8, 8, "/old.txt") != 0)
                return false;
            *code = 8;
            return true;
        });
    return RunEngine(folder);
}

// The next allocation on this thread throws, as an allocation does when memory runs out.
thread_local bool t_failNextAllocation = false;

// The converter writing Readme.txt's new bytes runs out of memory in the middle of its output.
int ThrowInConverter(const std::string& folder)
{
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [](const Velmoran::File::FileStackRequest& request, int32_t*)
        {
            const std::string path = request.handle != nullptr && request.handle->path != nullptr ? request.handle->path
                                     : request.path != nullptr                                  ? request.path
                                                                                                : "";
            if ((request.operation == Velmoran::File::k_opWrite || request.operation == Velmoran::File::k_opWriteAt) &&
                path.find("Readme.txt") != std::string::npos && path.find(".temp") != std::string::npos)
            {
                t_failNextAllocation = true;
                delete new std::string(path);
            }
            return false;
        });
    return RunEngine(folder);
}

} // namespace

void* operator new(std::size_t size)
{
    if (t_failNextAllocation)
    {
        t_failNextAllocation = false;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

int main(int argc, char** argv)
{
    return Velmoran::Testing::CrashDriverMain(
        argc, argv,
        {{"install", RunEngine}, {"fail-move", FailMoveIntoPlace}, {"throw-in-converter", ThrowInConverter},
         {"fail-delete", FailDelete}});
}
