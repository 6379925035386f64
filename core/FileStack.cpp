#include "core/FileStack.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Memory.h"
#include "core/PosixFileLayer.h"
#include "core/Using.h"

#include <cstring>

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

FileStackLayer* s_topLayer = &s_bootstrapLayer;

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

} // namespace

const FileStackLayer s_nullLayerTemplate = MakeNullTemplate(&s_nullLayerTemplate);

bool Dispatch(FileStackRequest* request)
{
    return CallLayer(s_topLayer, request);
}

bool DispatchToLayer(FileStackLayer* layer, FileStackRequest* request)
{
    return CallLayer(layer, request);
}

bool PushLayer(const FileStackLayer* layerTemplate)
{
    // Pushing onto the bootstrap record would lose the null and POSIX layers, so build them first.
    if (s_topLayer == &s_bootstrapLayer)
        GetTopLayer();
    if (!layerTemplate || !s_topLayer)
        return false;
    FileStackLayer* layer = CopyTemplate(layerTemplate);
    if (!layer)
        return false;
    layer->next = s_topLayer;
    for (uint32_t i = 0; i < k_operationCount; ++i)
    {
        if (!layer->operations[i])
            layer->operations[i] = layer->next->operations[i];
    }
    s_topLayer = layer;
    return true;
}

FileStackLayer* GetTopLayer()
{
    if (s_topLayer == &s_bootstrapLayer)
    {
        FileStackLayer* nullLayer = CopyTemplate(&s_nullLayerTemplate);
        if (!nullLayer)
            return nullptr; // stays on the bootstrap record, so a later call tries again
        s_topLayer = nullLayer;
        PushLayer(&s_posixLayerTemplate);
        Debug::SetAssertLogWriter(AppendToAssertLog);
    }
    return s_topLayer;
}

FileStackLayer* FindLayer(const FileStackLayer* layerTemplate)
{
    for (FileStackLayer* layer = s_topLayer; layer && layer != &s_bootstrapLayer; layer = layer->next)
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
    if (s_topLayer == &s_bootstrapLayer)
    {
        s_topLayer = nullptr;
        return;
    }
    FileStackRequest request;
    request.operation = k_opShutdown;
    CallLayer(s_topLayer, &request);
    while (s_topLayer)
    {
        FileStackLayer* next = s_topLayer->next;
        Memory::Free(s_topLayer);
        s_topLayer = next;
    }
}

} // namespace Velmoran::File
