// The archive object behind every KFileArchiveHandle, the process-wide set of open archives, and
// the library-internal calls the archive's parts make on each other: handle validation and
// release, the header search, table loading, name lookup and the first step of every change.
//
// Threading: the set's mutex (ModuleState::m_openArchivesMutex) guards membership, registration,
// the last release and every whole lookup; each archive's recursive mutex (through ArchiveLock)
// guards its tables and settings. Always take the set's mutex before an archive's. Use and handle
// counts are atomic.
#pragma once

#include "archive/ArchiveFormatInternal.h"
#include "archive/CompressionInternal.h"
#include "archive/KFile.h"
#include "core/Lock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace Velmoran
{
class IOUnit;
}

namespace Velmoran::Darqa
{

class CompactBlockTable;
class CompactNameTable;
struct ArchiveNameSet;

// The in-memory record of one archived file; a file unit keeps a copy.
struct BlockInfo
{
    std::uint64_t m_position; // absolute: header position included
    std::uint32_t m_storedSize;
    std::uint32_t m_fileSize;
    std::uint32_t m_flags;
    std::uint64_t m_fileTime;
    std::uint32_t m_crc32;
    std::uint8_t m_md5[16];
    std::uint32_t m_digestCheck;
};

// Longest name buffer: 259 characters and the terminator.
inline constexpr std::uint32_t k_nameBufferSize = 260;
// A table stored compressed may not claim to expand beyond this many bytes: its count comes from
// the header, which nothing vouches for.
inline constexpr std::uint64_t k_maxTableBytes = 256ULL << 20;

// The states of Archive::m_streamedRefetch.
inline constexpr std::uint8_t k_refetchNone = 0;
inline constexpr std::uint8_t k_refetchDue = 1; // given back; read again at the next lookup
inline constexpr std::uint8_t k_refetchDone = 2;

struct Archive
{
    Archive() = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    RecursiveMutex m_mutex;
    IOUnit* m_baseUnit = nullptr; // one use held; null for a folder opened as an archive
    std::uint32_t m_priority = 0;
    std::uint32_t m_sequence = 0;
    Archive* m_parent = nullptr; // views only; one use of it held
    char m_name[k_nameBufferSize] = {};
    // Views: the folder shown, '\' separators and a trailing '\' (empty for the whole archive).
    // Folders opened as archives: the folder's path in the same form.
    char m_prefix[k_nameBufferSize] = {};
    // m_hashCount and m_blockCount are kept equal to the live table sizes.
    ArchiveHeader m_header = {};
    std::uint64_t m_headerPosition = 0;
    std::uint64_t m_archiveEnd = 0;
    std::uint64_t m_userDataPosition = 0;
    std::uint32_t m_userDataSize = 0;
    std::uint32_t m_openFlags = 0;
    std::uint32_t m_sectorSize = 0;
    bool m_tablesCompressed = false;     // the tables are written compressed again
    std::uint32_t m_requestedHashCount = 0; // slots asked for by the creator (0: none); set under the mutex
    std::vector<HashEntry> m_hashTable;  // empty while compact tables replace it
    std::vector<BlockInfo> m_blockTable; // empty while compact tables replace it
    CompactBlockTable* m_compactBlocks = nullptr;
    CompactNameTable* m_compactNames = nullptr;
    std::map<std::array<std::uint8_t, 16>, std::uint32_t> m_digestIndex;
    bool m_digestIndexCurrent = false;
    // Read without the archive's mutex as the fast path of every lookup; set under it.
    std::atomic<bool> m_tablesLoaded{false};
    // The stored tables could not be read and were replaced by empty ones (set under the mutex).
    bool m_tablesUnreadable = false;
    // Over a streamed file, whose header and tables may hold a bad answer of its server: whether
    // they were given back to be fetched again (once per open archive; see RefetchStreamedTables).
    std::atomic<std::uint8_t> m_streamedRefetch{k_refetchNone};
    // Whether this open gave its header and tables back after lookups that missed (once, apart
    // from the repairs above; see GiveBackTablesAfterMisses).
    std::atomic<bool> m_missGivenBack{false};
    std::uint16_t m_locale = 0;
    std::uint8_t m_platform = 0;
    std::uint32_t m_checksumFlags = 0;
    std::vector<CompressionPair> m_compressionMethods;
    std::uint32_t m_userValue = 0;
    bool (*m_pendingChanges)(Archive*) = nullptr;
    ArchiveNameSet* m_nameSet = nullptr;
    std::uint64_t m_dataEnd = ~0ULL;    // all ones: recompute before appending
    void* m_newFile = nullptr;          // the writer's unfinished new file, at most one at a time
    bool m_writingSpecialFiles = false; // the rewrite is creating "(listfile)" and "(attributes)"
    std::atomic<std::int32_t> m_useCount{0};
    std::atomic<std::int32_t> m_handleCount{0};

    bool IsView() const { return m_parent != nullptr; }
    bool IsFolder() const { return m_baseUnit == nullptr && m_parent == nullptr; }
};

// The archive whose tables serve lookups through this one: the parent of a view, else itself.
// Block and hash indexes found through a view index the parent's tables.
inline Archive* TableArchive(Archive* archive)
{
    return archive->m_parent ? archive->m_parent : archive;
}

// Lookup order: higher priority first, newer first among equals (both compared as signed).
struct ArchiveOrder
{
    bool operator()(const Archive* a, const Archive* b) const
    {
        if (a->m_priority != b->m_priority)
        {
            return std::int32_t(a->m_priority) > std::int32_t(b->m_priority);
        }
        return std::int32_t(a->m_sequence) > std::int32_t(b->m_sequence);
    }
};

struct ModuleState
{
    RecursiveMutex m_openArchivesMutex;
    std::set<Archive*, ArchiveOrder> m_openArchives;
    // Validation by identity, so a stale handle is never read through.
    std::unordered_set<const Archive*> m_members;
    // Archives over streamed files, by name, in whose tables a caller's lookup found a name absent
    // or deleted since their header and tables were last given back for that (see
    // GiveBackTablesAfterMisses). The lookup may have been made through an open of the archive
    // that is closed since.
    std::set<std::string> m_missedStreamed;
    RecursiveMutex m_basePathMutex;
    char m_basePath[k_nameBufferSize] = {};
};

// Made on first use by any thread.
ModuleState& GetModuleState();

// Errors.
void SetArchiveLastError(std::uint32_t code);
// Sets the last error and records the text, formatted with one string argument into at most
// 1023 characters, on the calling thread's error chain in the archive domain.
void SetArchiveError(std::uint32_t code, const char* format, const char* argument = nullptr);

// Handles. GetArchivePtr: null with error 6 for anything that is not an open archive.
Archive* GetArchivePtr(KFileArchiveHandle handle, bool takeUse);
// Drops one use; the last one runs the pending-changes hook (its result is the result),
// unregisters the archive and frees it.
bool ReleaseArchive(Archive* archive);
// One more handle and one more use.
void AddArchiveReference(Archive* archive);
// A new archive object with one handle and one use, the next open sequence, the name (cut to
// 259 characters) and the flags; not yet registered.
Archive* NewArchive(std::uint32_t priority, std::uint32_t openFlags, const char* name);
void RegisterArchive(Archive* archive);

// A use and the archive's mutex for one scope.
class ArchiveLock
{
public:
    // Validates the handle (error 6 when it is not open); test with operator bool.
    explicit ArchiveLock(KFileArchiveHandle handle);
    struct AlreadyHeld
    {
    };
    // For an archive the caller knows to be alive (it holds a use or the set's mutex).
    ArchiveLock(Archive* archive, AlreadyHeld);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    Archive* Get() const { return m_archive; }
    explicit operator bool() const { return m_archive != nullptr; }

private:
    Archive* m_archive;
};

// The header search over the new archive's base unit. On success the archive is registered and
// handed out; on failure it is released and the last error says why. *searchedEnd (when given)
// gets the end of the bytes the search read.
bool OpenArchive(Archive* archive, std::uint32_t openFlags, Archive** out, std::uint64_t* searchedEnd = nullptr);
// The header at the archive's header position read and checked again, as the search did; false
// (the archive unchanged) when the bytes there make no valid header. Under the archive's mutex.
bool ReadArchiveHeaderAgain(Archive* archive);

// Joins the base path and a relative path and makes the result absolute; false when it does not
// fit.
bool ResolveAgainstBasePath(const char* path, char* out, std::uint32_t outSize);

// Exactly size bytes at an absolute position of the base unit.
bool ReadArchiveBytes(Archive* archive, std::uint64_t position, void* buffer, std::uint32_t size);

// Tables.
// Reads the hash, block and extended block tables once. Tables that cannot be read are reported on
// the standard error once and replaced by empty ones, with m_tablesUnreadable set: the archive
// stays open, shows no file and takes no change (BeginArchiveChanges), so there is no result.
// Over a streamed file, tables that cannot be read or that hold what no writer makes (a hash
// entry naming a block beyond the block table, a block stored past the end of the file) have the
// header and tables given back to the streaming layer and read again once; when they fail again
// they are given back once more, so that no later run reads them from the part file.
void LoadArchiveTables(Archive* archive);
void ResetArchiveTables(Archive* archive, std::uint32_t hashCount);
// A file of a streamed archive failed its record's check or its first read: the header and tables
// may be a bad answer. The first time, their stored chunks are given back and the next lookup
// reads them again (true); later, they are only given back (false). False, doing nothing, when the
// archive is not over a streamed file or the last read missed its bytes (a fetch that failed).
bool RefetchStreamedTables(Archive* archive);
// Notes a caller's lookup that found no such name in the archive's tables, or a delete marker.
void NoteLookupMiss(Archive* tables);
// The header and tables of every archive over a streamed file in which a caller's lookup found a
// name absent or deleted go back to the streaming layer (through an open of its own when the
// archive is closed), once per open archive: well formed, they may still be another version's (a
// cache's), and a run that failed for want of the name must not leave them for every later run.
// The count of archives that gave theirs back.
std::uint32_t GiveBackTablesAfterMisses();
// Reads the header and tables again when RefetchStreamedTables made that due. Under the set's
// mutex, as every lookup is.
void ReloadDueTables(Archive* archive);
// At the archive's close: header and tables given back by RefetchStreamedTables and not read again
// since (no lookup came after the repair) are fetched now, so that the next run finds them stored.
// Under the set's mutex, the archive held by its last use.
void FetchDueTables(Archive* archive);
// One stored table at a header-relative position: raw when storedSize is count x 16, else one
// compressed block that must expand to exactly count x 16; deciphered with key. False for a table
// outside the unit or above k_maxTableBytes.
bool ReadArchiveTable(Archive* archive, std::uint64_t relativePosition, std::uint64_t storedSize,
                      std::uint32_t count, std::uint32_t key, std::vector<std::uint8_t>* plain,
                      bool* compressed);
std::uint32_t GetHashCount(const Archive* archive);
std::uint32_t GetBlockCount(const Archive* archive);
// The record of a block index from the block table or the compact table; false out of range.
bool GetBlockInfo(Archive* archive, std::uint32_t blockIndex, BlockInfo* out);
bool SetBlockInfo(Archive* archive, std::uint32_t blockIndex, const BlockInfo& info);

// Lookup.
// Hash index or -1. A slot whose block index is outside the block table is no entry. With
// anyLocale an entry of another locale serves when there is no entry of the archive's own or
// the neutral one.
std::int32_t FindHashEntry(Archive* archive, const char* name, bool fallback, bool* deleteMarker,
                           bool anyLocale = false);
// Block index or -1.
std::int32_t FindBlockByDigest(Archive* archive, const std::uint8_t* digest, bool* deleteMarker);
// Leaves the path found in path (k_nameBufferSize bytes).
bool FindFileOnDisk(const char* name, std::uint32_t lookupFlags, char* path);
// Lookup status inside one archive.
std::uint32_t FindFileInArchive(Archive* archive, const char* name, std::uint64_t nameHash64,
                                const std::uint8_t* digest, std::uint32_t lookupFlags,
                                std::int32_t* blockIndex, std::int32_t* hashIndex, char* diskPath);
// Lookup status across archives. *found (status 1 or 2) carries one use the caller releases; it
// is also the handle of the archive. Every out pointer may be null.
std::uint32_t FindFile(KFileArchiveHandle archive, const char* name, const std::uint8_t* digest,
                       std::uint32_t lookupFlags, Archive** found, std::int32_t* blockIndex,
                       std::int32_t* hashIndex, char* diskPath);

// Changes.
bool RemoveHashEntry(Archive* archive, const char* name, std::int32_t hashIndex);
bool BeginArchiveChanges(Archive* archive);

// Names, listfile and attributes (ArchiveNames.cpp).
bool CollectArchiveNames(Archive* archive);
void ReleaseArchiveNames(Archive* archive);
void MarkArchiveNamesComplete(Archive* archive);
void DropArchiveName(Archive* archive, const char* name);
void FreeArchiveNames(Archive* archive);
bool ReadAttributesFile(Archive* archive);

// Compact tables (CompactTables.cpp).
void BuildCompactBlockTable(Archive* archive);
void BuildCompactNameTable(Archive* archive);
void FreeCompactTables(Archive* archive);
std::int32_t FindCompactName(Archive* archive, std::uint64_t nameHash64);
// Attributes of one file: into the block table, or, with compact tables, into the compact
// table's array only when the archive was opened keeping that attribute.
void StoreFileCRC(Archive* archive, std::uint32_t blockIndex, std::uint32_t crc);
void StoreFileTime(Archive* archive, std::uint32_t blockIndex, std::uint64_t time);
void StoreDigestCheckFlag(Archive* archive, std::uint32_t blockIndex, std::uint32_t flag);
// The MD5 into the compact table's array when it keeps digests (StoreFileDigest, ArchiveNames.h,
// handles the block table).
void StoreCompactDigest(Archive* archive, std::uint32_t blockIndex, const std::uint8_t digest[16]);
bool GetCompactBlock(Archive* archive, std::uint32_t blockIndex, BlockInfo* out);
bool SetCompactBlock(Archive* archive, std::uint32_t blockIndex, const BlockInfo& info);

// Writes the archive's changes at its last release (ArchiveRewrite.cpp).
bool WriteArchiveChanges(Archive* archive);

} // namespace Velmoran::Darqa
