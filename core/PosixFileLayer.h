// The file-stack layer that does the real work on the system's POSIX interface. It sits directly
// on the null layer and carries out every request no layer above it takes. Names are matched the
// way the Mac did: a path component that does not exist as spelled is found case-insensitively in
// its folder, and new names are created as given. Paths that do not fit the layer's buffers are
// refused, never cut.
//
// Threading: the layer takes no lock. A handle used from several threads needs its users'
// serialisation; positioned transfers do not move the handle's position.
#pragma once

#include "core/FileStack.h"

#include <cstdint>

namespace Velmoran::File
{

extern const FileStackLayer s_posixLayerTemplate;

// Longest path most operations accept (their buffers hold 1024 bytes with the terminator).
constexpr uint32_t k_posixPathLimit = 1023;

// Gives up the watches on the folders whose names the layer keeps for matching names without
// regard to case; every later match reads its folder afresh. For a process about to end: a watch
// still held when it exits makes the exit wait for the kernel to retire it (milliseconds, more on
// a busy system), while one given up earlier is retired as the process goes on.
void StopWatchingFolders();

} // namespace Velmoran::File
