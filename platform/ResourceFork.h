// Stand-in for the Mac's resource forks: a file's fork lives in a sidecar "._name" beside it,
// which the file layer moves, deletes and hides together with the file.
//
// Threading: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmoran::Platform
{

// Writes the sidecar path of a file ("dir/name" -> "dir/._name"). False when the path has no
// name or the result would not fit.
bool ResourceForkSidecarPath(const char* path, char* out, size_t outSize);

// The name a file's fork is opened under: "<file>/..namedfork/rsrc". Returns the length of the
// file's part of the path, or 0 when the path does not name a fork.
size_t ResourceForkBaseLength(const char* path);

// The sidecar is an AppleDouble (version 2) file with one entry, the resource fork, which runs
// from k_sidecarDataOffset to the end of the file. The header is big-endian.
constexpr uint32_t k_sidecarDataOffset = 38;

// Writes the header of a fork of the given length at the start of the descriptor's file.
bool WriteSidecarHeader(int descriptor, uint32_t forkLength);

// Reads the header: where the fork's bytes begin. False when the file is no sidecar of this kind
// (or its fork is not the last thing in it, which a growing fork would overwrite).
bool ReadSidecarHeader(int descriptor, uint32_t* dataOffset);

// True for names that are sidecars and therefore not shown in folder listings.
bool IsResourceForkSidecarName(const char* name);

} // namespace Velmoran::Platform
