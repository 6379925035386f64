#include "streaming/StreamingLayer.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/Streaming.h"
#include "core/String.h"
#include "streaming/ManifestStore.h"
#include "streaming/Manifests.h"
#include "streaming/StreamingInternal.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

namespace Velmoran::Streaming
{

namespace
{

using File::FileStackLayer;
using File::FileStackRequest;
using File::PassDown;
using File::Manifests::FileItem;
using File::Manifests::GetManifestStore;

std::atomic<bool> s_initialized{false};
char s_streamingNameSuffix[1024] = "";

// The canonical form of each absolute text asked for; present while streaming runs.
std::mutex s_pathMapMutex;
std::optional<std::map<std::string, std::string>> s_pathMap;

void Record(const char* message)
{
    SetError(0, message, k_errorDomainStreamingStorage);
}

const FileItem* ManifestFile(const char* path)
{
    if (!path)
        return nullptr;
    return GetManifestStore().FindFileItem(CanonicalPath(path));
}

bool StreamingExists(FileStackLayer* layer, FileStackRequest* request)
{
    if (!request->path)
    {
        if (request->info)
            request->info->kind = File::missing;
        return true;
    }
    const FileItem* item = ManifestFile(request->path);
    if (!item)
        return PassDown(layer, request);
    if (request->info)
    {
        request->info->kind = item->m_size == 0 ? File::k_kindFolder : File::k_kindFile;
        request->info->attributes = item->m_size == 0 ? File::k_attributeFolder : File::k_attributeFile;
    }
    return true;
}

bool StreamingGetFileInfo(FileStackLayer* layer, FileStackRequest* request)
{
    if (!request->path)
        return request->handle ? PassDown(layer, request) : true;
    const FileItem* item = ManifestFile(request->path);
    if (!item)
        return PassDown(layer, request);
    if (!request->info)
        request->info = &request->infoStorage;
    File::FileInfo& info = *request->info;
    info = {};
    info.name = request->path;
    info.size = item->m_size;
    info.attributes = File::k_attributeFile;
    info.kind = item->m_size > 0 ? File::k_kindFile : File::k_kindFolder;
    info.regular = 1;
    return true;
}

// Names of one folder, merged without regard to case; the first spelling entered stays.
struct NameLessNoCase
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return String::CompareNoCase(a.c_str(), b.c_str()) < 0;
    }
};
using Listing = std::map<std::string, uint32_t, NameLessNoCase>;

bool CollectEntry(const File::ProcessDirRecord* record)
{
    static_cast<Listing*>(record->context)->emplace(record->name, record->folderFlag);
    return true;
}

// The names of the manifest's files (not folders) that lie in the folder.
void ListManifestFiles(const char* folder, Listing& listing)
{
    char absolute[1024];
    if (!File::MakeAbsolutePath(folder, absolute, sizeof absolute, false))
        return;
    File::EnsureTrailingSeparator(absolute, sizeof absolute, 0);
    char listed[1024];
    String::CopyToNativePath(absolute, listed, sizeof listed);
    GetManifestStore().ForEachFile([&](const FileItem& file) {
        if (file.m_size <= 0 || file.m_localPath.empty())
            return;
        char itemFolder[1024];
        char name[1024];
        if (File::SplitPath(file.m_localPath.c_str(), itemFolder, sizeof itemFolder, name, sizeof name) &&
            String::EqualNoCase(itemFolder, listed))
            listing.emplace(name, 0);
    });
}

bool StreamingProcessDir(FileStackLayer* layer, FileStackRequest* request)
{
    // A stopped layer lists what the disk holds, as its other answers do.
    if (!s_initialized.load())
        return PassDown(layer, request);
    Listing listing;
    FileStackRequest collect = *request;
    collect.callback = &CollectEntry;
    collect.context = &listing;
    if (!PassDown(layer, &collect))
        return false;
    ListManifestFiles(request->path, listing);
    for (const auto& [name, value] : listing)
    {
        File::ProcessDirRecord record{request->path, name.c_str(), request->context, value};
        if (!request->callback(&record))
            return false;
    }
    return true;
}

bool StreamingRead(FileStackLayer* layer, FileStackRequest* request)
{
    // A streamed file is read only at explicit offsets.
    if (File::IsStreamed(request->handle))
        return false;
    return PassDown(layer, request);
}

bool StreamingShutdown(FileStackLayer* layer, FileStackRequest* request)
{
    ShutdownStreamingLayer();
    return PassDown(layer, request);
}

constexpr FileStackLayer MakeTemplate()
{
    FileStackLayer layer{};
    layer.identity = &s_streamingLayerTemplate;
    layer.next = nullptr;
    for (auto& operation : layer.operations)
        operation = &PassDown;
    layer.operations[File::OperationIndex(File::k_opProcessDir)] = &StreamingProcessDir;
    layer.operations[File::OperationIndex(File::k_opExists)] = &StreamingExists;
    layer.operations[File::OperationIndex(File::k_opGetFileInfo)] = &StreamingGetFileInfo;
    layer.operations[File::OperationIndex(File::k_opRead)] = &StreamingRead;
    layer.operations[File::OperationIndex(File::k_opShutdown)] = &StreamingShutdown;
    return layer;
}

const StreamingHooks s_hooks = {.isInitialized = &IsStreamingInitialized};

bool RestoreAndFail(const char* savedDirectory, const char* message)
{
    File::SetWorkingDirectory(savedDirectory);
    Record(message);
    return false;
}

} // namespace

const FileStackLayer s_streamingLayerTemplate = MakeTemplate();

void CreateCanonicalPathMap()
{
    std::lock_guard lock(s_pathMapMutex);
    s_pathMap.emplace();
}

void DeleteCanonicalPathMap()
{
    std::lock_guard lock(s_pathMapMutex);
    s_pathMap.reset();
}

std::string KeyOfAbsolutePath(std::string path)
{
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return path;
}

std::string CanonicalPath(const char* path)
{
    if (!path)
        return {};
    const bool absolute = File::IsAbsolutePath(path);
    {
        std::lock_guard lock(s_pathMapMutex);
        if (!s_pathMap)
            return {};
        if (absolute)
            if (auto found = s_pathMap->find(path); found != s_pathMap->end() && !found->second.empty())
                return found->second;
    }
    char made[1024];
    if (!File::MakeAbsolutePath(path, made, sizeof made, false))
        return {};
    char native[1024];
    std::string key = KeyOfAbsolutePath(String::CopyToNativePath(made, native, sizeof native));
    if (absolute)
    {
        std::lock_guard lock(s_pathMapMutex);
        if (s_pathMap)
            (*s_pathMap)[path] = key;
    }
    return key;
}

bool InitializeStreaming(const char* manifestPath, const char* storageFile, const char* nameSuffix,
                         const char* dataPath, uint32_t flags)
{
    (void)storageFile;
    (void)flags;
    if (s_initialized.load())
        return true;
    char saved[1024];
    if (!File::GetWorkingDirectory(saved, sizeof saved))
    {
        Record("InitializeStreaming - Failed to get working directory");
        return false;
    }
    char folder[1024];
    const bool remote = manifestPath && String::EqualNoCaseN(manifestPath, "http://", 7);
    if (manifestPath && !remote)
    {
        char absolute[1024];
        if (!File::MakeAbsolutePath(manifestPath, absolute, sizeof absolute, false) ||
            !File::SplitPath(absolute, folder, sizeof folder, nullptr, 0))
        {
            Record("InitializeStreaming - Failed to make absolute manifest path");
            return false;
        }
    }
    else
        String::Copy(folder, saved, sizeof folder);
    if (dataPath)
    {
        char data[1024];
        if (File::MakeAbsolutePath(dataPath, data, sizeof data, false) && File::Exists(dataPath) == File::k_kindFolder)
            String::Copy(folder, data, sizeof folder);
        else
            Record("InitializeStreaming - Invalid data path specified"); // the manifest's folder stays
    }
    if (nameSuffix && nameSuffix[0])
        String::Copy(s_streamingNameSuffix, nameSuffix, sizeof s_streamingNameSuffix);
    if (!File::SetWorkingDirectory(folder))
    {
        Record("InitializeStreaming - Failed to change working directory");
        return false;
    }
    CreateCanonicalPathMap();
    char native[1024];
    GetManifestStore().SetLocalFolder(String::CopyToNativePath(folder, native, sizeof native));
    if (!File::Manifests::LoadManifests(manifestPath))
        return RestoreAndFail(saved, "InitializeStreaming - Could not load manifest");
    if (!File::FindLayer(&s_streamingLayerTemplate) && !File::PushLayer(&s_streamingLayerTemplate))
        return RestoreAndFail(saved, "InitializeStreaming - Could not push the streaming layer");
    InstallStreamingHooks(&s_hooks);
    s_initialized.store(true);
    if (!File::SetWorkingDirectory(saved))
    {
        Record("InitializeStreaming - Failed to restore working directory");
        return false;
    }
    return true;
}

bool IsStreamingInitialized()
{
    return s_initialized.load();
}

int32_t GetStreamingBlockSize()
{
    return k_streamingBlockSize;
}

const char* GetStreamingNameSuffix()
{
    return s_streamingNameSuffix;
}

void ShutdownStreaming()
{
    if (!s_initialized.load())
        return;
    DeleteCanonicalPathMap();
    s_initialized.store(false);
}

void ShutdownStreamingLayer()
{
    ShutdownStreaming();
    File::Manifests::DestroyManifestStore();
}

} // namespace Velmoran::Streaming
