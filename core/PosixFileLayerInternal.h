// Pieces of the POSIX layer visible to tests, for fallbacks that test machines rarely reach: how
// one folder entry is classified when the file system reports no entry types, the move on a
// file system that refuses the no-replace rename, and which file systems let an open file keep
// O_NONBLOCK.
//
// Threading: no state beyond the rename seam; any thread.
#pragma once

#include <cstdint>

namespace Velmoran::File::PosixInternal
{

// 0 file, 1 folder, -1 left out of the listing. type is the entry's dirent type; DT_UNKNOWN is
// answered from the entry's own status (never following a link). A link counts as a file when
// flags is non-zero; otherwise as what it points to, and a dangling link is left out.
int ClassifyEntry(int folderDescriptor, const char* folder, const char* name, unsigned char type,
                  uint32_t flags);

// The no-replace rename that moves use, on names in open folders: 0, or -1 with errno set. A test
// may put one in place that fails with EINVAL, as a file system without the flag does; null
// restores the system's. Set it while no other thread moves files.
using RenameFunction = int (*)(int fromFolder, const char* from, int toFolder, const char* to);
void SetRenameNoReplaceForTesting(RenameFunction function);

// Whether a regular file on a file system of this statfs type and these statfs flags reads and
// writes alike with O_NONBLOCK set or not: the kernel's own local disk and memory file systems,
// unless mounted for mandatory locks. A FUSE, network or unknown one may hand the flag to a
// server that heeds it.
bool IgnoresNonBlocking(int64_t type, uint64_t flags);

} // namespace Velmoran::File::PosixInternal
