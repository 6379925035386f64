/*
 * Turns file calls into FileStackRequest records and hands them to a stack of layers that does the
 * work. A typical function fills in the fields its operation needs, calls Dispatch or
 * DispatchToLayer, and reads the answer back from the same request. Built on these calls are a
 * files-first folder listing, the removal of a folder tree, the assertion log and the loading of a
 * whole file into memory. The code here holds no changing global state; a request lives on the
 * stack for one call.
 */
#include "core/File.h"

#include "core/Error.h"
#include "core/MacServices.h"
#include "core/Memory.h"
#include "core/Path.h"
#include "core/Streaming.h"
#include "core/String.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace Velmoran::File
{

namespace
{

// Handed out by GetHandleFileInfoPtr when the query fails, so its callers get a readable record
// instead of null.
const FileInfo s_failureInfo{nullptr, -1, 0, 0, 0, 0, missing, 0};

// Bytes including the terminator. RemoveEntry keeps one such buffer on the stack for each folder
// level it descends.
constexpr uint32_t k_treePathSize = 1024;

// Fields the caller does not set keep the defaults of FileStackRequest. Callers point info at
// infoStorage themselves after the return, because a pointer set in here could aim at a copy that
// is gone.
FileStackRequest MakeRequest(uint32_t operation)
{
    FileStackRequest request;
    request.operation = operation;
    return request;
}

bool PathRequest(uint32_t operation, const char* path)
{
    FileStackRequest request = MakeRequest(operation);
    request.path = path;
    return Dispatch(&request);
}

bool HandleRequest(uint32_t operation, FileHandle* handle)
{
    FileStackRequest request = MakeRequest(operation);
    request.handle = handle;
    return Dispatch(&request);
}

bool FileInfoRequest(FileStackLayer* layer, const char* path, FileInfo* out)
{
    FileStackRequest request = MakeRequest(k_opGetFileInfo);
    request.path = path;
    request.info = &request.infoStorage;
    if (!DispatchToLayer(layer, &request))
        return false;
    // Copied through the info pointer while the request is still alive, since its storage ends
    // with this call. On failure out is left untouched.
    if (out)
        *out = *request.info;
    return true;
}

bool TransferRequest(FileStackLayer* layer, uint32_t operation, FileHandle* handle, const void* buffer,
                     int64_t offset, uint32_t* count, uint32_t flags)
{
    FileStackRequest request = MakeRequest(operation);
    request.handle = handle;
    // Reads and writes share one buffer field, so the const of a write's source is dropped here;
    // the operation code decides the direction.
    request.buffer = const_cast<void*>(buffer);
    request.count = count;
    request.offset = offset;
    request.transferFlags = flags;
    return DispatchToLayer(layer, &request);
}

// Reads clear the caller's count first and writes leave it at the requested value when they fail;
// both hand the layers a copy so that a failing layer cannot change it either way.
bool CountedTransfer(FileStackLayer* layer, uint32_t operation, FileHandle* handle, const void* buffer,
                     int64_t offset, uint32_t* count, uint32_t flags, bool clearFirst)
{
    // The caller's count changes only after the layers succeed. With clearFirst, a failed request
    // for 100 bytes leaves 0; without it, 100 stays. A null count is passed on as null.
    uint32_t transferred = count ? *count : 0;
    if (count && clearFirst)
        *count = 0;
    if (!TransferRequest(layer, operation, handle, buffer, offset, count ? &transferred : nullptr, flags))
        return false;
    if (count)
        *count = transferred;
    return true;
}

} // namespace

// A null path and a failed request both read as missing, so the result cannot tell an absent
// object from a query that could not be answered.
uint32_t Exists(const char* path)
{
    if (!path)
        return missing;
    FileStackRequest request = MakeRequest(k_opExists);
    request.path = path;
    request.info = &request.infoStorage;
    if (!Dispatch(&request))
        return missing;
    return request.info->kind;
}

namespace
{

// Shared body of the variants that do not follow links. The link flag is cleared before anything
// can fail, so a missing result leaves it false, and it is taken from the attributes because the
// kind is returned separately.
uint32_t AskExistsNoFollow(const char* path, bool* isLink, uint32_t mode, FolderProbes* probes = nullptr)
{
    if (isLink)
        *isLink = false;
    if (!path)
        return missing;
    FileStackRequest request = MakeRequest(k_opExists);
    request.path = path;
    request.mode = mode;
    request.info = &request.infoStorage;
    request.probes = probes;
    if (!Dispatch(&request))
        return missing;
    if (isLink)
        *isLink = (request.info->attributes & k_attributeSymbolicLink) != 0;
    return request.info->kind;
}

} // namespace

uint32_t ExistsNoFollow(const char* path, bool* isLink)
{
    return AskExistsNoFollow(path, isLink, k_existsNoFollow);
}

uint32_t ExistsNoFollowMostlyMissing(const char* path, bool* isLink)
{
    return AskExistsNoFollow(path, isLink, k_existsNoFollow | k_existsMostlyMissing);
}

uint32_t ExistsNoFollow(const char* path, bool* isLink, FolderProbes* probes)
{
    return AskExistsNoFollow(path, isLink, k_existsNoFollow, probes);
}

bool IsFile(const char* path)
{
    return Exists(path) == k_kindFile;
}

bool IsDirectory(const char* path)
{
    return Exists(path) == k_kindFolder;
}

bool GetFileInfo(const char* path, FileInfo* out)
{
    return FileInfoRequest(GetTopLayer(), path, out);
}

bool LayerGetFileInfo(FileStackLayer* layer, const char* path, FileInfo* out)
{
    return layer ? FileInfoRequest(layer, path, out) : false;
}

// The answer travels in the request's offset field. 0 can mean either no free space or a failed
// query.
uint64_t GetFreeSpace(const char* path)
{
    FileStackRequest request = MakeRequest(k_opGetFreeSpace);
    request.path = path;
    return Dispatch(&request) ? static_cast<uint64_t>(request.offset) : 0;
}

// Uses the offset field for its answer too; a failed query gives 0, the same as a path whose root
// has no characters.
uint32_t GetRootChars(const char* path)
{
    FileStackRequest request = MakeRequest(k_opGetRootChars);
    request.path = path;
    return Dispatch(&request) ? static_cast<uint32_t>(request.offset) : 0;
}

bool IsAbsolutePath(const char* path)
{
    return PathRequest(k_opIsAbsolutePath, path);
}

bool MakeAbsolutePath(const char* path, char* buffer, uint32_t size, bool resolve)
{
    FileStackRequest request = MakeRequest(k_opMakeAbsolutePath);
    request.path = path;
    request.textBuffer = buffer;
    request.textSize = size;
    request.resolve = resolve ? 1 : 0;
    return Dispatch(&request);
}

bool IsInUse(const char* path)
{
    return PathRequest(k_opIsInUse, path);
}

bool IsInUse(const char* path, FolderProbes* probes)
{
    FileStackRequest request = MakeRequest(k_opIsInUse);
    request.path = path;
    request.probes = probes;
    return Dispatch(&request);
}

bool CreateDirectory(const char* path, bool recursive, uint32_t extra)
{
    FileStackRequest request = MakeRequest(k_opCreateDirectory);
    request.path = path;
    request.recursive = recursive ? 1 : 0;
    request.extra = extra;
    return Dispatch(&request);
}

bool RemoveDirectory(const char* path)
{
    return PathRequest(k_opRemoveDirectory, path);
}

bool Delete(const char* path)
{
    return PathRequest(k_opDelete, path);
}

bool Move(const char* from, const char* to)
{
    FileStackRequest request = MakeRequest(k_opMove);
    request.path = from;
    request.secondPath = to;
    return Dispatch(&request);
}

// Differs from Move only in the extra flag, which asks the layers to take both names exactly as
// given.
bool MoveExactNames(const char* from, const char* to)
{
    FileStackRequest request = MakeRequest(k_opMove);
    request.path = from;
    request.secondPath = to;
    request.extra = k_moveExactNames;
    return Dispatch(&request);
}

bool Copy(const char* from, const char* to, bool overwrite)
{
    FileStackRequest request = MakeRequest(k_opCopy);
    request.path = from;
    request.secondPath = to;
    request.overwrite = overwrite ? 1 : 0;
    return Dispatch(&request);
}

bool SetWorkingDirectory(const char* path)
{
    return PathRequest(k_opSetWorkingDirectory, path);
}

bool GetWorkingDirectory(char* buffer, uint32_t size)
{
    // Emptied first, so that a request no layer answers leaves an empty string and not old
    // contents. The buffer may be null.
    if (buffer && size > 0)
        buffer[0] = 0;
    FileStackRequest request = MakeRequest(k_opGetWorkingDirectory);
    request.textBuffer = buffer;
    request.textSize = size;
    return Dispatch(&request);
}

// The flags travel in the mode field. A callback that returns false ends the walk, and
// IsDirectoryEmpty and EnumerateDirectory rely on the result then being false.
bool ProcessDir(const char* path, void* context, ProcessDirCallback callback, uint32_t flags)
{
    FileStackRequest request = MakeRequest(k_opProcessDir);
    request.path = path;
    request.context = context;
    request.callback = callback;
    request.mode = flags;
    return Dispatch(&request);
}

bool Open(const char* path, uint32_t mode, FileHandle** out)
{
    FileStackRequest request = MakeRequest(k_opOpen);
    request.path = path;
    request.mode = mode;
    if (!Dispatch(&request))
        return false;
    // Without an out pointer nobody could close the handle, so it is closed at once and the call
    // keeps only the effect of opening.
    if (out)
        *out = request.handle;
    else
        HandleRequest(k_opClose, request.handle);
    return true;
}

// Opens with a second path as the model for the new file. The modelTaken pointer is required: it
// is written before the request goes out and is set to true only when a successful open reports
// k_openModelTaken in the extra field.
bool CreateLike(const char* path, const char* model, uint32_t mode, FileHandle** out, bool* modelTaken)
{
    FileStackRequest request = MakeRequest(k_opOpen);
    request.path = path;
    request.secondPath = model;
    // Exclusive mode is added whatever the caller passed.
    request.mode = mode | k_modeExclusive;
    *modelTaken = false;
    if (!Dispatch(&request))
        return false;
    *modelTaken = request.extra == k_openModelTaken;
    if (out)
        *out = request.handle;
    else
        HandleRequest(k_opClose, request.handle);
    return true;
}

// Succeeds only when both the open and the close do, so an error that shows up at closing is
// reported.
bool Touch(const char* path, uint32_t mode)
{
    FileHandle* handle = nullptr;
    if (!Open(path, mode, &handle))
        return false;
    return Close(handle);
}

bool Close(FileHandle* handle)
{
    return HandleRequest(k_opClose, handle);
}

// For places where the outcome is already decided and a failed close should not change it, as in
// LoadFile.
void CloseQuietly(FileHandle* handle)
{
    (void)Close(handle);
}

bool Read(FileHandle* handle, void* buffer, uint32_t* count)
{
    // An offset of -1 marks a transfer that names no position, as opposed to ReadAt and WriteAt,
    // which pass a real one.
    return CountedTransfer(GetTopLayer(), k_opRead, handle, buffer, -1, count, 0, true);
}

// A short read counts as failure: asking for 16 bytes and getting 10 returns false, though the
// buffer may already hold those 10.
bool ReadExactly(FileHandle* handle, void* buffer, uint32_t size)
{
    uint32_t count = size;
    return Read(handle, buffer, &count) && count == size;
}

bool ReadAt(FileHandle* handle, void* buffer, int64_t offset, uint32_t* count, uint32_t flags)
{
    return CountedTransfer(GetTopLayer(), k_opReadAt, handle, buffer, offset, count, flags, true);
}

bool LayerReadAt(FileStackLayer* layer, FileHandle* handle, void* buffer, int64_t offset, uint32_t* count)
{
    if (!layer)
        return false;
    // Unlike ReadAt, this does not clear the count first. After a failure it still holds the
    // requested size, so test the result before using the count.
    return CountedTransfer(layer, k_opReadAt, handle, buffer, offset, count, 0, false);
}

bool Write(FileHandle* handle, const void* buffer, uint32_t* count)
{
    return CountedTransfer(GetTopLayer(), k_opWrite, handle, buffer, -1, count, 0, false);
}

bool WriteExactly(FileHandle* handle, const void* buffer, uint32_t size)
{
    uint32_t count = size;
    return Write(handle, buffer, &count);
}

bool WriteAt(FileHandle* handle, const void* buffer, int64_t offset, uint32_t* count, uint32_t flags)
{
    return CountedTransfer(GetTopLayer(), k_opWriteAt, handle, buffer, offset, count, flags, false);
}

bool WriteAtExactly(FileHandle* handle, const void* buffer, int64_t offset, uint32_t size, uint32_t flags)
{
    uint32_t count = size;
    return WriteAt(handle, buffer, offset, &count, flags);
}

bool LayerWriteAt(FileStackLayer* layer, FileHandle* handle, const void* buffer, int64_t offset,
                  uint32_t* count)
{
    if (!layer)
        return false;
    return CountedTransfer(layer, k_opWriteAt, handle, buffer, offset, count, 0, false);
}

bool Flush(FileHandle* handle)
{
    return HandleRequest(k_opFlush, handle);
}

bool SetPosition(FileHandle* handle, int64_t offset, uint32_t origin)
{
    FileStackRequest request = MakeRequest(k_opSetPosition);
    request.handle = handle;
    request.offset = offset;
    request.origin = origin;
    return Dispatch(&request);
}

bool GetPosition(FileHandle* handle, int64_t* out)
{
    FileStackRequest request = MakeRequest(k_opGetPosition);
    request.handle = handle;
    if (!Dispatch(&request))
        return false;
    // The position comes back in the offset field; out is left alone on failure.
    if (out)
        *out = request.offset;
    return true;
}

bool SetEOF(FileHandle* handle, int64_t offset, uint32_t origin)
{
    FileStackRequest request = MakeRequest(k_opSetEOF);
    request.handle = handle;
    request.offset = offset;
    request.origin = origin;
    return Dispatch(&request);
}

namespace
{

// Supplies no storage of its own: the answering layer must set info to a record that outlives this
// request, because the pointer is returned to the caller. GetHandleFileInfo copies the record,
// while GetHandleFileInfoPtr passes the pointer on.
const FileInfo* HandleInfo(FileHandle* handle)
{
    FileStackRequest request = MakeRequest(k_opGetFileInfo);
    request.handle = handle;
    if (!Dispatch(&request) || !request.info)
        return nullptr;
    return request.info;
}

} // namespace

bool GetHandleFileInfo(FileHandle* handle, FileInfo* out)
{
    const FileInfo* info = HandleInfo(handle);
    if (!info)
        return false;
    if (out)
        *out = *info;
    return true;
}

const FileInfo* GetHandleFileInfoPtr(FileHandle* handle)
{
    const FileInfo* info = HandleInfo(handle);
    return info ? info : &s_failureInfo;
}

// Reads streamingData as a block that starts with a 32-bit word, and a non-zero word means
// streamed. A null handle or null data gives false.
bool IsStreamed(const FileHandle* handle)
{
    return handle && handle->streamingData && *static_cast<const uint32_t*>(handle->streamingData) != 0;
}

// The callback refuses the first entry it sees, which makes ProcessDir return false. True
// therefore means that the walk finished without meeting an entry; a folder that cannot be walked
// gives false as well.
bool IsDirectoryEmpty(const char* path)
{
    struct Probe
    {
        static bool Stop(const ProcessDirRecord*) { return false; }
    };
    return ProcessDir(path, nullptr, Probe::Stop, k_processDirLinksAsFiles);
}

namespace
{

// Carries the caller's callback through the walk. The record is the one shown to that callback and
// holds the caller's own context, while the walk's entries carry a pointer to this struct. Folder
// names are copied so that they outlast the entries they came from.
struct EnumerateContext
{
    ProcessDirRecord record;
    ProcessDirCallback callback;
    std::vector<std::string> folders;
};

// Passes files on at once and only notes folders. Entries met as b (folder), a.txt, c (folder)
// reach the caller as a.txt, b, c.
bool EnumerateFilesFirst(const ProcessDirRecord* entry)
{
    auto* context = static_cast<EnumerateContext*>(entry->context);
    if (entry->folderFlag)
    {
        context->folders.emplace_back(entry->name);
        return true;
    }
    context->record.name = entry->name;
    return context->callback(&context->record);
}

} // namespace

bool EnumerateDirectory(const char* path, void* context, ProcessDirCallback callback, uint32_t flags)
{
    if (!callback)
        return false;
    EnumerateContext enumeration{{path, nullptr, context, 0}, callback, {}};
    // A failed walk, or a callback that stops on a file, ends here, so the noted folders are not
    // reported.
    if (!ProcessDir(path, &enumeration, EnumerateFilesFirst, flags))
        return false;
    // Set once for the second pass, in which the entries are all folders.
    enumeration.record.folderFlag = 1;
    for (const std::string& name : enumeration.folders)
    {
        enumeration.record.name = name.c_str();
        if (!callback(&enumeration.record))
            return false;
    }
    return true;
}

namespace
{

// Links are deleted as files; no folder of the walk, the first included, is reached through one.
constexpr uint32_t k_treeWalkFlags = k_processDirLinksAsFiles | k_processDirFolderNotLink;

// The success flag starts true and is only ever cleared, so one failure at any depth is still
// known when the recursion has unwound.
struct RemovalContext
{
    bool success;
    uint32_t reserved;
};

// Joins a folder path (ending in a separator) and a name; false when it would not fit, since a cut
// name could name another object.
bool JoinEntry(char (&out)[k_treePathSize], const char* folder, const char* name, const char* suffix)
{
    int length = std::snprintf(out, sizeof out, "%s%s%s", folder, name, suffix);
    return length >= 0 && static_cast<uint32_t>(length) < sizeof out;
}

// Returns true even after a failure, so that the remaining entries are still removed; the failure
// is kept in the context. With folder path "/x/" and a folder named "sub", it walks "/x/sub/" and
// then deletes a file there as "/x/sub/f".
bool RemoveEntry(const ProcessDirRecord* entry)
{
    auto* context = static_cast<RemovalContext*>(entry->context);
    char path[k_treePathSize];
    if (entry->folderFlag)
    {
        if (!JoinEntry(path, entry->folderPath, entry->name, "/"))
        {
            context->success = false;
            return true;
        }
        // The contents go before the folder itself. The folder's removal is tried even if
        // something inside failed, and each step records its own failure.
        if (!ProcessDir(path, context, RemoveEntry, k_treeWalkFlags))
            context->success = false;
        if (!RemoveDirectory(path))
            context->success = false;
        return true;
    }
    if (!JoinEntry(path, entry->folderPath, entry->name, ""))
    {
        context->success = false;
        return true;
    }
    // Such a path is left in place and is not counted as a failure here.
    if (IsStreamedPath(path))
        return true;
    if (!Delete(path))
        context->success = false;
    return true;
}

} // namespace

// Needs an existing folder. A false result can leave the tree partly removed, since entries
// deleted before or after a failure are not restored.
bool RemoveDirectoryTree(const char* path, uint32_t reserved)
{
    if (!path || !IsDirectory(path))
        return false;
    char folder[k_treePathSize];
    // Leaves room for an added separator and the terminator: 1022 characters plus both fill the
    // 1024 bytes, and 1023 are refused even if the path already ends in a separator.
    if (String::Length(path) >= k_treePathSize - 1)
    {
        SetLastErrorCode(k_codeFailed);
        return false;
    }
    String::Copy(folder, path, sizeof folder);
    EnsureTrailingSeparator(folder, sizeof folder, 0);
    RemovalContext context{true, reserved};
    // The top folder is removed only if everything below it succeeded, unlike inner folders, whose
    // removal is always tried.
    if (!ProcessDir(folder, &context, RemoveEntry, k_treeWalkFlags) || !context.success)
        return false;
    return RemoveDirectory(folder);
}

bool GetApplicationFolder(char* buffer, uint32_t size)
{
    if (!buffer || size == 0)
        return false;
    // Scratch space as large as the caller's buffer. A path that fills it cannot be told from a
    // cut one, so with size 512 at most 510 characters are accepted.
    std::vector<char> bundle(size);
    if (!GetApplicationBundlePath(bundle.data(), static_cast<int32_t>(size)))
        return false;
    // The bundle's own name must not survive in the folder part.
    if (String::Length(bundle.data()) + 1 >= size)
        return false;
    return SplitPath(bundle.data(), buffer, size, nullptr, 0);
}

// Matches the signature of Debug::AssertLogWriter. It runs while the process is going down, so
// every failure is dropped silently, and the log is opened and closed for each line so that
// nothing waits in a buffer when abort follows.
void AppendToAssertLog(const char* line)
{
    constexpr uint32_t k_logPathSize = 512;
    char folder[k_logPathSize];
    if (!line || !GetApplicationFolder(folder, sizeof folder))
        return;
    char path[k_logPathSize];
    int length = std::snprintf(path, sizeof path, "%sErrors", folder);
    // The sizeof counts the terminator, so the suffix needs 12 bytes and the folder part may have
    // at most 500 characters.
    if (length < 0 || static_cast<uint32_t>(length) + sizeof "/Assert.log" > sizeof path)
        return; // a cut path would write somewhere else
    (void)CreateDirectory(path, true); // the open below fails when the folder is not there
    String::Append(path, "/Assert.log", sizeof path);
    // fopen does not go through the layers, so the path must first be put into native form.
    char native[k_logPathSize];
    String::CopyToNativePath(path, native, sizeof native);
    if (FILE* log = std::fopen(native, "a"))
    {
        std::fputs(line, log);
        std::fclose(log);
    }
}

} // namespace Velmoran::File

namespace Velmoran
{

// On success the caller owns the buffer and releases it with Memory::Free. A zero byte follows the
// data and is not counted in size. An empty file is a failure, and on any failure buffer and size
// are left unchanged.
bool LoadFile(File::FileHandle* handle, uint8_t** buffer, uint32_t* size)
{
    File::FileInfo info;
    if (!buffer || !File::GetHandleFileInfo(handle, &info))
        return false;
    if (info.size <= 0)
        return false;
    // The count and the terminator must fit 32 bits; a larger file would load cut short.
    if (static_cast<uint64_t>(info.size) + 1 > UINT32_MAX)
    {
        SetLastErrorCode(File::k_codeFailed);
        return false;
    }
    uint32_t length = static_cast<uint32_t>(info.size);
    auto* data = static_cast<uint8_t*>(Memory::Allocate(length + 1));
    uint32_t count = length;
    // Reads from offset 0 wherever the handle's position stands. A file that became shorter since
    // its size was taken gives a short count and fails, and the block is freed.
    if (!File::ReadAt(handle, data, 0, &count, 0) || count != length)
    {
        Memory::Free(data);
        return false;
    }
    data[length] = 0;
    *buffer = data;
    if (size)
        *size = length;
    return true;
}

// k_modeReadExisting is added to whatever mode is passed. The handle is closed whether or not
// loading worked, and a failed close does not undo a successful load.
bool LoadFile(const char* path, uint8_t** buffer, uint32_t* size, uint32_t mode)
{
    File::FileHandle* handle = nullptr;
    if (!File::Open(path, mode | File::k_modeReadExisting, &handle))
        return false;
    bool loaded = LoadFile(handle, buffer, size);
    File::CloseQuietly(handle);
    return loaded;
}

} // namespace Velmoran
