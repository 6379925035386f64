// Stand-in for the Mac's resource forks: a file's fork lives in a sidecar "._name" beside it,
// which the file layer moves, deletes and hides together with the file.
//
// Threading: pure functions; safe from any thread.
#pragma once

#include <cstddef>

namespace Velmoran::Platform
{

// Writes the sidecar path of a file ("dir/name" -> "dir/._name"). False when the path has no
// name or the result would not fit.
bool ResourceForkSidecarPath(const char* path, char* out, size_t outSize);

// True for names that are sidecars and therefore not shown in folder listings.
bool IsResourceForkSidecarName(const char* name);

} // namespace Velmoran::Platform
