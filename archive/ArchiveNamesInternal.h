// The archive's side of its name set, "(listfile)" and "(attributes)" beyond the hooks that
// Archive.h declares: names the writer adds, the hash-table rebuild that needs every name, and
// the MD5 setter that goes with the attribute setters.
//
// Threading: every call here expects the caller to hold the archive's mutex (and, when the
// tables may still have to be loaded, the set's mutex before it).
#pragma once

#include <cstdint>

namespace Velmoran::Darqa
{

struct Archive;

// Adds a name to the archive's name set as listed, so the next "(listfile)" holds it.
void AddArchiveName(Archive* archive, const char* name);

// How many users hold the archive's name set (0 when it has none).
std::uint32_t GetArchiveNameUsers(const Archive* archive);

// Rebuilds the hash table with slotCount slots (a power of two) from the names of the name set.
// Fails, leaving the table as it was, when the names are incomplete, when a used slot's name is
// not known, or when the new table has no room for every entry.
bool ResizeHashTable(Archive* archive, std::uint32_t slotCount);

// The MD5 of a block: into the block table, or into the compact table when it keeps digests.
void StoreFileDigest(Archive* archive, std::uint32_t blockIndex, const std::uint8_t digest[16]);

} // namespace Velmoran::Darqa
