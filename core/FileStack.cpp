#include "core/FileStack.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Memory.h"
#include "core/PosixFileLayer.h"
#include "core/Using.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace Velmoran::File
{

namespace
{

bool NullOperation(FileStackLayer*, FileStackRequest*)
{
    return false;
}
bool NullShutdown(FileStackLayer*, FileStackRequest*)
{
    return true;
}

constexpr FileStackLayer MakeNullTemplate(const FileStackLayer* self)
{
    FileStackLayer layer{self, nullptr, {}};
    for (uint32_t i = 0; i < k_operationCount; ++i)
        layer.operations[i] = NullOperation;
    layer.operations[OperationIndex(k_opShutdown)] = NullShutdown;
    return layer;
}

constexpr FileStackLayer MakeBootstrapRecord(const FileStackLayer* self)
{
    FileStackLayer layer{self, nullptr, {}};
    for (uint32_t i = 0; i < k_operationCount; ++i)
        layer.operations[i] = BootstrapOperation;
    return layer;
}

extern FileStackLayer s_bootstrapLayer;
FileStackLayer s_bootstrapLayer = MakeBootstrapRecord(&s_bootstrapLayer);

// Read by every file operation of every thread without a lock; layers are published only once
// complete. Building the stack and pushing onto it are serialised by s_buildMutex, so two threads
// making the first call at once build one stack.
std::atomic<FileStackLayer*> s_topLayer{&s_bootstrapLayer};
std::mutex s_buildMutex;

// The file system shuts down after every module that uses it (the log, the archive library).
Using::RegisterWithMemory s_fileModule("Velmoran::File", ShutdownFileStack);

bool CallLayer(FileStackLayer* layer, FileStackRequest* request)
{
    if (!layer || !IsOperationCode(request->operation))
        return false;
    LayerOperation operation = layer->operations[OperationIndex(request->operation)];
    return operation ? operation(layer, request) : false;
}

FileStackLayer* CopyTemplate(const FileStackLayer* layerTemplate)
{
    auto* layer = static_cast<FileStackLayer*>(Memory::TryAllocate(sizeof(FileStackLayer)));
    if (layer)
        std::memcpy(layer, layerTemplate, sizeof(FileStackLayer));
    return layer;
}

// A copy of the template over below, its empty operations taken from below; not yet published.
FileStackLayer* MakeLayerOver(FileStackLayer* below, const FileStackLayer* layerTemplate)
{
    FileStackLayer* layer = CopyTemplate(layerTemplate);
    if (!layer)
        return nullptr;
    layer->next = below;
    for (uint32_t i = 0; i < k_operationCount; ++i)
    {
        if (!layer->operations[i])
            layer->operations[i] = below->operations[i];
    }
    return layer;
}

FileStackLayer* Top()
{
    return s_topLayer.load(std::memory_order_acquire);
}

} // namespace

const FileStackLayer s_nullLayerTemplate = MakeNullTemplate(&s_nullLayerTemplate);

bool Dispatch(FileStackRequest* request)
{
    // The layers read errno to tell a system limit from their own refusals; one left over from
    // an earlier call must not be taken for this request's.
    errno = 0;
    return CallLayer(Top(), request);
}

bool DispatchToLayer(FileStackLayer* layer, FileStackRequest* request)
{
    return CallLayer(layer, request);
}

bool PushLayer(const FileStackLayer* layerTemplate)
{
    // Pushing onto the bootstrap record would lose the null and POSIX layers, so build them first.
    GetTopLayer();
    std::lock_guard<std::mutex> lock(s_buildMutex);
    FileStackLayer* top = Top();
    if (!layerTemplate || !top || top == &s_bootstrapLayer)
        return false;
    FileStackLayer* layer = MakeLayerOver(top, layerTemplate);
    if (!layer)
        return false;
    s_topLayer.store(layer, std::memory_order_release);
    return true;
}

FileStackLayer* GetTopLayer()
{
    FileStackLayer* top = Top();
    if (top != &s_bootstrapLayer)
        return top;
    std::lock_guard<std::mutex> lock(s_buildMutex);
    top = Top();
    if (top != &s_bootstrapLayer)
        return top; // another thread built it meanwhile
    FileStackLayer* nullLayer = CopyTemplate(&s_nullLayerTemplate);
    if (!nullLayer)
        return nullptr; // stays on the bootstrap record, so a later call tries again
    FileStackLayer* posix = MakeLayerOver(nullLayer, &s_posixLayerTemplate);
    top = posix ? posix : nullLayer;
    s_topLayer.store(top, std::memory_order_release);
    Debug::SetAssertLogWriter(AppendToAssertLog);
    return top;
}

FileStackLayer* FindLayer(const FileStackLayer* layerTemplate)
{
    for (FileStackLayer* layer = Top(); layer && layer != &s_bootstrapLayer; layer = layer->next)
    {
        if (layer->identity == layerTemplate)
            return layer;
    }
    return nullptr;
}

bool PassDown(FileStackLayer* layer, FileStackRequest* request)
{
    return layer ? CallLayer(layer->next, request) : false;
}

bool BootstrapOperation(FileStackLayer*, FileStackRequest* request)
{
    FileStackLayer* top = GetTopLayer();
    if (!top || top == &s_bootstrapLayer)
        return false;
    return CallLayer(top, request);
}

void ShutdownFileStack()
{
    Debug::SetAssertLogWriter(nullptr);
    FileStackLayer* top = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_buildMutex);
        top = s_topLayer.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (top == &s_bootstrapLayer || !top)
        return;
    FileStackRequest request;
    request.operation = k_opShutdown;
    CallLayer(top, &request);
    while (top)
    {
        FileStackLayer* next = top->next;
        Memory::Free(top);
        top = next;
    }
}

std::string SystemCause(int32_t code)
{
    if (code <= k_codeSystemBase)
        return "";
    return std::string(" (") + std::strerror(code - k_codeSystemBase) + ")";
}

} // namespace Velmoran::File
