// The process-wide stack of file-system layers. Every file operation is a FileStackRequest sent to
// the top layer, which carries it out or passes the same block to the layer below. The bottom is
// the null layer, which fails everything; the POSIX layer sits on it; other subsystems push their
// own layers on top.
//
// Threading: requests take no lock; they read the top layer atomically. The first call builds the
// stack once, whichever threads make it at the same time. PushLayer publishes a complete layer,
// but layers are pushed while no other thread is inside a file operation; requests live on their
// caller's stack, so concurrent requests need nothing from the stack itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmoran::File
{

struct FileInfo;
struct FileHandle;
struct FileStackLayer;
struct FileStackRequest;
class FolderProbes;

using LayerOperation = bool (*)(FileStackLayer* layer, FileStackRequest* request);

// Operation codes. A code is the operation's byte position in a 32-bit layer record (8 for the
// first, steps of 4); OperationIndex turns it into the slot of FileStackLayer::operations, so the
// codes and the record stay one table.
enum OperationCode : uint32_t
{
    k_opSetWorkingDirectory = 8,
    k_opClose = 12,
    k_opReserved = 16,
    k_opGetWorkingDirectory = 20,
    k_opProcessDir = 24,
    k_opExists = 28,
    k_opFlush = 32,
    k_opGetFileInfo = 36,
    k_opGetFreeSpace = 40,
    k_opGetPosition = 44,
    k_opGetRootChars = 48,
    k_opIsAbsolutePath = 52,
    k_opIsInUse = 56,
    k_opMakeAbsolutePath = 60,
    k_opCreateDirectory = 64,
    k_opMove = 68,
    k_opCopy = 72,
    k_opOpen = 76,
    k_opRead = 80,
    k_opReadAt = 84,
    k_opRemoveDirectory = 88,
    k_opSetCacheMode = 92,
    k_opSetEOF = 96,
    k_opSetAttributes = 100,
    k_opSetPosition = 104,
    k_opDelete = 108,
    k_opWrite = 112,
    k_opWriteAt = 116,
    k_opShutdown = 120,
};

constexpr uint32_t k_operationCount = 29;
constexpr uint32_t k_firstOperationCode = k_opSetWorkingDirectory;

constexpr uint32_t OperationIndex(uint32_t code)
{
    return (code - k_firstOperationCode) / 4;
}
constexpr uint32_t OperationCodeAt(uint32_t index)
{
    return k_firstOperationCode + index * 4;
}
constexpr bool IsOperationCode(uint32_t code)
{
    return code >= k_opSetWorkingDirectory && code <= k_opShutdown && (code % 4) == 0;
}
static_assert(OperationIndex(k_opShutdown) == k_operationCount - 1);

// One layer. A template's identity is its own address; a live layer is a heap copy of a template,
// so its identity names its kind.
struct FileStackLayer
{
    const FileStackLayer* identity;
    FileStackLayer* next;
    LayerOperation operations[k_operationCount];
};

// Result codes the file stack leaves in the calling thread's last error code (GetLastErrorCode)
// and on the error chain (domain k_errorDomainFile).
inline constexpr int32_t k_codeNotFound = 2; // also an object that is not a regular file
inline constexpr int32_t k_codeOpenRefused = 4; // also a lock held by another process
inline constexpr int32_t k_codeNothingWritten = 6;
inline constexpr int32_t k_codeEndOfFile = 7;
inline constexpr int32_t k_codeFailed = 8;
inline constexpr int32_t k_codeUnsupported = 9;
// A change refused because a symbolic link on the way leads out of its guarded folder.
inline constexpr int32_t k_codeOutsideFolder = 12;
// A read or write the system refused: this base plus its errno.
inline constexpr int32_t k_codeSystemBase = 100;

// The code of a failure the system reported with errno error.
constexpr int32_t CodeFromErrno(int error)
{
    return k_codeSystemBase + error;
}

// The system's own words for a failure whose code carries an errno (CodeFromErrno), as " (Too
// many open files)", to follow the sentence that names the file; "" for the stack's other codes,
// which say nothing the sentence does not. The code is the thread's last error code as the failed
// call left it.
std::string SystemCause(int32_t code);

// Kinds of object reported in FileInfo::kind.
enum ObjectKind : uint32_t
{
    missing = 0,
    k_kindFile = 1,
    k_kindFolder = 2,
};

// Attribute bits of FileInfo::attributes.
constexpr uint32_t k_attributeReadOnly = 0x1;
constexpr uint32_t k_attributeFile = 32;
constexpr uint32_t k_attributeFolder = 64;
// Set by an Exists request with k_existsNoFollow when the path itself is a symbolic link.
constexpr uint32_t k_attributeSymbolicLink = 0x400;

// Mode bit of an Exists request: answer for the path itself, its last component not followed.
constexpr uint32_t k_existsNoFollow = 0x1;
// Mode bit of an Exists request for a name that is mostly not there (a free name being chosen):
// its folder's listing is asked before the name itself. The answer is the same.
constexpr uint32_t k_existsMostlyMissing = 0x2;

// The answer of Exists and GetFileInfo. Times are nanoseconds since 2000-01-01 00:00:00 UTC.
struct FileInfo
{
    const char* name;
    int64_t size;
    uint32_t attributes;
    int64_t firstTime;
    int64_t modificationTime;
    int64_t reserved;
    uint32_t kind;
    uint32_t regular;
};

// One entry handed to a ProcessDir callback.
struct ProcessDirRecord
{
    const char* folderPath;
    const char* name;
    void* context;
    uint32_t folderFlag;
};

using ProcessDirCallback = bool (*)(const ProcessDirRecord* record);

// The parameter block of one operation. Filled by the caller, read and written by every layer it
// passes through; passing down never copies or changes it.
struct FileStackRequest
{
    uint32_t operation = 0;
    const char* path = nullptr;
    const char* secondPath = nullptr;
    FileHandle* handle = nullptr;
    FileInfo* info = nullptr;
    FileInfo infoStorage{};
    uint32_t attributeMask = 0;
    uint32_t mode = 0;
    void* buffer = nullptr;
    uint32_t* count = nullptr;
    int64_t offset = 0;
    uint32_t origin = 0;
    char* textBuffer = nullptr;
    uint32_t textSize = 0;
    uint32_t recursive = 0;
    uint32_t resolve = 0;
    void* context = nullptr;
    ProcessDirCallback callback = nullptr;
    uint32_t overwrite = 0;
    // A move's k_moveExactNames; for an open with a model (CreateLike, whose secondPath names the
    // model), set by the layer that owns the disk to k_openModelTaken when the model's mode was.
    uint32_t extra = 0;
    uint32_t transferFlags = 0;
    // Exists and IsInUse: the caller's probes of one folder at a time, which the layer that owns
    // the disk may answer from (File.h); layers above pass the request on unchanged.
    FolderProbes* probes = nullptr;
};

// The `extra` of a move whose names are taken exactly as written, never matched by case.
constexpr uint32_t k_moveExactNames = 1;
// The `extra` an open with a model comes back with when the new file took the model's mode.
constexpr uint32_t k_openModelTaken = 1;

// Sends the request to the top layer (the first call builds the null and POSIX layers). False
// without calling any layer when the stack has been shut down.
bool Dispatch(FileStackRequest* request);

// Sends the request to the given layer instead of the top; false for a null layer.
bool DispatchToLayer(FileStackLayer* layer, FileStackRequest* request);

// Copies the template onto the top of the stack; empty operations of the copy take the pointers of
// the layer below. False (nothing pushed) when the record cannot be allocated or the stack is shut
// down.
bool PushLayer(const FileStackLayer* layerTemplate);

// The top layer, or null after Shutdown. Builds the stack when it has not been built yet.
FileStackLayer* GetTopLayer();

// The topmost layer made from the given template, or null when the stack holds none.
FileStackLayer* FindLayer(const FileStackLayer* layerTemplate);

// The form every layer uses for operations it does not serve: the same request to the layer below;
// false on the bottom layer.
bool PassDown(FileStackLayer* layer, FileStackRequest* request);

// Every operation of the bootstrap record: builds null + POSIX and hands the request to them.
bool BootstrapOperation(FileStackLayer* layer, FileStackRequest* request);

// Sends Shutdown to the top layer and frees every layer; from then on every operation fails.
void ShutdownFileStack();

// The bottom layer's template: every operation fails without an error code, Shutdown succeeds.
extern const FileStackLayer s_nullLayerTemplate;

} // namespace Velmoran::File
