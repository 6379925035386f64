// Alias records: the program's own stand-in for the Mac's aliases, used for shortcut files and for
// folders kept as registry-compatibility values. A record holds the object's absolute path and,
// as a hint for when the object has moved, its device and inode (and its birth time where the
// volume keeps one). Resolving prefers the path: an object of the recorded kind there wins, even
// when it is another one; otherwise the object with the recorded identity is looked for around
// its old place on the same volume. A record never resolves to something that does not exist,
// and an alias file is a regular file holding one record, never a symbolic link.
//
// Threading: no state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran::Platform
{

// Record layout (big-endian): magic "VMAR", version, kind, flags, device, inode, birth time
// (seconds, nanoseconds), path length, then the path's bytes without a terminator.
inline constexpr uint32_t k_aliasMagic = 0x564D4152;
inline constexpr uint16_t k_aliasVersion = 1;
inline constexpr size_t k_aliasHeaderSize = 44;
inline constexpr uint16_t k_aliasKindFile = 1;
inline constexpr uint16_t k_aliasKindFolder = 2;

// How many folder entries a search for a moved object looks at before it gives up.
inline constexpr uint32_t k_aliasSearchLimit = 100000;

// The record of the regular file or folder at `path` (a relative path is taken from the working
// folder; links in it are resolved). False (errno set) when nothing is there, the object is of
// another kind, or its path is too long.
bool MakeAliasRecord(const char* path, std::vector<uint8_t>& record);

// The path of the object the record designates (see above). False when the record is truncated,
// foreign or of an unknown version, or when no such object exists any more.
bool ResolveAliasRecord(const uint8_t* record, size_t size, std::string& path);

// Writes an alias file for the object at `objectPath`, replacing whatever is at `aliasPath`
// (FileReplace.h). False (errno set) when no record can be made or the file cannot be written.
bool WriteAliasFile(const char* objectPath, const char* aliasPath);

// Resolves the record held in the regular file at `aliasPath`.
bool ResolveAliasFile(const char* aliasPath, std::string& path);

} // namespace Velmoran::Platform
