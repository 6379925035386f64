// The program's way to reach files and folders. Each function builds one FileStackRequest, sends
// it to the top of the file stack and turns the answer into a plain result; failures leave their
// code in the calling thread's last error code. Every function fails at once (no code set) once
// the file stack has been shut down.
//
// Threading: nothing is locked. A FileHandle may be used from several threads only when its users
// serialise their calls on it.
#pragma once

#include "core/FileStack.h"

#include <cstdint>

namespace Velmoran::File
{

// Probes of many names of one folder, as a registration makes them one file after another. From
// the second probe in a row of names in one folder, the disk's layer opens that folder once (by
// the same walk a change to it would take), lists it once, answers what each name is from the
// listing and makes the in-use check's trial open through the kept descriptor; a probe of a name
// in another folder starts over. The listing stays the answer until Forget, so a caller uses
// probes only where it takes the disk as first seen. What the listing cannot answer alike (a name
// in two spellings, a link, a sidecar, a failed trial open) goes the usual way.
// Threading: one thread at a time.
class FolderProbes
{
public:
    FolderProbes() = default;
    ~FolderProbes();
    FolderProbes(const FolderProbes&) = delete;
    FolderProbes& operator=(const FolderProbes&) = delete;

    // Closes the folder and drops its listing.
    void Forget();

    struct State; // the disk layer's
    State* m_state = nullptr;
};

// A run of moves one thread makes of files within their folders, whose sidecars are sought once
// for the run instead of after each move: where the folder name cache holds the file's folder,
// the file's sidecar is moved when the run ends (and every few hundred moves), if the cache,
// brought up to date then, has it; one that another process made before then goes with its file
// as well. Elsewhere a move takes its sidecar at once, as always. Threading: the thread that made
// it, which it must not outlive.
class SidecarBatch
{
public:
    SidecarBatch();
    ~SidecarBatch();
    SidecarBatch(const SidecarBatch&) = delete;
    SidecarBatch& operator=(const SidecarBatch&) = delete;

    // Moves the sidecars of the moves made so far.
    void Finish();

    struct State; // the disk layer's
    State* m_state = nullptr;
};

// Open mode bits.
constexpr uint32_t k_modeRead = 0x1;
constexpr uint32_t k_modeWrite = 0x2;
constexpr uint32_t k_modeNoLock = 0x4;
constexpr uint32_t k_modeUncached = 0x40;
constexpr uint32_t k_modeUnlinkAfterOpen = 0x80;
constexpr uint32_t k_modeTruncate = 0x100;
constexpr uint32_t k_modeAppendPosition = 0x200;
constexpr uint32_t k_modeCreateTruncate = 0x400;
constexpr uint32_t k_modeExclusive = 0x800;
constexpr uint32_t k_modeMustExist = 0x1000;
// An exclusive, non-blocking lock on the whole file, owned by this open alone (not by the process,
// so another open of the same file closing leaves it held); the open is refused (code 4) while
// another holder has one. Only opens for writing lock.
constexpr uint32_t k_modeExclusiveLock = 0x2000;
// A symbolic link as the path's last component refuses the open (code 4).
constexpr uint32_t k_modeNoFollow = 0x4000;
// With k_modeExclusive: the last component is made exactly as written, without looking for a
// name that differs from it only in case; for a caller whose own listing of the folder showed
// none (the temporary names of an install).
constexpr uint32_t k_modeExactName = 0x8000;

// The modes callers use.
constexpr uint32_t k_modeReadExisting = 0x1001;
constexpr uint32_t k_modeReadExistingNoLock = 0x1005;
constexpr uint32_t k_modeWriteExisting = 0x100A;
constexpr uint32_t k_modeReadWriteExistingNoLock = 0x1007;
constexpr uint32_t k_modeCreateForWrite = 0x402;
constexpr uint32_t k_modeCreateNewForWrite = 0xC02;

// Origins of SetPosition and SetEOF.
constexpr uint32_t k_originBegin = 0;
constexpr uint32_t k_originCurrent = 1;
constexpr uint32_t k_originEnd = 2;

// The record of one open file, made by the POSIX layer's Open and released by Close. The path's
// characters follow the record in the same allocation.
struct FileHandle
{
    int32_t descriptor;
    uint32_t infoCurrent;
    FileInfo info;
    void* streamingData; // a streaming layer's per-file record; its first word is non-zero while streamed
    int64_t forkOffset;  // where a resource fork's bytes begin in its sidecar; 0 for a file's data
    char* path;
};

// Path operations.
[[nodiscard]] uint32_t Exists(const char* path);
// What the path itself is, a final symbolic link not followed: a link (dangling or not) counts as
// a file and sets *isLink (which may be null). Missing, or a request no layer answers, is 0.
[[nodiscard]] uint32_t ExistsNoFollow(const char* path, bool* isLink);
// The same answer, for a name that is mostly not there: a missing one then costs a lookup fewer,
// one that is there a lookup more.
[[nodiscard]] uint32_t ExistsNoFollowMostlyMissing(const char* path, bool* isLink);
// ExistsNoFollow and IsInUse that may be answered through the probes (null: the usual way).
[[nodiscard]] uint32_t ExistsNoFollow(const char* path, bool* isLink, FolderProbes* probes);
[[nodiscard]] bool IsFile(const char* path);
[[nodiscard]] bool IsDirectory(const char* path);
[[nodiscard]] bool GetFileInfo(const char* path, FileInfo* out);
[[nodiscard]] bool LayerGetFileInfo(FileStackLayer* layer, const char* path, FileInfo* out);
[[nodiscard]] uint64_t GetFreeSpace(const char* path);
[[nodiscard]] uint32_t GetRootChars(const char* path);
[[nodiscard]] bool IsAbsolutePath(const char* path);
// Fails (code 8) rather than cut a result that does not fit the buffer.
[[nodiscard]] bool MakeAbsolutePath(const char* path, char* buffer, uint32_t size, bool resolve);
[[nodiscard]] bool IsInUse(const char* path);
[[nodiscard]] bool IsInUse(const char* path, FolderProbes* probes);
[[nodiscard]] bool CreateDirectory(const char* path, bool recursive, uint32_t extra = 0);
[[nodiscard]] bool RemoveDirectory(const char* path);
[[nodiscard]] bool Delete(const char* path);
// A move across volumes copies and deletes the source; when the source cannot be deleted the copy
// is removed again and the move fails. A folder's tree is copied (links as links, permission bits
// kept, but set-id bits only on a file whose owner and group the copy keeps; a file of several
// names in the tree stays one file; holes stay holes; a device, FIFO or socket fails the move)
// before the source is removed; a copy that fails part-way is removed whatever its depth. A
// source that can be removed only in part keeps what is left, the whole copy stays, and the move
// fails.
[[nodiscard]] bool Move(const char* from, const char* to);
// The same move with every name exactly as written: a name that differs only in case is another
// name, never taken for the source nor for the destination. For a caller that moves objects it
// found and named itself, where a name it vacated must not be matched to a neighbour's.
[[nodiscard]] bool MoveExactNames(const char* from, const char* to);
// Copies the bytes of a file (not its times or permissions), leaving the source's holes unwritten;
// a failed copy deletes the destination.
[[nodiscard]] bool Copy(const char* from, const char* to, bool overwrite);
[[nodiscard]] bool SetWorkingDirectory(const char* path);
[[nodiscard]] bool GetWorkingDirectory(char* buffer, uint32_t size);
// ProcessDir flags. The folder named is followed when it is a symbolic link, as opendir does,
// unless k_processDirFolderNotLink is set: a walk that deletes must never empty a link's target.
// Any flag set reports entries that are links as files, never followed.
constexpr uint32_t k_processDirLinksAsFiles = 0x1;
constexpr uint32_t k_processDirFolderNotLink = 0x2;
[[nodiscard]] bool ProcessDir(const char* path, void* context, ProcessDirCallback callback, uint32_t flags);

// Handle operations. Open writes *out only on success; Close releases the handle.
[[nodiscard]] bool Open(const char* path, uint32_t mode, FileHandle** out);
[[nodiscard]] bool Touch(const char* path, uint32_t mode);
[[nodiscard]] bool Close(FileHandle* handle);
// Close for a handle that only read, or one given up after a failure already reported: nothing its
// close could say would change what the caller does.
void CloseQuietly(FileHandle* handle);
[[nodiscard]] bool Read(FileHandle* handle, void* buffer, uint32_t* count);
[[nodiscard]] bool ReadExactly(FileHandle* handle, void* buffer, uint32_t size);
// A negative offset reads at the current position. A read that reaches the end of the file
// succeeds with a short count and leaves code 7.
[[nodiscard]] bool ReadAt(FileHandle* handle, void* buffer, int64_t offset, uint32_t* count, uint32_t flags = 0);
[[nodiscard]] bool LayerReadAt(FileStackLayer* layer, FileHandle* handle, void* buffer, int64_t offset, uint32_t* count);
[[nodiscard]] bool Write(FileHandle* handle, const void* buffer, uint32_t* count);
[[nodiscard]] bool WriteExactly(FileHandle* handle, const void* buffer, uint32_t size);
[[nodiscard]] bool WriteAt(FileHandle* handle, const void* buffer, int64_t offset, uint32_t* count, uint32_t flags = 0);
[[nodiscard]] bool WriteAtExactly(FileHandle* handle, const void* buffer, int64_t offset, uint32_t size,
                    uint32_t flags = 0);
[[nodiscard]] bool LayerWriteAt(FileStackLayer* layer, FileHandle* handle, const void* buffer, int64_t offset,
                  uint32_t* count);
[[nodiscard]] bool Flush(FileHandle* handle);
[[nodiscard]] bool SetPosition(FileHandle* handle, int64_t offset, uint32_t origin);
[[nodiscard]] bool GetPosition(FileHandle* handle, int64_t* out);
[[nodiscard]] bool SetEOF(FileHandle* handle, int64_t offset, uint32_t origin);
[[nodiscard]] bool GetHandleFileInfo(FileHandle* handle, FileInfo* out);
// The handle's own record, refreshed when stale; the static failure record (size -1) when that
// fails. Valid until the handle is closed.
[[nodiscard]] const FileInfo* GetHandleFileInfoPtr(FileHandle* handle);
[[nodiscard]] bool IsStreamed(const FileHandle* handle);

// Combined operations.
[[nodiscard]] bool IsDirectoryEmpty(const char* path);
// Files first, then folders, each group in listing order.
[[nodiscard]] bool EnumerateDirectory(const char* path, void* context, ProcessDirCallback callback, uint32_t flags);
// Deletes a folder and everything below it. Symbolic links are removed, never followed, and a path
// that is itself a link is refused; files the streaming layer owns are left, which makes the call
// fail, and so does a path that would not fit the walk's 1024-byte buffer.
[[nodiscard]] bool RemoveDirectoryTree(const char* path, uint32_t reserved = 0);

// The folder that holds the application bundle, ending in a separator. False when the bundle
// path is not known or the folder does not fit the buffer.
[[nodiscard]] bool GetApplicationFolder(char* buffer, uint32_t size);

// Appends an assertion line to "Assert.log" in the folder "Errors" beside the application,
// creating the folder; nothing when the path does not fit or the file cannot be opened. The file
// stack hands it to the assertion handler once it exists.
void AppendToAssertLog(const char* line);

} // namespace Velmoran::File

namespace Velmoran
{
// Loads a whole file into a new buffer with a terminating zero after the data; the caller releases
// it with Velmoran::Memory::Free. Files too large for a 32-bit count are refused.
[[nodiscard]] bool LoadFile(File::FileHandle* handle, uint8_t** buffer, uint32_t* size);
[[nodiscard]] bool LoadFile(const char* path, uint8_t** buffer, uint32_t* size, uint32_t mode = 0);
} // namespace Velmoran
