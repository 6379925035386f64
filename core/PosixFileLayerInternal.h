// How the POSIX layer classifies one folder entry, visible to tests: file systems that do not
// report entry types are rare on test machines, so the fallback is checked directly.
//
// Threading: no state; any thread.
#pragma once

#include <cstdint>

namespace Velmoran::File::PosixInternal
{

// 0 file, 1 folder, -1 left out of the listing. type is the entry's dirent type; DT_UNKNOWN is
// answered from the entry's own status (never following a link). A link counts as a file when
// flags is non-zero; otherwise as what it points to, and a dangling link is left out.
int ClassifyEntry(int folderDescriptor, const char* folder, const char* name, unsigned char type,
                  uint32_t flags);

} // namespace Velmoran::File::PosixInternal
