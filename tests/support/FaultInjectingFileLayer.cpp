#include "tests/support/FaultInjectingFileLayer.h"

#include "core/Error.h"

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

bool FaultOperation(File::FileStackLayer* layer, File::FileStackRequest* request)
{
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

} // namespace

void FaultInjectingFileLayer::Install()
{
    Disarm();
    if (!s_installed)
        s_installed = File::PushLayer(&s_faultLayerTemplate);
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
    SetHook(nullptr);
}

} // namespace Velmoran::Testing
