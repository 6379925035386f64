// Name lookup across the open archives and inside one; removal of files and the first step of
// every change to an archive file.
#include "archive/ArchiveInternal.h"

#include "archive/ArchiveNameSetInternal.h"
#include "archive/Listfile.h"
#include "archive/NameHashInternal.h"
#include "core/File.h"
#include "core/IOUnit.h"
#include "core/Path.h"
#include "core/String.h"

#include <array>
#include <cstring>

namespace Velmoran::Darqa
{
namespace
{

// Resolves a file name or digest to its place, which is a block of an open archive, a file in a
// folder archive or a file on disk, and removes files found that way. FindFile tries the disk
// first when the flags ask for it, then passes each candidate archive to FindFileInArchive, which
// picks the digest index, the folder, the compact name table or the hash table. Removal repeats no
// search: it carries the hash index into RemoveHashEntry, after BeginArchiveChanges has made the
// archive ready for a rewrite. Lookup and removal take the open-archives mutex separately, so an
// index can go stale between them.
bool IsZeroDigest(const std::uint8_t* digest)
{
    if (!digest)
    {
        return true;
    }
    for (int i = 0; i < 16; ++i)
    {
        if (digest[i] != 0)
        {
            return false;
        }
    }
    return true;
}

bool IsFileOnDisk(const char* path)
{
    return File::Exists(path) == File::k_kindFile;
}

// A missed lookup passes -1 here. The sign test must come first, since the cast would turn -1 into
// 4294967295.
bool IsDeleteMarkerBlock(Archive* archive, std::int32_t blockIndex)
{
    BlockInfo info;
    return blockIndex >= 0 && GetBlockInfo(archive, std::uint32_t(blockIndex), &info) &&
           (info.m_flags & k_blockDeleteMarker) != 0;
}

// Maps each digest to the lowest block index that carries it: if blocks 2 and 5 share one, the
// index keeps 2. Blocks whose info cannot be read are left out.
void BuildDigestIndex(Archive* archive)
{
    archive->m_digestIndex.clear();
    std::uint32_t count = GetBlockCount(archive);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        BlockInfo info;
        if (!GetBlockInfo(archive, i, &info))
        {
            continue;
        }
        std::array<std::uint8_t, 16> key;
        std::memcpy(key.data(), info.m_md5, key.size());
        archive->m_digestIndex.emplace(key, i); // an earlier entry keeps its place
    }
    archive->m_digestIndexCurrent = true;
}

} // namespace

// Walks the probe chain of the name and returns a slot of the hash table, or -1. An exact match of
// locale and platform ends the walk at once; weaker matches are only remembered, because a better
// one may follow further along the chain.
std::int32_t FindHashEntry(Archive* archive, const char* name, bool fallback, bool* deleteMarker, bool anyLocale)
{
    if (deleteMarker)
    {
        *deleteMarker = false;
    }
    archive = TableArchive(archive);
    LoadArchiveTables(archive);
    const std::vector<HashEntry>& table = archive->m_hashTable;
    // Names are never cut: a longer one could only match a different file.
    if (table.empty() || !name || String::Length(name) > k_maxArchiveNameLength)
    {
        return -1;
    }
    const std::uint32_t count = std::uint32_t(table.size());
    // The mask stands in for a modulo and needs a power-of-two table: with 16 slots, hash 0x1237
    // starts at slot 7.
    const std::uint32_t start = HashArchiveName(name, k_hashSlot) & (count - 1);
    if (table[start].m_blockIndex == k_hashEntryEmpty)
    {
        return -1;
    }
    const std::uint32_t hashA = HashArchiveName(name, k_hashNameA);
    const std::uint32_t hashB = HashArchiveName(name, k_hashNameB);
    const std::uint32_t blockCount = GetBlockCount(archive);
    std::int32_t chosen = -1;
    std::int32_t neutral = -1;
    std::int32_t other = -1;
    std::uint32_t slot = start;
    do
    {
        const HashEntry& entry = table[slot];
        if (entry.m_blockIndex == k_hashEntryEmpty)
        {
            // A deleted slot does not stop the walk, but an empty one does: nothing of this chain
            // lies beyond it.
            break;
        }
        // A block index beyond the block table is damage, not a file.
        if (entry.m_nameHashA == hashA && entry.m_nameHashB == hashB && entry.m_blockIndex < blockCount)
        {
            if (entry.m_locale == archive->m_locale && entry.m_platform == archive->m_platform)
            {
                chosen = std::int32_t(slot);
                break;
            }
            // Locale and platform must each be neutral (0) or the archive's own. A later match of
            // this kind replaces an earlier one, while the any-locale match below keeps the first
            // found.
            if (fallback && (entry.m_locale == 0 || entry.m_locale == archive->m_locale) &&
                (entry.m_platform == 0 || entry.m_platform == archive->m_platform))
            {
                neutral = std::int32_t(slot);
            }
            else if (anyLocale && other < 0)
            {
                other = std::int32_t(slot);
            }
        }
        slot = slot + 1 == count ? 0 : slot + 1;
    } while (slot != start);
    if (chosen < 0)
    {
        // Reached when no exact match was seen; a neutral entry is preferred to one of a foreign
        // locale or platform.
        chosen = neutral >= 0 ? neutral : other;
    }
    if (chosen >= 0 && deleteMarker)
    {
        *deleteMarker = IsDeleteMarkerBlock(archive, std::int32_t(table[std::size_t(chosen)].m_blockIndex));
    }
    return chosen;
}

// Returns the block index for a 16-byte digest, or -1. The index is built on first use and again
// after RemoveHashEntry marks it out of date, so a run of lookups without changes shares one
// build.
std::int32_t FindBlockByDigest(Archive* archive, const std::uint8_t* digest, bool* deleteMarker)
{
    if (deleteMarker)
    {
        *deleteMarker = false;
    }
    archive = TableArchive(archive);
    LoadArchiveTables(archive);
    if (!digest)
    {
        return -1;
    }
    if (!archive->m_digestIndexCurrent)
    {
        BuildDigestIndex(archive);
    }
    std::array<std::uint8_t, 16> key;
    std::memcpy(key.data(), digest, key.size());
    auto found = archive->m_digestIndex.find(key);
    if (found == archive->m_digestIndex.end())
    {
        return -1;
    }
    std::int32_t blockIndex = std::int32_t(found->second);
    if (deleteMarker)
    {
        *deleteMarker = IsDeleteMarkerBlock(archive, blockIndex);
    }
    return blockIndex;
}

// Tries the bare file name first, then the full path, each only if its flag is set. The buffer
// must hold k_nameBufferSize characters; on failure it is left empty, not holding the last
// candidate tried.
bool FindFileOnDisk(const char* name, std::uint32_t lookupFlags, char* path)
{
    path[0] = 0;
    if (!name || !name[0])
    {
        return false;
    }
    if ((lookupFlags & k_lookupDiskFileName) &&
        ResolveAgainstBasePath(String::FindFileName(name), path, k_nameBufferSize) && IsFileOnDisk(path))
    {
        return true;
    }
    if (lookupFlags & k_lookupDiskPath)
    {
        bool placed = false;
        if (File::IsAbsolutePath(name))
        {
            // A path that does not fit is refused: cut, it would name another file.
            placed = String::Length(name) <= k_maxArchiveNameLength;
            if (placed)
            {
                String::Copy(path, name, k_nameBufferSize);
            }
        }
        else
        {
            placed = ResolveAgainstBasePath(name, path, k_nameBufferSize);
        }
        if (placed && IsFileOnDisk(path))
        {
            return true;
        }
    }
    path[0] = 0;
    return false;
}

// Looks in one archive. A non-zero digest decides alone: the name is then ignored and hashIndex
// stays -1. Both indexes are counted in the tables of TableArchive(archive), whereas the prefix,
// the handle count and the folder test belong to the archive passed in. A delete marker gets its
// own status so that callers can tell it from a plain miss.
std::uint32_t FindFileInArchive(Archive* archive, const char* name, std::uint64_t nameHash64,
                                const std::uint8_t* digest, std::uint32_t lookupFlags,
                                std::int32_t* blockIndex, std::int32_t* hashIndex, char* diskPath)
{
    *blockIndex = -1;
    *hashIndex = -1;
    // An archive without handles answers only internal lookups, such as the reading of its own
    // listfile.
    if (!(lookupFlags & k_lookupInternal) && archive->m_handleCount.load(std::memory_order_acquire) < 1)
    {
        return k_lookupNotFound;
    }
    Archive* tables = TableArchive(archive);
    if (!IsZeroDigest(digest))
    {
        bool deleteMarker = false;
        *blockIndex = FindBlockByDigest(tables, digest, &deleteMarker);
        if ((*blockIndex < 0 || deleteMarker) && !(lookupFlags & k_lookupInternal))
        {
            NoteLookupMiss(tables);
        }
        if (*blockIndex < 0)
        {
            return k_lookupNotFound;
        }
        return deleteMarker ? k_lookupDeleteMarker : k_lookupInArchive;
    }
    if (!name || String::Length(name) > k_maxArchiveNameLength)
    {
        return k_lookupNotFound;
    }
    char joined[k_nameBufferSize];
    const bool prefixed = archive->m_prefix[0] != 0;
    if (prefixed)
    {
        // The joined name is measured before copying, since a cut name could match another file.
        if (String::Length(archive->m_prefix) + String::Length(name) > k_maxArchiveNameLength)
        {
            return k_lookupNotFound;
        }
        String::Copy(joined, archive->m_prefix, sizeof joined);
        String::Append(joined, name, sizeof joined);
        name = joined;
        // The caller's hash covers the name without the prefix, so it has to be computed again for
        // the compact table.
        nameHash64 = NameHash64(name);
    }
    // A folder has no tables to search, and its files are looked up on disk whatever disk flags
    // the caller gave.
    if (archive->IsFolder())
    {
        return FindFileOnDisk(name, k_lookupDiskPath, diskPath) ? k_lookupInFolder : k_lookupNotFound;
    }
    if (archive->IsView() && prefixed && (lookupFlags & k_lookupDiskPath) &&
        FindFileOnDisk(name, k_lookupDiskPath, diskPath))
    {
        return k_lookupOnDisk;
    }
    ReloadDueTables(tables);
    LoadArchiveTables(tables);
    bool deleteMarker = false;
    if (tables->m_compactNames)
    {
        *blockIndex = FindCompactName(tables, nameHash64);
        deleteMarker = IsDeleteMarkerBlock(tables, *blockIndex);
    }
    else
    {
        *hashIndex = FindHashEntry(tables, name, true, &deleteMarker, (lookupFlags & k_lookupAnyLocale) != 0);
        if (*hashIndex >= 0)
        {
            *blockIndex = std::int32_t(tables->m_hashTable[std::size_t(*hashIndex)].m_blockIndex);
        }
    }
    BlockInfo info;
    // The test for a negative index shields the cast in GetBlockInfo's argument. An index whose
    // block info cannot be read also counts as a miss, and both outputs then go back to -1.
    const bool missed = *blockIndex < 0 || !GetBlockInfo(tables, std::uint32_t(*blockIndex), &info);
    if ((missed || deleteMarker) && !(lookupFlags & k_lookupInternal))
    {
        NoteLookupMiss(tables);
    }
    if (missed)
    {
        *blockIndex = -1;
        *hashIndex = -1;
        return k_lookupNotFound;
    }
    return deleteMarker ? k_lookupDeleteMarker : k_lookupInArchive;
}

// Searches the disk, then either the given archive or the open ones in list order. Every output is
// optional and is reset first, so a miss leaves no old values. An archive returned through found
// carries an extra use that the caller must give back with ReleaseArchive. The block and hash
// indexes are passed on only for k_lookupInArchive.
std::uint32_t FindFile(KFileArchiveHandle archive, const char* name, const std::uint8_t* digest,
                       std::uint32_t lookupFlags, Archive** found, std::int32_t* blockIndex,
                       std::int32_t* hashIndex, char* diskPath)
{
    std::int32_t block = -1;
    std::int32_t hash = -1;
    char localPath[k_nameBufferSize];
    char* path = diskPath ? diskPath : localPath;
    path[0] = 0;
    if (found)
    {
        *found = nullptr;
    }
    if (blockIndex)
    {
        *blockIndex = -1;
    }
    if (hashIndex)
    {
        *hashIndex = -1;
    }
    Archive* given = nullptr;
    if (archive)
    {
        // This use keeps the given archive alive during the search and is returned before leaving,
        // apart from the one handed out through found.
        given = GetArchivePtr(archive, true);
        if (!given)
        {
            return k_lookupNotFound;
        }
    }
    std::uint32_t status = k_lookupNotFound;
    if ((lookupFlags & (k_lookupDiskPath | k_lookupDiskFileName)) && FindFileOnDisk(name, lookupFlags, path))
    {
        status = k_lookupOnDisk;
    }
    if (status == k_lookupNotFound && !(lookupFlags & k_lookupDiskOnly))
    {
        ModuleState& state = GetModuleState();
        ScopedLock lock(state.m_openArchivesMutex);
        const std::uint64_t nameHash64 = NameHash64(name);
        Archive* where = nullptr;
        if (given)
        {
            where = given;
            status = FindFileInArchive(given, name, nameHash64, digest, lookupFlags, &block, &hash, path);
        }
        else
        {
            for (Archive* candidate : state.m_openArchives)
            {
                // Private archives are reached only through their own handle, not by a search of
                // all.
                if (candidate->m_openFlags & k_openPrivate)
                {
                    continue;
                }
                status =
                    FindFileInArchive(candidate, name, nameHash64, digest, lookupFlags, &block, &hash, path);
                // A delete marker also ends the search: if the first archive marks a name deleted
                // and the second holds it, the file counts as deleted.
                if (status != k_lookupNotFound)
                {
                    where = candidate;
                    break;
                }
            }
        }
        // The use is added while the mutex is still held, before the caller can touch the archive.
        // A file on disk belongs to no archive, so found stays null for it.
        if ((status == k_lookupInArchive || status == k_lookupInFolder) && found)
        {
            where->m_useCount.fetch_add(1, std::memory_order_acq_rel);
            *found = where;
        }
        if (status == k_lookupInArchive)
        {
            if (blockIndex)
            {
                *blockIndex = block;
            }
            if (hashIndex)
            {
                *hashIndex = hash;
            }
        }
    }
    if (given)
    {
        ReleaseArchive(given);
    }
    return status;
}

// Frees the hash slot of a file, clears its block's exists flag and drops its name from the name
// set. Pass -1 to have the slot searched for here. The name must include the archive's prefix, as
// it is compared with the stored hashes. Returns false, with nothing changed, when no slot is
// found.
bool RemoveHashEntry(Archive* archive, const char* name, std::int32_t hashIndex)
{
    archive = TableArchive(archive);
    ArchiveLock lock(archive, ArchiveLock::AlreadyHeld{});
    std::vector<HashEntry>& table = archive->m_hashTable;
    // An index found before this lock was taken may be stale: a new file can have grown the table
    // since, and the slot would then hold another file.
    if (hashIndex >= 0 && name &&
        (std::size_t(hashIndex) >= table.size() ||
         ((std::uint64_t(table[std::size_t(hashIndex)].m_nameHashA) << 32) |
          table[std::size_t(hashIndex)].m_nameHashB) != HashArchiveNamePair(name)))
    {
        hashIndex = -1;
    }
    if (hashIndex < 0)
    {
        hashIndex = FindHashEntry(archive, name, true, nullptr);
    }
    if (hashIndex < 0 || std::size_t(hashIndex) >= table.size())
    {
        return false;
    }
    DropArchiveName(archive, name);
    HashEntry& entry = table[std::size_t(hashIndex)];
    BlockInfo info;
    if (GetBlockInfo(archive, entry.m_blockIndex, &info))
    {
        info.m_flags &= ~k_blockExists;
        SetBlockInfo(archive, entry.m_blockIndex, info);
    }
    // An empty slot ends every probe, so it may only replace this one when the chain ends here.
    const HashEntry& next = table[(std::size_t(hashIndex) + 1) % table.size()];
    // The neighbour wraps round: in a table of 8, slot 7 looks at slot 0. If that is in use or
    // deleted, this slot becomes deleted, so that files placed beyond it can still be reached.
    entry.m_blockIndex = next.m_blockIndex == k_hashEntryEmpty ? k_hashEntryEmpty : k_hashEntryDeleted;
    archive->m_dataEnd = ~0ULL;
    archive->m_digestIndexCurrent = false;
    return true;
}

// Prepares an archive for its first change; later calls return true at once because
// m_pendingChanges is set. Every check that can refuse comes before the header is overwritten, so
// a refused archive keeps its bytes. On success the use of the name set taken here is kept, which
// holds the names for the rewrite.
bool BeginArchiveChanges(Archive* archive)
{
    archive = TableArchive(archive);
    if (archive->IsFolder() || archive->m_pendingChanges)
    {
        return true;
    }
    ArchiveLock lock(archive, ArchiveLock::AlreadyHeld{});
    if (archive->m_pendingChanges)
    {
        return true;
    }
    LoadArchiveTables(archive);
    if (archive->m_compactBlocks || archive->m_compactNames || archive->m_tablesUnreadable)
    {
        // Compact tables replace the hash and block tables, and tables that could not be read were
        // replaced by empty ones: a rewrite from either would drop every file, so such an archive
        // takes no change, and its bytes stay as they are.
        SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
        return false;
    }
    CollectArchiveNames(archive);
    // The rewrite takes its "(listfile)" from the name set: without the names of an unreadable
    // listfile it would drop every old name for good.
    if (archive->m_nameSet->m_listfileUnreadable)
    {
        ReleaseArchiveNames(archive);
        SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
        return false;
    }
    // An archive left unfinished must not open with stale tables. This write is also the first
    // one, so an archive that takes none (opened for reading) fails here with nothing changed.
    static constexpr std::uint8_t k_zeros[4] = {};
    // The position is unsigned but Write takes a signed offset, so a value above INT64_MAX is
    // refused before the cast.
    if (archive->m_headerPosition > std::uint64_t(INT64_MAX) ||
        !archive->m_baseUnit->Write(k_zeros, std::int64_t(archive->m_headerPosition), sizeof k_zeros))
    {
        ReleaseArchiveNames(archive);
        SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
        return false;
    }
    archive->m_dataEnd = ~0ULL;
    for (const char* special : k_specialNames)
    {
        // A special file the archive lacks makes this return false, which is no error here.
        RemoveHashEntry(archive, special, -1);
    }
    // Set last, so that a call that failed above leaves it null and the next one starts over.
    archive->m_pendingChanges = WriteArchiveChanges;
    return true;
}

} // namespace Velmoran::Darqa

using namespace Velmoran;
using namespace Velmoran::Darqa;

// Returns the lookup status, with a delete marker reported as not found; KFileIsDeleteMarker tells
// the two apart.
std::uint32_t KFileHasFile(KFileArchiveHandle archive, const char* name, std::uint32_t flags,
                           KFileArchiveHandle* found)
{
    Archive* where = nullptr;
    std::uint32_t status = FindFile(archive, name, nullptr, flags, &where, nullptr, nullptr, nullptr);
    if (found)
    {
        *found = where;
    }
    ReleaseArchive(where);
    return status == k_lookupDeleteMarker ? k_lookupNotFound : status;
}

bool KFileIsDeleteMarker(KFileArchiveHandle archive, const char* name)
{
    return FindFile(archive, name, nullptr, 0, nullptr, nullptr, nullptr, nullptr) == k_lookupDeleteMarker;
}

// Returns 1 for a file removed from an archive, 2 for one deleted from disk or a folder, and 0 on
// failure with the last error set. Without an archive only a disk-only removal is accepted, and
// matching by bare file name is refused outright.
std::uint32_t KFileRemoveFile(KFileArchiveHandle archive, const char* name, std::uint32_t flags)
{
    if ((!archive && !(flags & k_lookupDiskOnly)) || (flags & k_lookupDiskFileName))
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return 0;
    }
    Archive* where = nullptr;
    std::int32_t hashIndex = -1;
    char path[k_nameBufferSize];
    std::uint32_t status = FindFile(archive, name, nullptr, flags, &where, nullptr, &hashIndex, path);
    std::uint32_t result = 0;
    if (status == k_lookupNotFound || status == k_lookupDeleteMarker)
    {
        SetArchiveLastError(KFILE_ERROR_FILE_NOT_FOUND);
    }
    else if (status == k_lookupInArchive)
    {
        char joined[k_nameBufferSize];
        const char* full = name;
        // The lookup joined the prefix in its own buffer, so it is joined again here; the length
        // was already checked there.
        if (where->m_prefix[0])
        {
            String::Copy(joined, where->m_prefix, sizeof joined);
            String::Append(joined, name, sizeof joined);
            full = joined;
        }
        Archive* tables = TableArchive(where);
        bool removed = false;
        {
            ModuleState& state = GetModuleState();
            ScopedLock setLock(state.m_openArchivesMutex);
            // The preparation must succeed first: it loads the name set and sets up the rewrite
            // that the removal relies on.
            removed = BeginArchiveChanges(tables) && RemoveHashEntry(tables, full, hashIndex);
        }
        if (removed)
        {
            result = 1;
        }
        else
        {
            SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
        }
    }
    else if (status == k_lookupInFolder && !File::IsContainedName(name))
    {
        // The name came from a caller but lands on disk under the folder: it must stay inside.
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
    }
    else
    {
        if (File::Delete(path))
        {
            result = 2;
        }
        else
        {
            SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
        }
    }
    ReleaseArchive(where);
    return result;
}
