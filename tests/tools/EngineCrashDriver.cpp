// The crash driver of the install engine: enginerun's own body over a prepared folder, under the
// fault-injecting layer. The folder holds B/int.DRQ (the internal archive) and G (the install);
// the run's messages go to m.log beside them.
// Its own fsync, fdatasync and syncfs tell the fault layer of every sync the code makes, as the
// calls go to the system: the durability check counts those, never what the code says it synced.
// This program replaces operator new and delete with malloc and free (to make one allocation
// throw); the compiler, seeing the standard names inlined into each other, takes them for a
// mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "core/File.h"
#include "core/FileStack.h"
#include "tests/support/CrashHarness.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tools/enginerun/EngineRun.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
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

// Every request of the operation whose path (with `destination`, the path it moves to) ends with
// the suffix fails, retries too.
void FailEvery(uint32_t operation, bool destination, std::string suffix)
{
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [=](const Velmoran::File::FileStackRequest& request, int32_t* code)
        {
            const char* named = destination ? request.secondPath : request.path;
            std::string path = named != nullptr ? named : "";
            std::replace(path.begin(), path.end(), '\\', '/');
            if (request.operation != operation || !path.ends_with(suffix))
                return false;
            *code = 8;
            return true;
        });
}

// Every move of the new folder into place fails, so the resolution gives up after what it had
// moved aside; moving that back still works.
int FailMoveIntoPlace(const std::string& folder)
{
    FailEvery(Velmoran::File::k_opMove, true, "/G/Cache");
    return RunEngine(folder);
}

// Moves onto a name fail: every one whose destination ends with the suffix, after the first `skip`.
struct FailedMoves
{
    std::string suffix;
    uint32_t skip;
};

void FailMovesOnto(std::vector<FailedMoves> rules)
{
    auto seen = std::make_shared<std::vector<uint32_t>>(rules.size(), 0);
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [=](const Velmoran::File::FileStackRequest& request, int32_t* code)
        {
            if (request.operation != Velmoran::File::k_opMove || request.secondPath == nullptr)
                return false;
            std::string path = request.secondPath;
            std::replace(path.begin(), path.end(), '\\', '/');
            for (size_t rule = 0; rule < rules.size(); ++rule)
            {
                if (!path.ends_with(rules[rule].suffix) || (*seen)[rule]++ < rules[rule].skip)
                    continue;
                *code = 5; // as an I/O error does
                return true;
            }
            return false;
        });
}

// Readme.txt's move into place fails, and so does putting the original back.
int FailReadmeAndItsRevert(const std::string& folder)
{
    FailMovesOnto({{"/G/Readme.txt", 0}});
    return RunEngine(folder);
}

// The same for the last file the plan replaces.
int FailLastReplacementAndItsRevert(const std::string& folder)
{
    FailMovesOnto({{"/G/Data/patch.DRQ", 0}});
    return RunEngine(folder);
}

// The last planned move (the new folder) fails, and of the reverts, Readme.txt's.
int FailLastMoveAndAnEarlierRevert(const std::string& folder)
{
    FailMovesOnto({{"/G/Cache", 0}, {"/G/Readme.txt", 1}});
    return RunEngine(folder);
}

// The last planned move fails, and so does moving the new Readme.txt back to its temporary name:
// both of its moves stand, and its temporary name is free.
int FailLastMoveAndANewFilesRevert(const std::string& folder)
{
    FailMovesOnto({{"/G/Cache", 0}, {"/G/Readme.txt.temp", 0}});
    return RunEngine(folder);
}

// Nothing new can be made in the game: a run gets as far as its recovery and changes nothing more.
int FailCreation(const std::string& folder)
{
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [](const Velmoran::File::FileStackRequest& request, int32_t* code)
        {
            std::string path = request.path != nullptr ? request.path : "";
            std::replace(path.begin(), path.end(), '\\', '/');
            const bool creates = (request.operation == Velmoran::File::k_opOpen &&
                                  (request.mode & Velmoran::File::k_modeMustExist) == 0) ||
                                 request.operation == Velmoran::File::k_opCreateDirectory;
            if (!creates || path.find("/G/") == std::string::npos)
                return false;
            *code = 8;
            return true;
        });
    return RunEngine(folder);
}

// The run stops before its first move until the test lets it go on: it writes "paused" beside the
// game, then waits (a minute at most) for "go" there.
int PauseBeforeTheMoves(const std::string& folder)
{
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [folder](const Velmoran::File::FileStackRequest& request, int32_t*)
        {
            static std::atomic<bool> s_paused{false};
            if (request.operation != Velmoran::File::k_opMove || s_paused.exchange(true))
                return false;
            const int marker = open((folder + "/paused").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (marker >= 0)
                close(marker);
            for (int waited = 0; waited < 600 && access((folder + "/go").c_str(), F_OK) != 0; ++waited)
                usleep(100000);
            return false;
        });
    return RunEngine(folder);
}

// Every deletion of old.txt fails: the file stays past the commit point.
int FailDelete(const std::string& folder)
{
    FailEvery(Velmoran::File::k_opDelete, false, "/old.txt");
    return RunEngine(folder);
}

// Every deletion of old.txt is refused as a folder closed to writing refuses it, and the second
// refusal sends the run SIGTERM, as a player or a launcher that gives up on the wait would.
int StopInAFailedDelete(const std::string& folder)
{
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [](const Velmoran::File::FileStackRequest& request, int32_t*)
        {
            static std::atomic<int> s_refused{0};
            std::string path = request.path != nullptr ? request.path : "";
            std::replace(path.begin(), path.end(), '\\', '/');
            if (request.operation != Velmoran::File::k_opDelete || !path.ends_with("/old.txt"))
                return false;
            if (++s_refused == 2)
                kill(getpid(), SIGTERM);
            errno = EACCES;
            return true;
        });
    return RunEngine(folder);
}

// Every deletion of old.txt or of an original set aside (".Trash") is refused as a folder closed
// to writing refuses it; the count of refusals so far stands in "refused" beside the game.
int RefuseDeletes(const std::string& folder)
{
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [folder](const Velmoran::File::FileStackRequest& request, int32_t*)
        {
            static std::atomic<int> s_refused{0};
            std::string path = request.path != nullptr ? request.path : "";
            std::replace(path.begin(), path.end(), '\\', '/');
            if (request.operation != Velmoran::File::k_opDelete ||
                !(path.ends_with("/G/old.txt") || path.ends_with(".Trash")))
                return false;
            const std::string count = std::to_string(++s_refused);
            const int out = open((folder + "/refused").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out >= 0)
            {
                [[maybe_unused]] const ssize_t written = write(out, count.data(), count.size());
                close(out);
            }
            errno = EACCES;
            return true;
        });
    return RunEngine(folder);
}

// At the run's first move, while its own threads are up, 24 more threads allocate at once, as a
// run's many threads do; the heap arenas the process then holds (malloc_info's heaps) go to
// "arenas" beside the game. The run goes on.
int CountArenas(const std::string& folder)
{
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [folder](const Velmoran::File::FileStackRequest& request, int32_t*)
        {
            static std::atomic<bool> s_counted{false};
            if (request.operation != Velmoran::File::k_opMove || s_counted.exchange(true))
                return false;
            constexpr int k_threads = 24;
            std::atomic<int> allocated{0};
            std::atomic<bool> counted{false};
            // Kept where the compiler sees them used, or it leaves the allocations out.
            std::vector<std::atomic<void*>> blocks(k_threads);
            std::vector<std::thread> threads;
            for (int index = 0; index < k_threads; ++index)
                threads.emplace_back(
                    [&, index]
                    {
                        blocks[size_t(index)] = std::malloc(256);
                        ++allocated;
                        // Every thread holds its arena until the count is made.
                        while (!counted)
                            usleep(1000);
                        std::free(blocks[size_t(index)].load());
                    });
            while (allocated < k_threads)
                usleep(1000);
            char* text = nullptr;
            size_t size = 0;
            FILE* info = open_memstream(&text, &size);
            if (info != nullptr)
            {
                malloc_info(0, info);
                fclose(info);
            }
            counted = true;
            for (std::thread& thread : threads)
                thread.join();
            size_t heaps = 0;
            for (const char* at = text; at != nullptr && (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
                ++heaps;
            std::free(text);
            FILE* out = std::fopen((folder + "/arenas").c_str(), "w");
            if (out != nullptr)
            {
                std::fprintf(out, "%zu\n", heaps);
                std::fclose(out);
            }
            return false;
        });
    return RunEngine(folder);
}

// The next allocation on this thread throws, as an allocation does when memory runs out.
thread_local bool t_failNextAllocation = false;

// An allocation throws in the first request the test picks (by operation and a part of its path),
// on the thread that makes it.
void ThrowAt(std::vector<uint32_t> operations, std::vector<std::string> parts)
{
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [=](const Velmoran::File::FileStackRequest& request, int32_t*)
        {
            static std::atomic<bool> s_thrown{false};
            std::string path = request.handle != nullptr && request.handle->path != nullptr ? request.handle->path
                               : request.path != nullptr                                  ? request.path
                                                                                          : "";
            std::replace(path.begin(), path.end(), '\\', '/');
            const bool picked =
                std::find(operations.begin(), operations.end(), request.operation) != operations.end() &&
                std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& part) { return path.find(part) != std::string::npos; });
            if (picked && !s_thrown.exchange(true))
            {
                t_failNextAllocation = true;
                delete new std::string(path);
            }
            return false;
        });
}

// The converter writing Readme.txt's new bytes runs out of memory in the middle of its output.
int ThrowInConverter(const std::string& folder)
{
    ThrowAt({Velmoran::File::k_opWrite, Velmoran::File::k_opWriteAt}, {"Readme.txt", ".temp"});
    return RunEngine(folder);
}

// Memory runs out while the resolution deletes what the install removes, past the commit point.
int ThrowAfterCommit(const std::string& folder)
{
    ThrowAt({Velmoran::File::k_opDelete}, {"/G/old.txt"});
    return RunEngine(folder);
}

} // namespace

namespace
{

// The call as the system library (or a sanitizer's runtime before it) defines it.
template <typename Call>
Call Next(const char* name)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

int PassedOn(int (*call)(int), int descriptor, bool wholeFileSystem)
{
    const uint64_t startedAt = Velmoran::Testing::FaultInjectingFileLayer::SyncStarting();
    if (call == nullptr)
    {
        errno = ENOSYS;
        return -1;
    }
    const int result = call(descriptor);
    if (result == 0)
        Velmoran::Testing::FaultInjectingFileLayer::NoteSync(descriptor, wholeFileSystem, startedAt);
    return result;
}

} // namespace

extern "C" int fsync(int descriptor)
{
    static const auto s_next = Next<int (*)(int)>("fsync");
    return PassedOn(s_next, descriptor, false);
}

extern "C" int fdatasync(int descriptor)
{
    static const auto s_next = Next<int (*)(int)>("fdatasync");
    return PassedOn(s_next, descriptor, false);
}

extern "C" int syncfs(int descriptor)
{
    static const auto s_next = Next<int (*)(int)>("syncfs");
    return PassedOn(s_next, descriptor, true);
}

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

// Its own too: a sanitizer's would hand out blocks that the delete below gives to free().
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return ::operator new(size);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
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
         {"fail-delete", FailDelete}, {"stop-in-a-failed-delete", StopInAFailedDelete},
         {"refuse-deletes", RefuseDeletes},
         {"fail-readme-and-revert", FailReadmeAndItsRevert},
         {"fail-last-replacement-and-revert", FailLastReplacementAndItsRevert},
         {"fail-last-move-and-a-revert", FailLastMoveAndAnEarlierRevert},
         {"fail-last-move-and-a-new-files-revert", FailLastMoveAndANewFilesRevert}, {"fail-creation", FailCreation},
         {"pause-before-moves", PauseBeforeTheMoves}, {"count-arenas", CountArenas},
         {"throw-after-commit", ThrowAfterCommit}});
}
