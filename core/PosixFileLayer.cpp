#include "core/PosixFileLayer.h"
#include "core/PosixFileLayerInternal.h"
#include "core/PosixFileLayerSharedInternal.h"

#include "core/ContainedPath.h"
#include "core/Debug.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/FolderNameCacheInternal.h"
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
#include <linux/magic.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace Velmoran::File
{

using namespace PosixShared;

namespace
{

constexpr uint32_t k_domainFiles = k_errorDomainFile;

bool FailWithMessage(int32_t code, const char* format, const char* path)
{
    char text[1024];
    String::Format1024(text, format, path ? path : "");
    code = WithSystemLimit(code);
    SetLastErrorCode(code);
    SetError(code, text, k_domainFiles);
    return false;
}

} // namespace

void StopWatchingFolders()
{
    PosixInternal::StopWatchingFolders();
}

int32_t PosixShared::WithSystemLimit(int32_t code)
{
    return errno == EMFILE || errno == ENFILE ? CodeFromErrno(errno) : code;
}

bool PosixShared::Fail(int32_t code)
{
    SetLastErrorCode(WithSystemLimit(code));
    return false;
}

FileStackRequest PosixShared::TopRequest(uint32_t operation, const char* path)
{
    FileStackRequest request;
    request.operation = operation;
    request.path = path;
    return request;
}

uint32_t PosixShared::KindThroughTop(const char* path)
{
    FileStackRequest request = TopRequest(k_opExists, path);
    request.info = &request.infoStorage;
    return Dispatch(&request) ? request.info->kind : missing;
}

bool PosixShared::OpenForChange(const char* path, ChangeFolder* folder, bool createFolders)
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

PosixShared::LastName PosixShared::MatchLastName(NativePath* path, const ChangeFolder& folder)
{
    const size_t length = std::strlen(path->text);
    const size_t nameLength = std::strlen(folder.Name());
    // Only a plain last component stands at the end of the text as the walk named it.
    if (nameLength == 0 || nameLength >= length || path->text[length - nameLength - 1] != '/' ||
        std::memcmp(path->text + length - nameLength, folder.Name(), nameLength) != 0)
        return LastName::k_unknown;
    struct stat status;
    if (!folder.Status(&status))
        return LastName::k_unknown;
    char* name = path->text + length - nameLength;
    const int matched = PosixInternal::MatchInOpenFolder(folder.Folder(), status, name, nameLength);
    if (matched < 0)
        return LastName::k_ambiguous;
    path->folderSearched = true;
    path->folder = status;
    return std::memcmp(name, folder.Name(), nameLength) == 0 ? LastName::k_asWritten : LastName::k_respelled;
}

void PosixShared::MoveSidecar(const ChangeFolder& from, const ChangeFolder& to)
{
    renameat(from.Folder(), from.Sibling("._").c_str(), to.Folder(), to.Sibling("._").c_str());
}

// A sidecar lives in its file's folder, so it goes with the same folder descriptors as its file.
void PosixShared::DeleteSidecar(const ChangeFolder& at)
{
    unlinkat(at.Folder(), at.Sibling("._").c_str(), 0);
}

namespace
{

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
        const int error = errno;
        if (descriptor >= 0)
            close(descriptor);
        FormatAndCall(DebugPrint, "failed to open %s\n", path.text);
        errno = error;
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

namespace
{

// stat (follow) or lstat of a translated path. The translation has mostly just looked the path up
// itself, which answers at once; only a link's target needs a lookup of its own then.
bool LookUp(const NativePath& path, bool follow, struct stat* status)
{
    if (path.lookup == Lookup::k_missing)
    {
        errno = ENOENT;
        return false;
    }
    if (path.lookup == Lookup::k_present && (!follow || !S_ISLNK(path.status.st_mode)))
    {
        *status = path.status;
        return true;
    }
    return (follow ? stat(path.text, status) : lstat(path.text, status)) == 0;
}

} // namespace

bool PosixExists(FileStackLayer*, FileStackRequest* request)
{
    if (request->probes && (request->mode & k_existsNoFollow))
    {
        bool isLink = false;
        const int32_t kind = ProbeKind(request, &isLink);
        if (kind >= 0)
        {
            if (request->info)
            {
                request->info->kind = static_cast<uint32_t>(kind);
                request->info->attributes = isLink ? k_attributeSymbolicLink : 0;
            }
            return true;
        }
    }
    NativePath path;
    if (request->mode & k_existsMostlyMissing)
    {
        if (!TranslateSpelling(request->path, k_systemPathLimit, &path))
            return false;
        if (!ResolveCaseMostlyMissing(&path))
            return Fail(k_codeFailed);
    }
    else if (!TranslatePath(request->path, k_systemPathLimit, &path))
        return false;
    struct stat status;
    uint32_t kind = missing;
    bool noFollow = (request->mode & k_existsNoFollow) != 0;
    if (LookUp(path, !noFollow, &status))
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
        if (!TranslatePath(request->path, k_posixPathLimit, &path) || !LookUp(path, true, &status))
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
    if ((path[1] == 'V' || path[1] == 'v') && strncasecmp(path + 1, "Volumes", 7) == 0 && IsSeparator(path[8]))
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
    if (!request->path)
        return Fail(k_codeFailed);
    if (ProbeInUse(request) == 0)
        return Fail(k_codeFailed);
    // The open comes first: it takes only regular files, so when it works the path is a file not
    // in use, and only a refusal needs to know whether the path names a file at all (a folder or
    // nothing is no file in use).
    FileStackRequest open = TopRequest(k_opOpen, request->path);
    open.mode = k_modeWriteExisting;
    if (!Dispatch(&open))
    {
        // Without a descriptor to spare nothing is known of the file: it is not called in use
        // (which would blame the file), and the limit stays the thread's last error.
        const int32_t code = GetLastErrorCode();
        if (code == CodeFromErrno(EMFILE) || code == CodeFromErrno(ENFILE))
            return false;
        return KindThroughTop(request->path) == k_kindFile ? true : Fail(k_codeFailed);
    }
    FileStackRequest close = TopRequest(k_opClose, nullptr);
    close.handle = open.handle;
    Dispatch(&close);
    return Fail(k_codeFailed);
}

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
    if (!OpenForChange(path.text, &at))
        return at.Result() == k_changeFolderOutside ? false : Fail(k_codeFailed);
    if (unlinkat(at.Folder(), at.Name(), AT_REMOVEDIR) != 0)
        return Fail(k_codeFailed);
    KeptWalks::ForgetAt(at, path.text);
    return true;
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
    if (!TranslateSpelling(request->path, k_systemPathLimit, &path))
        return false;
    // No kept walk is forgotten: what unlinkat removes is no folder, and a kept walk met no link.
    // The name is tried as written first: a name that exists as written is what the case
    // resolution would keep, so only one missing as written is looked up ignoring case (the
    // deletions after a patch name what the run itself made, hundreds of thousands of them).
    {
        ChangeFolder at;
        if (OpenForChange(path.text, &at))
        {
            if (unlinkat(at.Folder(), at.Name(), 0) == 0)
            {
                DeleteSidecar(at);
                return true;
            }
            if (errno != ENOENT)
                return Fail(k_codeFailed);
        }
        else if (at.Result() == k_changeFolderOutside)
            return false;
    }
    if (!ResolveCase(&path))
    {
        SetLastErrorCode(k_codeFailed);
        return false;
    }
    ChangeFolder at;
    if (!OpenForChange(path.text, &at))
        return at.Result() == k_changeFolderOutside ? false : Fail(k_codeFailed);
    if (unlinkat(at.Folder(), at.Name(), 0) != 0)
        return Fail(k_codeFailed);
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

bool PosixInternal::IgnoresNonBlocking(int64_t type, uint64_t flags)
{
    if (flags & ST_MANDLOCK)
        return false; // a mandatory lock answers a non-blocking read or write with EAGAIN
    switch (type)
    {
    case TMPFS_MAGIC:
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// ---- Open ----

namespace
{

// Exclusive, non-blocking, whole-file lock of this open file description; the descriptor is
// closed when it is refused. A process-owned lock would drop as soon as any other descriptor of
// the file in this process closed.
bool LockDescriptor(int descriptor)
{
    struct flock lock
    {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(descriptor, F_OFD_SETLK, &lock) == 0)
        return true;
    if (errno == EINVAL || errno == ENOTSUP || errno == ENOLCK)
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

// Whether O_NONBLOCK may stay on an open regular file of this device. Each device's answer is
// asked of the system once and kept; a device past the first few is asked at every open.
bool NonBlockingIgnored(int descriptor, dev_t device)
{
    static std::atomic<uint64_t> s_devices[8]; // (device + 1) << 1 | ignored; 0 free
    const uint64_t key = (uint64_t(device) + 1) << 1;
    for (const std::atomic<uint64_t>& slot : s_devices)
    {
        const uint64_t kept = slot.load(std::memory_order_relaxed);
        if ((kept & ~uint64_t(1)) == key)
            return (kept & 1) != 0;
    }
    struct statfs system;
    const int error = errno;
    const bool ignored = fstatfs(descriptor, &system) == 0 &&
                         PosixInternal::IgnoresNonBlocking(int64_t(system.f_type), uint64_t(system.f_flags));
    errno = error;
    for (std::atomic<uint64_t>& slot : s_devices)
    {
        uint64_t expected = 0;
        if (slot.compare_exchange_strong(expected, key | (ignored ? 1 : 0), std::memory_order_relaxed) ||
            (expected & ~uint64_t(1)) == key)
            break;
    }
    return ignored;
}

bool PosixOpen(FileStackLayer*, FileStackRequest* request)
{
    NativePath path;
    uint32_t mode = request->mode;
    // An object that must exist is opened as spelled first: when that works the name exists as
    // written, which is what the translation's lookups would have found, so they are spent only
    // after a failure.
    bool spelled = (mode & k_modeMustExist) && !(mode & k_modeCreateTruncate);
    // An exclusive creation fails on an exact name by itself; only a name of another spelling
    // needs the folder's listing, which the folder its walk opens names. So the lookups by path
    // are spent only when that walk fails.
    bool matchLast = !spelled && (mode & k_modeExclusive) != 0;
    // A name the caller knows has no other spelling there is made as written, with no lookup.
    bool exactName = matchLast && (mode & k_modeExactName) != 0;
    matchLast = matchLast && !exactName;
    spelled = spelled || matchLast;
    if (!(spelled || exactName ? TranslateSpelling(request->path, k_systemPathLimit, &path)
                               : TranslatePath(request->path, k_systemPathLimit, &path)))
        return false;
    const auto resolve = [&path]
    {
        if (ResolveCase(&path))
            return true;
        SetLastErrorCode(k_codeFailed);
        return false;
    };
    if ((spelled || exactName) && Platform::ResourceForkBaseLength(path.text) > 0)
    {
        spelled = false;
        matchLast = false;
        exactName = false;
        if (!resolve())
            return false;
    }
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
    if (mode & k_modeNoFollow)
        flags |= O_NOFOLLOW;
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
    bool locking = (mode & k_modeExclusiveLock) && !(mode & k_modeNoLock) && writing;
    bool truncateLater = truncate && (locking || fork);
    if (truncate && !truncateLater)
        flags |= O_TRUNC;
    // Only regular files are opened: a FIFO or a device would hold the open (and then every
    // read) until another process acts, and no signal ends that wait. O_NONBLOCK lets the open
    // come back so that fstat can tell; a FIFO opened for writing with no reader refuses at once.
    // An exclusive creation opens only the new regular file it makes, so it needs neither.
    // An open that may change the file is made in the folder the walk opened, never through a
    // link at the name itself when the folder is guarded.
    const bool made = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && !fork;
    const int noWait = made ? 0 : O_NONBLOCK;
    // A file made to replace a model takes the model's permission bits at once, so nobody has to
    // give them later through a second walk. Only bits the owner can write and read back under are
    // taken, and none that writing would clear.
    const char* model = made && request->secondPath && !std::strchr(request->secondPath, '/') ? request->secondPath
                                                                                               : nullptr;
    mode_t permissions = 0777;
    bool modelTaken = false;
    bool modelSeen = false;
    ChangeFolder at;
    const bool changes = writing || (flags & (O_CREAT | O_TRUNC)) || (mode & k_modeUnlinkAfterOpen);
    int descriptor = -1;
    bool rewalked = false; // a kept folder found removed was walked again
    for (;;)
    {
        if (changes && !OpenForChange(target, &at))
        {
            if (at.Result() == k_changeFolderOutside)
                return false;
        }
        else if (changes)
        {
            if (matchLast)
            {
                matchLast = false;
                spelled = false;
                const LastName last = MatchLastName(&path, at);
                if (last == LastName::k_ambiguous)
                    return Fail(k_codeFailed);
                if (last == LastName::k_unknown && !resolve())
                    return false;
                if (last != LastName::k_asWritten)
                    continue;
            }
            const int atFlags = flags | noWait | (at.Guarded() ? O_NOFOLLOW : 0);
            struct stat found;
            if (model && !std::exchange(modelSeen, true) &&
                fstatat(at.Folder(), model, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(found.st_mode) &&
                (found.st_mode & 07600) == 0600)
            {
                permissions = found.st_mode & 0777;
                modelTaken = true;
            }
            descriptor = (flags & O_CREAT) ? openat(at.Folder(), at.Name(), atFlags, permissions)
                                           : openat(at.Folder(), at.Name(), atFlags);
            if (descriptor < 0 && errno == ENOENT && !rewalked && KeptWalks::Forget(at))
            {
                rewalked = true;
                continue;
            }
        }
        else
            descriptor = open(target, flags | noWait);
        if (descriptor >= 0 || !spelled)
            break;
        const int error = errno;
        const std::string written = path.text;
        spelled = false;
        matchLast = false;
        if (!resolve())
            return false;
        errno = error;
        if (written == path.text)
            break; // no other spelling: the failure stands as it was
    }
    if (descriptor < 0)
    {
        if (errno == ENXIO)
            return FailWithMessage(k_codeNotFound, "Posix Read - File not found - %s", path.text);
        return FailWithMessage(k_codeOpenRefused, "Posix Open - %s", path.text);
    }
    // What an exclusive creation opened is the new empty file it made (it follows no link and
    // takes nothing that was there), so only an open of something older asks what it holds. Of
    // the flags F_SETFL changes, the open set none but O_NONBLOCK, so `flags` is what stays; on a
    // file system that never looks at the flag for a regular file it is left, which saves a call
    // at every open of an existing file.
    struct stat opened{};
    opened.st_mode = S_IFREG;
    // The umask (or a folder's default access list) may have cut bits of the model's: one look at
    // the new descriptor tells, and a change there follows no link.
    struct stat given;
    if (modelTaken && (fstat(descriptor, &given) != 0 ||
                       ((given.st_mode & 0777) != permissions && fchmod(descriptor, permissions) != 0)))
        modelTaken = false;
    if (model)
        request->extra = modelTaken ? k_openModelTaken : 0;
    const bool regular = made || (fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode));
    if (!regular ||
        (!made && !NonBlockingIgnored(descriptor, opened.st_dev) && fcntl(descriptor, F_SETFL, flags) != 0))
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
    // A new descriptor stands at 0 already.
    if ((mode & k_modeAppendPosition) || forkOffset != 0)
        lseek(descriptor, (mode & k_modeAppendPosition) ? 0 : forkOffset,
              (mode & k_modeAppendPosition) ? SEEK_END : SEEK_SET);
    // Only a fork's header or a truncation made since changes what the first look saw.
    struct stat status = opened;
    if ((fork || truncateLater) && fstat(descriptor, &status) != 0)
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
    if (made && !truncateLater)
        handle->infoCurrent = 0; // its times are asked of the descriptor when somebody wants them
    request->handle = handle;
    return true;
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
