#include "tests/support/FaultInjectingFileLayer.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/PosixPath.h"
#include "platform/TreeChanges.h"

#include <csignal>
#include <dirent.h>
#include <cstring>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace Velmoran::Testing
{

namespace
{

struct Plan
{
    std::atomic<uint32_t> calls{0};
    std::atomic<uint32_t> failAt{0}; // 0: never
    std::atomic<int32_t> code{8};
    std::atomic<bool> sticky{false};
};

Plan s_plans[File::k_operationCount];
std::mutex s_hookMutex;
FaultInjectingFileLayer::Hook s_hook;
bool s_installed = false;

struct ChangePlan
{
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> failAt{0}; // 0: never
    std::atomic<int32_t> code{8};
    std::atomic<bool> sticky{false};
    std::atomic<uint32_t> killAt{0}; // 0: never
};

ChangePlan s_changes;

// What the requests and the syncs did, for the durability check: objects by device and inode.
using ObjectId = std::pair<uint64_t, uint64_t>;

struct TrackedMove
{
    ObjectId object;
    bool newFile; // a file this process created through the stack
    ObjectId folders[2];
    uint64_t at;
    std::string text;
};

struct Ledger
{
    std::mutex mutex;
    uint64_t clock = 0;
    std::set<ObjectId> created;
    std::map<ObjectId, uint64_t> synced; // the clock at each object's last sync
    std::map<uint64_t, uint64_t> syncedDevices; // the clock at each file system's last whole sync
    std::vector<TrackedMove> moves;
    std::vector<std::pair<std::string, uint64_t>> madeFolders; // by a call beside the stack
    std::string replacing; // the template of the file the next rename beside the stack puts in place
    uint64_t replacingAt = 0;
    // The last rename beside the stack (a record's replace) whose folder must be on disk before
    // the moves and deletions that record guards: "" once checked.
    std::string renamed;
    uint64_t renamedAt = 0;
    std::vector<std::string> faults;
};

// Never destroyed: a sync or a change may come from the program's exit after the statics.
Ledger& s_ledger = *new Ledger;

bool IdOf(const std::string& path, ObjectId& id, bool follow = false)
{
    struct stat status;
    if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0)
        return false;
    id = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return true;
}

std::string NativeOf(const char* path)
{
    File::NativePath native;
    return path != nullptr && File::TranslatePath(path, File::k_systemPathLimit, &native) ? native.text : "";
}

std::string FolderOfNative(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void TrackCreatedFile(const File::FileStackRequest& request)
{
    struct stat status;
    if (request.handle == nullptr || fstat(request.handle->descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return;
    std::lock_guard<std::mutex> guard(s_ledger.mutex);
    s_ledger.created.insert({static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)});
}

void TrackMove(const File::FileStackRequest& request, const std::string& fromFolder)
{
    const std::string to = NativeOf(request.secondPath);
    TrackedMove move{};
    if (to.empty() || !IdOf(to, move.object) || !IdOf(fromFolder, move.folders[0], true) ||
        !IdOf(FolderOfNative(to), move.folders[1], true))
        return;
    std::lock_guard<std::mutex> guard(s_ledger.mutex);
    move.newFile = s_ledger.created.count(move.object) != 0;
    move.at = ++s_ledger.clock;
    move.text = "the move to " + to;
    s_ledger.moves.push_back(std::move(move));
}

bool SyncedAfter(const ObjectId& id, uint64_t at)
{
    const auto found = s_ledger.synced.find(id);
    const auto whole = s_ledger.syncedDevices.find(id.first);
    return (found != s_ledger.synced.end() && found->second > at) ||
           (whole != s_ledger.syncedDevices.end() && whole->second > at);
}

// The file a replace-by-rename made from the template ("...XXXXXX"), found beside it.
bool ReplacingFile(const std::string& stencil, ObjectId& id)
{
    std::string stem = stencil;
    while (!stem.empty() && stem.back() == 'X')
        stem.pop_back();
    const std::string folder = FolderOfNative(stencil);
    const std::string prefix = stem.substr(folder.size() + 1);
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(listing))
    {
        if (!found && std::strlen(entry->d_name) == stencil.size() - folder.size() - 1 &&
            std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            found = IdOf(folder + "/" + entry->d_name, id);
    }
    closedir(listing);
    return found;
}

void CheckAtRename(const char* path)
{
    std::string stencil;
    {
        std::lock_guard<std::mutex> guard(s_ledger.mutex);
        stencil = s_ledger.replacing;
    }
    ObjectId replacing{};
    const bool haveReplacing = !stencil.empty() && ReplacingFile(stencil, replacing);
    std::lock_guard<std::mutex> guard(s_ledger.mutex);
    const std::string before = std::string("before the rename to ") + path + ": ";
    for (const TrackedMove& move : s_ledger.moves)
    {
        if (move.newFile && !SyncedAfter(move.object, 0))
            s_ledger.faults.push_back(before + "the bytes of the file of " + move.text + " were never synced");
        for (const ObjectId& folder : move.folders)
            if (!SyncedAfter(folder, move.at))
            {
                s_ledger.faults.push_back(before + "the folder of " + move.text + " was not synced after it");
                break;
            }
    }
    s_ledger.moves.clear();
    // A made folder is lasting once its own entries and its name in the folder above are on disk.
    for (const auto& [folder, at] : s_ledger.madeFolders)
    {
        ObjectId made, parent;
        if (!IdOf(folder, made) || !IdOf(FolderOfNative(folder), parent, true) || !SyncedAfter(made, at) ||
            !SyncedAfter(parent, at))
            s_ledger.faults.push_back(before + "the folder " + folder + " made before it was not synced with its name");
    }
    s_ledger.madeFolders.clear();
    if (!haveReplacing || !SyncedAfter(replacing, s_ledger.replacingAt))
        s_ledger.faults.push_back(before + "the replacing file " + s_ledger.replacing + " was never synced");
    s_ledger.replacing.clear();
    s_ledger.renamed = path;
    s_ledger.renamedAt = ++s_ledger.clock;
}

// A record's new name must be on disk before a change it allows is made: a power cut after the
// change and before the folder's sync would bring back the record before it, which tells the next
// start to undo (or redo) what no longer stands as it says.
void CheckRenameSyncedBefore(const File::FileStackRequest& request)
{
    std::lock_guard<std::mutex> guard(s_ledger.mutex);
    if (s_ledger.renamed.empty())
        return;
    ObjectId folder;
    if (!IdOf(FolderOfNative(s_ledger.renamed), folder, true) || !SyncedAfter(folder, s_ledger.renamedAt))
        s_ledger.faults.push_back(std::string("before the ") +
                                  (request.operation == File::k_opMove ? "move of " : "deletion of ") +
                                  NativeOf(request.path) + ": the folder of the rename to " + s_ledger.renamed +
                                  " was not synced after it");
    s_ledger.renamed.clear();
}

bool FaultOperation(File::FileStackLayer* layer, File::FileStackRequest* request)
{
    if (FaultInjectingFileLayer::ChangesTree(*request))
    {
        uint32_t change = ++s_changes.count;
        if (change == s_changes.killAt.load())
            raise(SIGKILL);
        uint32_t failAt = s_changes.failAt.load();
        if (failAt != 0 && (change == failAt || (s_changes.sticky.load() && change > failAt)))
        {
            SetLastErrorCode(s_changes.code.load());
            return false;
        }
    }
    Plan& plan = s_plans[File::OperationIndex(request->operation)];
    uint32_t call = ++plan.calls;
    uint32_t failAt = plan.failAt.load();
    if (failAt != 0 && (call == failAt || (plan.sticky.load() && call > failAt)))
    {
        SetLastErrorCode(plan.code.load());
        return false;
    }
    FaultInjectingFileLayer::Hook hook;
    {
        std::lock_guard<std::mutex> guard(s_hookMutex);
        hook = s_hook;
    }
    int32_t code = 8;
    if (hook && hook(*request, &code))
    {
        SetLastErrorCode(code);
        return false;
    }
    if (request->operation == File::k_opMove || request->operation == File::k_opDelete ||
        request->operation == File::k_opRemoveDirectory)
        CheckRenameSyncedBefore(*request);
    // The source's folder, found while the source is still there.
    const std::string fromFolder =
        request->operation == File::k_opMove ? FolderOfNative(NativeOf(request->path)) : std::string();
    const bool passed = File::PassDown(layer, request);
    if (passed && request->operation == File::k_opMove)
        TrackMove(*request, fromFolder);
    else if (passed && request->operation == File::k_opOpen && (request->mode & File::k_modeMustExist) == 0)
        TrackCreatedFile(*request);
    return passed;
}

constexpr File::FileStackLayer MakeTemplate(const File::FileStackLayer* self)
{
    File::FileStackLayer layer{self, nullptr, {}};
    for (uint32_t i = 0; i < File::k_operationCount; ++i)
        layer.operations[i] = FaultOperation;
    // Shutdown must reach the layers below whatever the plan says.
    layer.operations[File::OperationIndex(File::k_opShutdown)] = File::PassDown;
    return layer;
}

const File::FileStackLayer s_faultLayerTemplate = MakeTemplate(&s_faultLayerTemplate);

// The changes made beside the file stack count as changes and may be killed at; they cannot be
// failed, since their callers read errno, not the stack's error code.
void ObserveTreeChange(const char* call, const char* path)
{
    if (std::strcmp(call, "open") == 0)
    {
        std::lock_guard<std::mutex> guard(s_ledger.mutex);
        s_ledger.replacing = path;
        s_ledger.replacingAt = ++s_ledger.clock;
    }
    else if (std::strcmp(call, "mkdir") == 0)
    {
        // Made once for all the runs that share the folder: counted, it would make one run's
        // changes differ from the next one's.
        std::lock_guard<std::mutex> guard(s_ledger.mutex);
        s_ledger.madeFolders.emplace_back(path, ++s_ledger.clock);
        return;
    }
    else if (std::strcmp(call, "rename") == 0)
        CheckAtRename(path);
    uint32_t change = ++s_changes.count;
    if (change == s_changes.killAt.load())
        raise(SIGKILL);
}

} // namespace

void FaultInjectingFileLayer::Install()
{
    Disarm();
    if (!s_installed)
        s_installed = File::PushLayer(&s_faultLayerTemplate);
    Platform::SetTreeChangeObserver(ObserveTreeChange);
}

void FaultInjectingFileLayer::FailNth(uint32_t operation, uint32_t n, int32_t code, bool sticky)
{
    Plan& plan = s_plans[File::OperationIndex(operation)];
    plan.calls = 0;
    plan.code = code;
    plan.sticky = sticky;
    plan.failAt = n;
}

void FaultInjectingFileLayer::SetHook(Hook hook)
{
    std::lock_guard<std::mutex> guard(s_hookMutex);
    s_hook = std::move(hook);
}

bool FaultInjectingFileLayer::ChangesTree(const File::FileStackRequest& request)
{
    switch (request.operation)
    {
    case File::k_opOpen:
        return !(request.mode & File::k_modeMustExist) ||
               (request.mode & (File::k_modeTruncate | File::k_modeCreateTruncate)) != 0;
    case File::k_opWrite:
    case File::k_opWriteAt:
    case File::k_opSetEOF:
    case File::k_opSetAttributes:
    case File::k_opCreateDirectory:
    case File::k_opMove:
    case File::k_opCopy:
    case File::k_opDelete:
    case File::k_opRemoveDirectory:
        return true;
    default:
        return false;
    }
}

uint32_t FaultInjectingFileLayer::ChangeCount()
{
    return s_changes.count.load();
}

void FaultInjectingFileLayer::FailNthChange(uint32_t n, int32_t code, bool sticky)
{
    s_changes.code = code;
    s_changes.sticky = sticky;
    s_changes.failAt = n;
}

void FaultInjectingFileLayer::KillAtChange(uint32_t n)
{
    s_changes.killAt = n;
}

uint64_t FaultInjectingFileLayer::SyncStarting()
{
    std::lock_guard<std::mutex> guard(s_ledger.mutex);
    return ++s_ledger.clock;
}

void FaultInjectingFileLayer::NoteSync(int descriptor, bool wholeFileSystem, uint64_t startedAt)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return;
    std::lock_guard<std::mutex> guard(s_ledger.mutex);
    uint64_t& at = wholeFileSystem ? s_ledger.syncedDevices[static_cast<uint64_t>(status.st_dev)]
                                   : s_ledger.synced[{static_cast<uint64_t>(status.st_dev),
                                                      static_cast<uint64_t>(status.st_ino)}];
    at = std::max(at, startedAt);
}

std::vector<std::string> FaultInjectingFileLayer::DurabilityFaults()
{
    std::lock_guard<std::mutex> guard(s_ledger.mutex);
    return s_ledger.faults;
}

uint32_t FaultInjectingFileLayer::CallCount(uint32_t operation)
{
    return s_plans[File::OperationIndex(operation)].calls.load();
}

void FaultInjectingFileLayer::Disarm()
{
    for (Plan& plan : s_plans)
    {
        plan.failAt = 0;
        plan.sticky = false;
        plan.calls = 0;
    }
    s_changes.count = 0;
    s_changes.failAt = 0;
    s_changes.sticky = false;
    s_changes.killAt = 0;
    SetHook(nullptr);
}

} // namespace Velmoran::Testing
