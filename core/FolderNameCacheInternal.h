// The names of the folders that case-insensitive lookups searched last, so that a name which does
// not exist as spelled costs a table lookup instead of a read of its whole folder. Each cached
// folder is watched for changes by the kernel, and the changes are read before every answer: a
// name that any process created, removed or renamed before the question was asked is seen. A
// folder's modification time could not tell this, since two changes within one clock tick leave
// the same time behind. Folders that cannot be watched, or whose file system may be changed from
// elsewhere (network and user-space file systems), are read afresh for every question.
//
// Threading: any thread; one mutex guards the cache and its change feed. A child made by fork
// starts with an empty cache of its own.
#pragma once

#include <cstddef>
#include <string>

struct stat;

namespace Velmoran::File::PosixInternal
{

// Looks in folder ("" for the working folder) for the entries whose name equals name ignoring
// ASCII case. 0: none (or the folder cannot be read), 1: one, or one spelled exactly as name,
// whose spelling is copied over name, -1: more than one. folderStatus, when the caller has it,
// is the folder's stat.
int MatchInFolder(const char* folder, char* name, size_t nameLength, const struct stat* folderStatus);
// The same in a folder the caller holds open (any descriptor of it, O_PATH too), with its stat.
int MatchInOpenFolder(int folder, const struct stat& folderStatus, char* name, size_t nameLength);

// Whether the folder (by its stat) holds an entry spelled exactly name, from the cache once it
// has read the changes made so far: 1 yes, 0 no, -1 the folder is not cached (nobody can tell
// without looking).
int HasExactNameInFolder(const struct stat& folder, const char* name);

// The same for many names at once, from one reading of the changes: answers[i] for names[i] in
// the folder of folders[i].
void HasExactNamesInFolders(const struct stat* const* folders, const char* const* names, size_t count, int* answers);

// Whether the cache holds the folder (by its stat) now, without reading the changes: a folder
// forgotten since is asked of the disk by the next question anyway.
bool IsFolderCached(const struct stat& folder);

// A name as the cache keys it: ASCII letters in lower case.
std::string FoldedName(const char* name, size_t length);

// Forgets every folder and watches none from now on: each later question reads its folder.
void StopWatchingFolders();

// Folders the cache holds now; for tests.
size_t CachedFolderCount();

} // namespace Velmoran::File::PosixInternal
