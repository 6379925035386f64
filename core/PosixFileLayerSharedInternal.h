// What the POSIX layer's two sources share: PosixFileLayer.cpp (handles, transfers, listings,
// opens and the layer's table) and PosixFileLayerTree.cpp (new folders, moves, copies, attribute
// changes and absolute paths, whose handlers the table names).
//
// Threading: as the layer's; no state.
#pragma once

#include "core/ContainedPath.h"
#include "core/FileStack.h"
#include "core/PosixPath.h"

#include <cstdint>

namespace Velmoran::File::PosixShared
{

// File times count nanoseconds from 2000; the system's count seconds from 1970.
constexpr int64_t k_secondsFrom1970To2000 = 946684800;
constexpr int64_t k_nanosecondsPerSecond = 1000000000;

// Sets the thread's last error code; false. When the system refused for want of descriptors (the
// process's or the system's, in errno), that is the code instead, CodeFromErrno: a caller can do
// nothing about it and its message must name it, whatever the operation's own code would say.
bool Fail(int32_t code);
// The code as Fail stores it.
int32_t WithSystemLimit(int32_t code);

// A request of the given operation through the top of the stack, so that layers above this one
// see the sub-operations of combined operations too.
FileStackRequest TopRequest(uint32_t operation, const char* path);

// What the path names, asked through the top of the stack: a k_kind value, or missing.
uint32_t KindThroughTop(const char* path);

// Opens the folder in which a change to the path happens. A link that leads out of the guarded
// folder the path lies in refuses the change with a message naming the link; another failure of
// the walk leaves its errno for the caller to report as its own failure.
bool OpenForChange(const char* path, ChangeFolder* folder, bool createFolders = false);

// How the last name of a path taken as spelled, whose folder a walk has opened, stands on disk.
enum class LastName
{
    k_asWritten,  // spelled as on disk, or not there in any spelling
    k_respelled,  // another spelling is on disk and now in the path: the walk is to be made again
    k_ambiguous,  // more than one spelling differs from it only in case
    k_unknown,    // the folder cannot tell: the whole path is to be looked up
};
// Matches the last name in the listing of the folder the walk opened, as the translation would
// have matched it in the folder the path names, without another lookup by path. The path's
// folder fields say which folder was searched.
LastName MatchLastName(NativePath* path, const ChangeFolder& folder);

// Answers through the request's FolderProbes, or -1 when the request is to go the usual way:
// ProbeKind the kind of the path itself (a link counts as a file and sets *isLink), ProbeInUse 0
// for a path that is no file in use (an in-use file is always told the usual way).
int32_t ProbeKind(FileStackRequest* request, bool* isLink);
int32_t ProbeInUse(FileStackRequest* request);

// A sidecar lives in its file's folder, so it moves with the same folder descriptors.
void MoveSidecar(const ChangeFolder& from, const ChangeFolder& to);
// Removes the sidecar of the name the walk reached, if there is one.
void DeleteSidecar(const ChangeFolder& at);

// Leaves the sidecar of the file moved from from to to (native paths, in one folder) to the
// thread's SidecarBatch: true. False, with nothing noted, when the thread has no batch or the
// folder name cache does not hold the folder (by its stat): the caller moves the sidecar now.
bool DeferSidecarMove(const struct stat& folder, const char* from, const char* to);

bool PosixCreateDirectory(FileStackLayer*, FileStackRequest* request);
bool PosixMove(FileStackLayer*, FileStackRequest* request);
bool PosixCopy(FileStackLayer*, FileStackRequest* request);
bool PosixMakeAbsolutePath(FileStackLayer*, FileStackRequest* request);
bool PosixSetAttributes(FileStackLayer*, FileStackRequest* request);

} // namespace Velmoran::File::PosixShared
