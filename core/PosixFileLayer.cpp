#include "core/PosixFileLayer.h"
#include "core/PosixFileLayerInternal.h"

#include "core/ContainedPath.h"
#include "core/Debug.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/Memory.h"
#include "core/PosixPath.h"
#include "core/String.h"
#include "platform/ResourceFork.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace Velmoran::File
{

std::atomic<uint32_t> s_lockOnOpen{0};

namespace
{

constexpr uint32_t k_domainFiles = k_errorDomainFile;

constexpr uint32_t k_copyChunk = 0xA00000;
constexpr int64_t k_secondsFrom1970To2000 = 946684800;
constexpr int64_t k_nanosecondsPerSecond = 1000000000;

constexpr uint32_t k_maskModificationTime = 0x08000000;
constexpr uint32_t k_maskReadOnly = 0x20000000;

bool Fail(int32_t code)
{
    SetLastErrorCode(code);
    return false;
}

bool FailWithMessage(int32_t code, const char* format, const char* path)
{
    char text[1024];
    String::Format1024(text, format, path ? path : "");
    SetLastErrorCode(code);
    SetError(code, text, k_domainFiles);
    return false;
}

// A request of the given operation through the top of the stack, so that layers above this one
// see the sub-operations of combined operations too.
FileStackRequest TopRequest(uint32_t operation, const char* path)
{
    FileStackRequest request;
    request.operation = operation;
    request.path = path;
    return request;
}

uint32_t KindThroughTop(const char* path)
{
    FileStackRequest request = TopRequest(k_opExists, path);
    request.info = &request.infoStorage;
    return Dispatch(&request) ? request.info->kind : missing;
}

int64_t ToFileTime(time_t seconds)
{
    return static_cast<int64_t>(seconds) * k_nanosecondsPerSecond -
           k_secondsFrom1970To2000 * k_nanosecondsPerSecond;
}

void FillInfo(FileInfo* info, const struct stat& status)
{
    info->size = status.st_size;
    info->firstTime = ToFileTime(status.st_mtime);
    info->modificationTime = info->firstTime;
    info->attributes = S_ISDIR(status.st_mode) ? k_attributeFolder : k_attributeFile;
    info->kind = S_ISDIR(status.st_mode) ? k_kindFolder : k_kindFile;
}

void FillHandleInfo(FileHandle* handle, const struct stat& status)
{
    int64_t streamedSize = handle->info.size;
    FillInfo(&handle->info, status);
    handle->info.size = std::max<int64_t>(0, handle->info.size - handle->forkOffset);
    if (IsStreamed(handle))
        handle->info.size = streamedSize; // a streamed file keeps the size its layer set
    handle->info.regular = 0;
    handle->info.name = handle->path;
    handle->infoCurrent = 1;
}

// Opens the folder in which a change to the path happens. A link that leads out of the guarded
// folder the path lies in refuses the change with a message naming the link; another failure of
// the walk leaves its errno for the caller to report as its own failure.
bool OpenForChange(const char* path, ChangeFolder* folder, bool createFolders = false)
{
    int32_t result = folder->Open(path, createFolders);
    if (result == k_changeFolderOpened)
        return true;
    if (result == k_changeFolderOutside)
    {
        FailWithMessage(k_codeOutsideFolder, "Posix - refused: the link %s leads out of its folder",
                        folder->RefusedLink().c_str());
        errno = EPERM;
        return false;
    }
    errno = folder->Error();
    return false;
}

// A sidecar lives in its file's folder, so it moves and goes with the same folder descriptors.
void MoveSidecar(const ChangeFolder& from, const ChangeFolder& to)
{
    renameat(from.Folder(), from.Sibling("._").c_str(), to.Folder(), to.Sibling("._").c_str());
}

void DeleteSidecar(const ChangeFolder& at)
{
    unlinkat(at.Folder(), at.Sibling("._").c_str(), 0);
}

// A sidecar is hidden only while its file is there: an orphan is an ordinary entry, or its folder
// would list as empty and still refuse to be removed. One deleted with its file while the folder
// is being listed is not reported either.
bool IsHiddenSidecar(int folderDescriptor, const char* name)
{
    if (!Platform::IsResourceForkSidecarName(name))
        return false;
    struct stat status;
    if (name[2] && fstatat(folderDescriptor, name + 2, &status, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    return fstatat(folderDescriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0;
}

// ---- Operations ----

bool PosixSetWorkingDirectory(FileStackLayer*, FileStackRequest* request)
{
    NativePath path;
    if (!TranslatePath(request->path, k_posixPathLimit, &path))
        return false;
    return chdir(path.text) == 0;
}

bool PosixClose(FileStackLayer*, FileStackRequest* request)
{
    FileHandle* handle = request->handle;
    if (!handle)
        return Fail(k_codeFailed);
    close(handle->descriptor);
    Memory::Free(handle);
    request->handle = nullptr;
    return true;
}

bool PosixReserved(FileStackLayer*, FileStackRequest*)
{
    return Fail(k_codeUnsupported);
}

bool PosixGetWorkingDirectory(FileStackLayer*, FileStackRequest* request)
{
    if (!request->textBuffer || request->textSize < 1)
        return Fail(k_codeFailed);
    request->textBuffer[0] = 0;
    return getcwd(request->textBuffer, request->textSize) != nullptr;
}

bool PosixProcessDir(FileStackLayer*, FileStackRequest* request)
{
    NativePath path;
    if (!TranslatePath(request->path, k_posixPathLimit, &path))
        return false;
    int openFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    std::string opened = path.text;
    if (request->mode & k_processDirFolderNotLink)
    {
        openFlags |= O_NOFOLLOW;
        while (opened.size() > 1 && opened.back() == '/')
            opened.pop_back();
    }
    int descriptor = open(opened.c_str(), openFlags);
    DIR* directory = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
    if (!directory)
    {
        if (descriptor >= 0)
            close(descriptor);
        FormatAndCall(DebugPrint, "failed to open %s\n", path.text);
        return Fail(k_codeFailed);
    }
    ProcessDirRecord record{path.text, nullptr, request->context, 0};
    bool result = true;
    while (dirent* entry = readdir(directory))
    {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            IsHiddenSidecar(dirfd(directory), name))
            continue;
        int kind =
            PosixInternal::ClassifyEntry(dirfd(directory), path.text, name, entry->d_type, request->mode);
        if (kind < 0)
            continue;
        record.name = name;
        record.folderFlag = static_cast<uint32_t>(kind);
        if (!request->callback || !request->callback(&record))
        {
            result = false;
            break;
        }
    }
    closedir(directory);
    return result;
}

bool PosixExists(FileStackLayer*, FileStackRequest* request)
{
    NativePath path;
    if (!TranslatePath(request->path, k_systemPathLimit, &path))
        return false;
    struct stat status;
    uint32_t kind = missing;
    bool noFollow = (request->mode & k_existsNoFollow) != 0;
    if ((noFollow ? lstat(path.text, &status) : stat(path.text, &status)) == 0)
        kind = S_ISDIR(status.st_mode) ? k_kindFolder : k_kindFile;
    if (request->info)
    {
        request->info->kind = kind;
        if (noFollow)
            request->info->attributes = (kind != missing && S_ISLNK(status.st_mode)) ? k_attributeSymbolicLink : 0;
    }
    return true;
}

bool PosixFlush(FileStackLayer*, FileStackRequest* request)
{
    return request->handle && fsync(request->handle->descriptor) == 0;
}

bool PosixGetFileInfo(FileStackLayer*, FileStackRequest* request)
{
    if (request->path)
    {
        if (!request->info)
            return Fail(k_codeFailed);
        NativePath path;
        struct stat status;
        if (!TranslatePath(request->path, k_posixPathLimit, &path) || stat(path.text, &status) != 0)
        {
            request->info->kind = missing;
            return Fail(k_codeFailed);
        }
        FileInfo* info = request->info;
        *info = FileInfo{};
        FillInfo(info, status);
        info->name = nullptr;
        info->regular = (status.st_mode & 0x8000) ? 1 : 0;
        return true;
    }
    FileHandle* handle = request->handle;
    if (!handle)
        return Fail(k_codeFailed);
    if (!handle->infoCurrent)
    {
        struct stat status;
        if (fstat(handle->descriptor, &status) == 0)
            FillHandleInfo(handle, status);
        else
            handle->info.kind = missing;
    }
    request->info = &handle->info;
    if (!handle->info.name)
        handle->info.name = handle->path;
    return handle->infoCurrent != 0;
}

bool PosixGetFreeSpace(FileStackLayer*, FileStackRequest* request)
{
    if (!request->path || !request->path[0])
        return Fail(k_codeFailed);
    NativePath path;
    if (!TranslatePath(request->path, k_posixPathLimit, &path))
        return false;
    for (;;)
    {
        struct statvfs volume;
        if (statvfs(path.text, &volume) == 0)
        {
            request->offset = static_cast<int64_t>(volume.f_bavail) * static_cast<int64_t>(volume.f_frsize);
            return true;
        }
        char* separator = std::strrchr(path.text, '/');
        if (!separator || !path.text[0] || (separator == path.text && !path.text[1]))
            return Fail(k_codeFailed);
        // A missing object is answered for its nearest existing folder; the root stays the root.
        separator[separator == path.text ? 1 : 0] = 0;
    }
}

bool PosixGetPosition(FileStackLayer*, FileStackRequest* request)
{
    if (!request->handle)
        return Fail(k_codeFailed);
    off_t position = lseek(request->handle->descriptor, 0, SEEK_CUR);
    if (position < 0)
        return Fail(k_codeFailed);
    request->offset = position - request->handle->forkOffset;
    return true;
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool PosixGetRootChars(FileStackLayer*, FileStackRequest* request)
{
    const char* path = request->path;
    request->offset = 0;
    if (!path || !IsSeparator(path[0]))
        return true;
    request->offset = 1;
    if (strncasecmp(path + 1, "Volumes", 7) == 0 && IsSeparator(path[8]))
    {
        int64_t index = 9;
        while (path[index] && !IsSeparator(path[index]))
            ++index;
        request->offset = index + 1;
    }
    return true;
}

bool PosixIsAbsolutePath(FileStackLayer*, FileStackRequest* request)
{
    return request->path && IsSeparator(request->path[0]);
}

bool PosixIsInUse(FileStackLayer*, FileStackRequest* request)
{
    if (!request->path || KindThroughTop(request->path) != k_kindFile)
        return Fail(k_codeFailed);
    FileStackRequest open = TopRequest(k_opOpen, request->path);
    open.mode = k_modeWriteExisting;
    if (!Dispatch(&open))
        return true;
    FileStackRequest close = TopRequest(k_opClose, nullptr);
    close.handle = open.handle;
    Dispatch(&close);
    return Fail(k_codeFailed);
}

bool PosixMakeAbsolutePath(FileStackLayer*, FileStackRequest* request);
bool PosixCreateDirectory(FileStackLayer*, FileStackRequest* request);
bool PosixMove(FileStackLayer*, FileStackRequest* request);
bool PosixCopy(FileStackLayer*, FileStackRequest* request);
bool PosixOpen(FileStackLayer*, FileStackRequest* request);
bool PosixSetAttributes(FileStackLayer*, FileStackRequest* request);

// A fork's length in its sidecar's header follows the sidecar's size.
void UpdateForkLength(FileHandle* handle)
{
    struct stat status;
    if (fstat(handle->descriptor, &status) == 0 && status.st_size >= handle->forkOffset)
        Platform::WriteSidecarHeader(handle->descriptor,
                                     static_cast<uint32_t>(status.st_size - handle->forkOffset));
}

// Read, ReadAt, Write and WriteAt: the whole count, or a failure; a read that meets the end of the
// file succeeds short.
bool Transfer(FileStackRequest* request, bool write, bool positioned)
{
    FileHandle* handle = request->handle;
    if (!request->count || *request->count == 0)
        return true;
    if (!handle)
        return Fail(k_codeFailed);
    if (write)
        handle->infoCurrent = 0;
    auto* buffer = static_cast<uint8_t*>(request->buffer);
    uint32_t remaining = *request->count;
    uint32_t done = 0;
    int64_t offset = positioned ? request->offset : -1;
    if (offset >= 0)
        offset += handle->forkOffset;
    bool result = true;
    while (remaining > 0)
    {
        ssize_t moved;
        if (offset >= 0)
            moved = write ? pwrite(handle->descriptor, buffer + done, remaining, offset)
                          : pread(handle->descriptor, buffer + done, remaining, offset);
        else
            moved = write ? ::write(handle->descriptor, buffer + done, remaining)
                          : ::read(handle->descriptor, buffer + done, remaining);
        if (moved < 0)
        {
            if (errno == EINTR)
                continue;
            result = FailWithMessage(CodeFromErrno(errno), write ? "Posix Write - %s" : "Posix Read - %s",
                                     handle->path);
            break;
        }
        if (moved == 0)
        {
            if (write)
                result = FailWithMessage(k_codeNothingWritten, "Posix Write - %s", handle->path);
            else
                FailWithMessage(k_codeEndOfFile, "Posix Read - End of File - %s", handle->path);
            break;
        }
        done += static_cast<uint32_t>(moved);
        remaining -= static_cast<uint32_t>(moved);
        if (offset >= 0)
            offset += moved;
    }
    *request->count = done;
    if (write && handle->forkOffset > 0)
        UpdateForkLength(handle);
    return result;
}

bool PosixRead(FileStackLayer*, FileStackRequest* request)
{
    return Transfer(request, false, false);
}
bool PosixReadAt(FileStackLayer*, FileStackRequest* request)
{
    return Transfer(request, false, true);
}
bool PosixWrite(FileStackLayer*, FileStackRequest* request)
{
    return Transfer(request, true, false);
}
bool PosixWriteAt(FileStackLayer*, FileStackRequest* request)
{
    return Transfer(request, true, true);
}

bool PosixRemoveDirectory(FileStackLayer*, FileStackRequest* request)
{
    NativePath path;
    if (!TranslatePath(request->path, k_posixPathLimit, &path))
        return false;
    ChangeFolder at;
    return OpenForChange(path.text, &at) && unlinkat(at.Folder(), at.Name(), AT_REMOVEDIR) == 0;
}

bool PosixSetCacheMode(FileStackLayer*, FileStackRequest* request)
{
    if (!request->handle)
        return Fail(k_codeFailed);
    FileStackRequest flush = TopRequest(k_opFlush, nullptr);
    flush.handle = request->handle;
    Dispatch(&flush);
    int advice = (request->mode & k_modeUncached) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
    return posix_fadvise(request->handle->descriptor, 0, 0, advice) == 0;
}

bool PosixSetPosition(FileStackLayer*, FileStackRequest* request)
{
    if (!request->handle)
        return Fail(k_codeFailed);
    int whence = request->origin == k_originBegin     ? SEEK_SET
                 : request->origin == k_originCurrent ? SEEK_CUR
                                                      : SEEK_END;
    int64_t offset = request->offset + (whence == SEEK_SET ? request->handle->forkOffset : 0);
    if (lseek(request->handle->descriptor, offset, whence) < 0)
        return Fail(k_codeFailed);
    return true;
}

bool PosixSetEOF(FileStackLayer*, FileStackRequest* request)
{
    FileHandle* handle = request->handle;
    if (!handle)
        return Fail(k_codeFailed);
    FileStackRequest seek = TopRequest(k_opSetPosition, nullptr);
    seek.handle = handle;
    seek.offset = request->offset;
    seek.origin = request->origin;
    int64_t position = 0;
    if (!Dispatch(&seek) || !GetPosition(handle, &position))
        return Fail(k_codeFailed);
    request->offset = position;
    if (ftruncate(handle->descriptor, position + handle->forkOffset) != 0)
        return Fail(k_codeFailed);
    if (handle->forkOffset > 0)
        UpdateForkLength(handle);
    handle->infoCurrent = 0;
    return true;
}

bool PosixDelete(FileStackLayer*, FileStackRequest* request)
{
    NativePath path;
    if (!TranslatePath(request->path, k_systemPathLimit, &path))
        return false;
    ChangeFolder at;
    if (!OpenForChange(path.text, &at) || unlinkat(at.Folder(), at.Name(), 0) != 0)
        return false;
    DeleteSidecar(at);
    return true;
}

bool PosixShutdown(FileStackLayer*, FileStackRequest*)
{
    return true;
}

} // namespace

int PosixInternal::ClassifyEntry(int folderDescriptor, const char* folder, const char* name,
                                 unsigned char type, uint32_t flags)
{
    if (type == DT_UNKNOWN)
    {
        struct stat status;
        if (fstatat(folderDescriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        type = S_ISREG(status.st_mode)   ? DT_REG
               : S_ISDIR(status.st_mode) ? DT_DIR
               : S_ISLNK(status.st_mode) ? DT_LNK
                                         : DT_UNKNOWN;
    }
    if (type == DT_REG)
        return 0;
    if (type == DT_DIR)
        return 1;
    if (type != DT_LNK)
        return -1;
    if (flags)
        return 0;
    char joined[1024];
    int length = std::snprintf(joined, sizeof joined, "%s/%s", folder, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof joined)
        return -1;
    char resolved[PATH_MAX];
    if (!realpath(joined, resolved))
        return -1;
    uint32_t kind = KindThroughTop(resolved);
    return kind == k_kindFile ? 0 : kind == k_kindFolder ? 1 : -1;
}

// ---- Open ----

namespace
{

// Exclusive, non-blocking, whole-file lock; the descriptor is closed when it is refused.
bool LockDescriptor(int descriptor)
{
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(descriptor, F_SETLK, &lock) == 0)
        return true;
    if (errno == ENOTSUP || errno == ENOLCK)
    {
        if (flock(descriptor, LOCK_EX | LOCK_NB) == 0)
            return true;
    }
    close(descriptor);
    SetLastErrorCode(k_codeOpenRefused);
    SetError(k_codeOpenRefused, "Posix Open", k_domainFiles);
    return false;
}

// Finds (or, in a new sidecar, writes) the header of a fork's sidecar; with truncate the fork is
// emptied. An empty sidecar opened for reading holds an empty fork.
bool OpenForkData(int descriptor, bool writing, bool truncate, int64_t* forkOffset)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return false;
    *forkOffset = Platform::k_sidecarDataOffset;
    if (status.st_size == 0)
        return !writing || Platform::WriteSidecarHeader(descriptor, 0);
    uint32_t dataOffset = 0;
    if (!Platform::ReadSidecarHeader(descriptor, &dataOffset))
        return false;
    *forkOffset = dataOffset;
    if (!truncate)
        return true;
    return ftruncate(descriptor, dataOffset) == 0 && Platform::WriteSidecarHeader(descriptor, 0);
}

bool PosixOpen(FileStackLayer*, FileStackRequest* request)
{
    NativePath path;
    if (!TranslatePath(request->path, k_systemPathLimit, &path))
        return false;
    uint32_t mode = request->mode;
    int flags;
    bool writing = (mode & k_modeWrite) != 0;
    if ((mode & k_modeRead) && writing)
        flags = O_RDWR;
    else if (mode & k_modeRead)
        flags = O_RDONLY;
    else if (writing)
        flags = O_WRONLY;
    else
        return FailWithMessage(k_codeFailed, "Posix Open - Bad file mode - %s", path.text);
    flags |= O_CLOEXEC;
    if (!(mode & k_modeMustExist))
        flags |= O_CREAT;
    bool truncate = (mode & (k_modeCreateTruncate | k_modeTruncate)) != 0;
    if (mode & k_modeCreateTruncate)
        flags |= O_CREAT;
    if (mode & k_modeExclusive)
        flags |= O_EXCL;
    // A resource fork lives in its file's sidecar, behind the sidecar's header.
    NativePath sidecar;
    const char* target = path.text;
    size_t baseLength = Platform::ResourceForkBaseLength(path.text);
    if (baseLength > 0)
    {
        std::string base(path.text, baseLength);
        struct stat baseStatus;
        if (stat(base.c_str(), &baseStatus) != 0 || S_ISDIR(baseStatus.st_mode) ||
            !Platform::ResourceForkSidecarPath(base.c_str(), sidecar.text, sizeof sidecar.text))
            return FailWithMessage(k_codeOpenRefused, "Posix Open - %s", path.text);
        // The fork of an existing file always exists for a writer; a reader never creates it.
        flags = writing ? ((flags | O_CREAT) & ~O_EXCL) : (flags & ~O_CREAT);
        if ((flags & O_ACCMODE) == O_WRONLY)
            flags = (flags & ~O_ACCMODE) | O_RDWR; // the header is read even by a writer
        target = sidecar.text;
    }
    bool fork = target != path.text;
    // A file another process holds locked must keep its bytes, so truncation waits for the lock;
    // a fork's truncation keeps the sidecar's header.
    bool locking = s_lockOnOpen.load() != 0 && !(mode & k_modeNoLock) && writing;
    bool truncateLater = truncate && (locking || fork);
    if (truncate && !truncateLater)
        flags |= O_TRUNC;
    // Only regular files are opened: a FIFO or a device would hold the open (and then every
    // read) until another process acts, and no signal ends that wait. O_NONBLOCK lets the open
    // come back so that fstat can tell; a FIFO opened for writing with no reader refuses at once.
    // An open that may change the file is made in the folder the walk opened, never through a
    // link at the name itself when the folder is guarded.
    ChangeFolder at;
    const bool changes = writing || (flags & (O_CREAT | O_TRUNC)) || (mode & k_modeUnlinkAfterOpen);
    int descriptor = -1;
    if (changes && !OpenForChange(target, &at))
    {
        if (at.Result() == k_changeFolderOutside)
            return false;
    }
    else if (changes)
    {
        const int atFlags = flags | O_NONBLOCK | (at.Guarded() ? O_NOFOLLOW : 0);
        descriptor = (flags & O_CREAT) ? openat(at.Folder(), at.Name(), atFlags, 0777)
                                       : openat(at.Folder(), at.Name(), atFlags);
    }
    else
        descriptor = open(target, flags | O_NONBLOCK);
    if (descriptor < 0)
    {
        if (errno == ENXIO)
            return FailWithMessage(k_codeNotFound, "Posix Read - File not found - %s", path.text);
        return FailWithMessage(k_codeOpenRefused, "Posix Open - %s", path.text);
    }
    struct stat opened;
    int descriptorFlags =
        fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) ? fcntl(descriptor, F_GETFL) : -1;
    if (descriptorFlags < 0 || fcntl(descriptor, F_SETFL, descriptorFlags & ~O_NONBLOCK) != 0)
    {
        close(descriptor);
        return FailWithMessage(k_codeNotFound, "Posix Read - File not found - %s", path.text);
    }
    if (locking && !LockDescriptor(descriptor))
        return false;
    int64_t forkOffset = 0;
    if (fork && !OpenForkData(descriptor, writing, truncate, &forkOffset))
    {
        close(descriptor);
        return FailWithMessage(k_codeFailed, "Posix Open - %s", path.text);
    }
    if (truncateLater && !fork && ftruncate(descriptor, 0) != 0)
    {
        close(descriptor);
        return FailWithMessage(k_codeOpenRefused, "Posix Open - %s", path.text);
    }
    lseek(descriptor, (mode & k_modeAppendPosition) ? 0 : forkOffset,
          (mode & k_modeAppendPosition) ? SEEK_END : SEEK_SET);
    struct stat status;
    if (fstat(descriptor, &status) != 0)
    {
        close(descriptor);
        return FailWithMessage(k_codeNotFound, "Posix Read - File not found - %s", path.text);
    }
    if (mode & k_modeUncached)
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    if (mode & k_modeUnlinkAfterOpen)
    {
        // The file's fork goes with its name; a fork opened this way goes alone.
        unlinkat(at.Folder(), at.Name(), 0);
        if (!fork)
            DeleteSidecar(at);
    }
    FileHandle* handle = request->handle;
    if (!handle)
    {
        size_t length = std::strlen(path.text);
        handle = static_cast<FileHandle*>(
            Memory::Allocate(sizeof(FileHandle) + length + 1, 1, __FILE__, __LINE__, nullptr));
        handle->path = reinterpret_cast<char*>(handle + 1);
        std::memcpy(handle->path, path.text, length + 1);
    }
    handle->descriptor = descriptor;
    handle->infoCurrent = 0;
    handle->forkOffset = forkOffset;
    FillHandleInfo(handle, status);
    request->handle = handle;
    return true;
}

} // namespace

// ---- Directories, moves and copies ----

namespace
{

bool PosixCreateDirectory(FileStackLayer*, FileStackRequest* request)
{
    NativePath path;
    if (!TranslatePath(request->path, k_posixPathLimit, &path))
        return false;
    // The third argument asks for a new folder: one already there (a folder or not) fails the
    // call, so that nobody else's folder is taken for ours.
    bool exclusive = request->extra != 0;
    const bool recursive = request->recursive != 0;
    // The folders on the way (made when recursive) and the new one are reached by descriptor, so
    // none of them is made through a link that leads out of the guarded folder.
    ChangeFolder at;
    if (!OpenForChange(path.text, &at, recursive))
    {
        if (at.Result() == k_changeFolderOutside)
            return false;
        if (at.Error() == EINVAL && !exclusive && KindThroughTop(path.text) == k_kindFolder)
            return true; // the root, or a path ending in "." or ".."
        return Fail(recursive || at.Error() == EEXIST ? k_codeFailed : CodeFromErrno(at.Error()));
    }
    if (mkdirat(at.Folder(), at.Name(), 0777) == 0)
        return true;
    const int error = errno;
    // EEXIST is fine when the folder was there (or another thread made it), not when a file is.
    if (error == EEXIST && !exclusive && KindThroughTop(path.text) == k_kindFolder)
        return true;
    return Fail(error == EEXIST || recursive ? k_codeFailed : CodeFromErrno(error));
}

bool DeleteThroughTop(const char* path)
{
    FileStackRequest request = TopRequest(k_opDelete, path);
    return Dispatch(&request);
}

bool CopyThroughTop(const char* from, const char* to)
{
    FileStackRequest request = TopRequest(k_opCopy, from);
    request.secondPath = to;
    return Dispatch(&request);
}

int SystemRenameNoReplace(int fromFolder, const char* from, int toFolder, const char* to)
{
    return renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE);
}

std::atomic<PosixInternal::RenameFunction> s_renameNoReplace{SystemRenameNoReplace};

} // namespace

void PosixInternal::SetRenameNoReplaceForTesting(RenameFunction function)
{
    s_renameNoReplace = function ? function : SystemRenameNoReplace;
}

namespace
{

// Renames without ever replacing what is at the destination; 0 or the errno of the failure. A
// check before a plain rename would leave a window in which another writer's object is lost, so
// the test is the kernel's own: the no-replace rename, or, on a file system that refuses that
// flag, a second name made with link (which fails on an existing name) and the old one removed.
// A folder cannot take a second name; there, and where links are refused too, the checked rename
// is the best left.
int MoveNoReplace(const ChangeFolder& source, const ChangeFolder& destination)
{
    const int fromFolder = source.Folder();
    const int toFolder = destination.Folder();
    const char* from = source.Name();
    const char* to = destination.Name();
    if (s_renameNoReplace.load()(fromFolder, from, toFolder, to) == 0)
        return 0;
    int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return error;
    struct stat status;
    if (fstatat(fromFolder, from, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(status.st_mode))
    {
        if (linkat(fromFolder, from, toFolder, to, 0) == 0)
        {
            if (unlinkat(fromFolder, from, 0) == 0)
                return 0;
            error = errno;
            unlinkat(toFolder, to, 0);
            return error;
        }
        if (errno == EEXIST || errno == EXDEV || errno == ENOENT)
            return errno;
    }
    if (fstatat(toFolder, to, &status, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return renameat(fromFolder, from, toFolder, to) == 0 ? 0 : errno;
}

bool PosixMove(FileStackLayer*, FileStackRequest* request)
{
    NativePath from;
    NativePath to;
    if (!TranslatePath(request->path, k_posixPathLimit, &from) ||
        !TranslatePath(request->secondPath, k_posixPathLimit, &to))
        return false;
    ChangeFolder source;
    ChangeFolder destination;
    if (!OpenForChange(from.text, &source) || !OpenForChange(to.text, &destination))
    {
        if (source.Result() == k_changeFolderOutside || destination.Result() == k_changeFolderOutside)
            return false;
        return Fail(k_codeFailed);
    }
    int error = MoveNoReplace(source, destination);
    if (error == 0)
    {
        MoveSidecar(source, destination);
        return true;
    }
    if (error != EXDEV)
        return Fail(k_codeFailed);
    struct stat status;
    if (!CopyThroughTop(from.text, to.text))
        return false;
    char fromSidecar[PATH_MAX];
    char toSidecar[PATH_MAX];
    bool sidecar = Platform::ResourceForkSidecarPath(from.text, fromSidecar, sizeof fromSidecar) &&
                   Platform::ResourceForkSidecarPath(to.text, toSidecar, sizeof toSidecar) &&
                   fstatat(source.Folder(), source.Sibling("._").c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (sidecar && !CopyThroughTop(fromSidecar, toSidecar))
    {
        DeleteThroughTop(to.text);
        return Fail(k_codeFailed);
    }
    // Reporting success while the source is still there would leave two objects.
    if (!DeleteThroughTop(from.text))
    {
        DeleteThroughTop(to.text);
        return Fail(k_codeFailed);
    }
    return true;
}

bool SameObject(const char* first, const char* second)
{
    struct stat a;
    struct stat b;
    return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The kernel may move the bytes itself only when nothing above this layer would see them: both
// ends are plain files of one file system, neither streamed nor a fork, and no layer takes the
// positioned reads and writes that the copy would otherwise send through the top.
bool CanCopyInKernel(FileHandle* source, FileHandle* destination)
{
    const FileStackLayer* top = GetTopLayer();
    if (!top || top->operations[OperationIndex(k_opReadAt)] != PosixReadAt ||
        top->operations[OperationIndex(k_opWriteAt)] != PosixWriteAt || IsStreamed(source) ||
        IsStreamed(destination) || source->forkOffset != 0 || destination->forkOffset != 0)
        return false;
    struct stat from;
    struct stat to;
    return fstat(source->descriptor, &from) == 0 && fstat(destination->descriptor, &to) == 0 &&
           S_ISREG(from.st_mode) && S_ISREG(to.st_mode) && from.st_dev == to.st_dev;
}

// Copies from the start of the file while the kernel manages it and answers how far it got; the
// read and write loop does the rest, so a failure here is met again there and reported as usual.
int64_t CopyInKernel(FileHandle* source, FileHandle* destination, int64_t size)
{
    destination->infoCurrent = 0;
    off_t from = 0;
    off_t to = 0;
    while (from < size)
    {
        size_t count = static_cast<size_t>(std::min<int64_t>(size - from, k_copyChunk));
        ssize_t moved = copy_file_range(source->descriptor, &from, destination->descriptor, &to, count, 0);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            break;
    }
    return from;
}

bool PosixCopy(FileStackLayer*, FileStackRequest* request)
{
    NativePath from;
    NativePath to;
    if (!TranslatePath(request->path, k_posixPathLimit, &from) ||
        !TranslatePath(request->secondPath, k_posixPathLimit, &to))
        return false;
    // Truncating the destination would empty the source, and the failed copy would then delete it.
    if (SameObject(from.text, to.text))
        return Fail(k_codeFailed);
    FileStackRequest openSource = TopRequest(k_opOpen, from.text);
    openSource.mode = k_modeReadExisting;
    if (!Dispatch(&openSource))
        return Fail(k_codeNotFound);
    FileHandle* source = openSource.handle;
    FileStackRequest openDestination = TopRequest(k_opOpen, to.text);
    openDestination.mode = request->overwrite ? k_modeCreateForWrite : k_modeCreateNewForWrite;
    if (!Dispatch(&openDestination))
    {
        const int32_t code =
            GetLastErrorCode() == k_codeOutsideFolder ? k_codeOutsideFolder : k_codeOpenRefused;
        Close(source);
        return Fail(code);
    }
    FileHandle* destination = openDestination.handle;
    int64_t size = GetHandleFileInfoPtr(source)->size;
    bool result = size >= 0;
    int64_t offset = 0;
    if (size > 0 && CanCopyInKernel(source, destination))
        offset = CopyInKernel(source, destination, size);
    if (size > offset)
    {
        uint32_t chunk = size < k_copyChunk ? static_cast<uint32_t>(size) : k_copyChunk;
        auto* buffer = static_cast<uint8_t*>(Memory::Allocate(chunk));
        while (result && offset < size)
        {
            int64_t remaining = size - offset;
            uint32_t count = remaining < chunk ? static_cast<uint32_t>(remaining) : chunk;
            if (!ReadAt(source, buffer, offset, &count, 0) || count == 0 ||
                !WriteAt(destination, buffer, offset, &count, 0))
            {
                result = false;
                break;
            }
            offset += count;
        }
        Memory::Free(buffer);
    }
    Close(source);
    Close(destination);
    if (!result)
    {
        int32_t code = GetLastErrorCode();
        DeleteThroughTop(to.text);
        SetLastErrorCode(code);
    }
    return result;
}

} // namespace

// ---- Paths ----

namespace
{

// Splits at separators; records whether the path ended in one.
std::vector<std::string> SplitComponents(const std::string& path, size_t start, bool* trailing)
{
    std::vector<std::string> parts;
    std::string current;
    for (size_t i = start; i < path.size(); ++i)
    {
        if (path[i] == '/')
        {
            parts.push_back(current);
            current.clear();
        }
        else
            current += path[i];
    }
    *trailing = !path.empty() && path.size() > start && path.back() == '/';
    if (!*trailing)
        parts.push_back(current);
    return parts;
}

std::string Normalise(const std::string& path)
{
    size_t rootLength = 0;
    while (rootLength < path.size() && rootLength < 2 && path[rootLength] == '/')
        ++rootLength;
    bool trailing = false;
    std::vector<std::string> parts = SplitComponents(path, rootLength, &trailing);
    std::vector<std::string> kept;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const std::string& part = parts[i];
        bool last = i + 1 == parts.size() && !trailing;
        if (part.empty())
            continue;
        if (part == "." && !last)
            continue;
        if (part == ".." && !last && !kept.empty() && kept.back() != "..")
        {
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string result = path.substr(0, rootLength);
    for (size_t i = 0; i < kept.size(); ++i)
    {
        if (i)
            result += '/';
        result += kept[i];
    }
    if (trailing && !kept.empty())
        result += '/';
    if (result.size() > 2 && result.compare(result.size() - 2, 2, "/.") == 0)
        result.pop_back();
    return result;
}

std::string ResolveLinks(const std::string& path)
{
    std::string result;
    size_t start = 0;
    while (start < path.size())
    {
        size_t end = path.find('/', start);
        bool separator = end != std::string::npos;
        std::string candidate = result + path.substr(start, separator ? end - start + 1 : std::string::npos);
        char resolved[PATH_MAX];
        if (realpath(candidate.c_str(), resolved))
        {
            result = resolved;
            if (separator && result.back() != '/')
                result += '/';
        }
        else
            result = candidate;
        start = separator ? end + 1 : path.size();
    }
    return result;
}

bool PosixMakeAbsolutePath(FileStackLayer*, FileStackRequest* request)
{
    if (!request->textBuffer || request->textSize < 1 || !request->path)
        return Fail(k_codeFailed);
    std::string work;
    FileStackRequest absolute = TopRequest(k_opIsAbsolutePath, request->path);
    if (!Dispatch(&absolute))
    {
        char directory[PATH_MAX];
        FileStackRequest cwd = TopRequest(k_opGetWorkingDirectory, nullptr);
        cwd.textBuffer = directory;
        cwd.textSize = sizeof directory;
        if (!Dispatch(&cwd))
            return Fail(k_codeFailed);
        work = directory;
        if (work.empty() || work.back() != '/')
            work += '/';
    }
    work += request->path;
    for (char& c : work)
    {
        if (c == '\\')
            c = '/';
    }
    work = Normalise(work);
    if (request->resolve)
        work = ResolveLinks(work);
    // A cut path would name another object.
    if (work.size() + 1 > request->textSize)
    {
        request->textBuffer[0] = 0;
        return Fail(k_codeFailed);
    }
    std::memcpy(request->textBuffer, work.c_str(), work.size() + 1);
    return !work.empty();
}

int64_t ClampToSeconds(int64_t time)
{
    constexpr int64_t k_low = -(2147483648LL + k_secondsFrom1970To2000) * k_nanosecondsPerSecond;
    constexpr int64_t k_high = (2147483647LL - k_secondsFrom1970To2000) * k_nanosecondsPerSecond - 1;
    if (time <= k_low)
        return INT32_MIN;
    if (time > k_high)
        return INT32_MAX;
    return (time + k_secondsFrom1970To2000 * k_nanosecondsPerSecond) / k_nanosecondsPerSecond;
}

bool PosixSetAttributes(FileStackLayer*, FileStackRequest* request)
{
    if (!request->info)
        return Fail(k_codeFailed);
    if ((request->attributeMask & k_maskModificationTime) && request->handle)
    {
        int64_t seconds = ClampToSeconds(request->info->modificationTime);
        struct timespec times[2];
        times[0].tv_sec = static_cast<time_t>(seconds);
        times[0].tv_nsec = 0;
        times[1] = times[0];
        if (futimens(request->handle->descriptor, times) != 0)
            return Fail(k_codeFailed);
        request->handle->info.modificationTime = request->info->modificationTime;
        request->attributeMask &= ~k_maskModificationTime;
    }
    if (request->attributeMask & k_maskReadOnly)
    {
        NativePath path;
        ChangeFolder at;
        if (!TranslatePath(request->path, k_posixPathLimit, &path))
            return Fail(k_codeFailed);
        if (!OpenForChange(path.text, &at))
            return at.Result() == k_changeFolderOutside ? false : Fail(k_codeFailed);
        // chmod would change a link's target; a link is an object of its own and is left alone. The
        // object is held by a descriptor of its own, so it cannot turn into a link in between.
        const int object = openat(at.Folder(), at.Name(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        if (object >= 0 && fstat(object, &status) == 0 && !S_ISLNK(status.st_mode))
        {
            mode_t mode = (request->info->attributes & k_attributeReadOnly) ? (status.st_mode & 0xFF6D)
                                                                            : (status.st_mode | 0x92);
            char held[64];
            std::snprintf(held, sizeof held, "/proc/self/fd/%d", object);
            const bool changed = chmod(held, mode & 07777) == 0;
            close(object);
            if (!changed)
                return Fail(k_codeFailed);
            request->attributeMask &= ~k_maskReadOnly;
        }
        else if (object >= 0)
            close(object);
    }
    return request->attributeMask == 0;
}

} // namespace

const FileStackLayer s_posixLayerTemplate = {
    &s_posixLayerTemplate,
    nullptr,
    {
        PosixSetWorkingDirectory,
        PosixClose,
        PosixReserved,
        PosixGetWorkingDirectory,
        PosixProcessDir,
        PosixExists,
        PosixFlush,
        PosixGetFileInfo,
        PosixGetFreeSpace,
        PosixGetPosition,
        PosixGetRootChars,
        PosixIsAbsolutePath,
        PosixIsInUse,
        PosixMakeAbsolutePath,
        PosixCreateDirectory,
        PosixMove,
        PosixCopy,
        PosixOpen,
        PosixRead,
        PosixReadAt,
        PosixRemoveDirectory,
        PosixSetCacheMode,
        PosixSetEOF,
        PosixSetAttributes,
        PosixSetPosition,
        PosixDelete,
        PosixWrite,
        PosixWriteAt,
        PosixShutdown,
    },
};

} // namespace Velmoran::File
