#include "tests/support/FaultInjectingFileLayer.h"

#include "core/Error.h"
#include "core/File.h"
#include "platform/TreeChanges.h"

#include <csignal>

#include <atomic>
#include <mutex>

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
    return File::PassDown(layer, request);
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
void ObserveTreeChange(const char*, const char*)
{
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
