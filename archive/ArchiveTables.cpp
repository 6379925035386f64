// Lazy loading of an archive's hash, block and extended block tables.
#include "archive/ArchiveInternal.h"

#include "archive/FormatConstantsInternal.h"
#include "archive/NameHashInternal.h"
#include "core/File.h"
#include "core/IOUnit.h"
#include "core/Streaming.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Velmoran::Darqa
{
namespace
{

// True when [position, position + size) lies inside the base unit.
bool InsideUnit(Archive* archive, std::uint64_t position, std::uint64_t size)
{
    std::int64_t total = -1;
    if (!archive->m_baseUnit || !archive->m_baseUnit->GetSize(&total) || total < 0)
    {
        return false;
    }
    return position <= std::uint64_t(total) && size <= std::uint64_t(total) - position;
}

bool LoadHashTable(Archive* archive)
{
    const ArchiveHeader& header = archive->m_header;
    std::uint32_t count = header.m_hashCount;
    if (count == 0)
    {
        return false;
    }
    std::uint32_t storedSize = header.m_blockTableOffset - header.m_hashTableOffset;
    std::vector<std::uint8_t> bytes;
    bool compressed = false;
    if (!ReadArchiveTable(archive, header.HashTablePosition(), storedSize, count, k_hashTableKey, &bytes,
                          &compressed))
    {
        return false;
    }
    archive->m_hashTable.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        HashEntry entry = ParseHashEntry(bytes.data() + std::size_t(i) * k_hashEntrySize);
        entry.m_reserved = 0;
        archive->m_hashTable[i] = entry;
    }
    archive->m_tablesCompressed = archive->m_tablesCompressed || compressed;
    return true;
}

bool LoadBlockTable(Archive* archive)
{
    const ArchiveHeader& header = archive->m_header;
    std::uint32_t count = header.m_blockCount;
    archive->m_blockTable.clear();
    if (count == 0)
    {
        return true;
    }
    // Stored sizes come from the low words alone, as the writer lays the tables out end to end.
    std::uint32_t storedSize =
        header.m_extendedBlockTableOffset != 0
            ? std::uint32_t(header.m_extendedBlockTableOffset) - header.m_blockTableOffset
            : std::uint32_t(archive->m_archiveEnd - archive->m_headerPosition) - header.m_blockTableOffset;
    std::vector<std::uint8_t> bytes;
    bool compressed = false;
    if (!ReadArchiveTable(archive, header.BlockTablePosition(), storedSize, count, k_blockTableKey, &bytes,
                          &compressed))
    {
        return false;
    }
    archive->m_blockTable.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        BlockEntry entry = ParseBlockEntry(bytes.data() + std::size_t(i) * k_blockEntrySize);
        BlockInfo info{};
        info.m_position = archive->m_headerPosition + entry.m_offset;
        info.m_storedSize = entry.m_storedSize;
        info.m_fileSize = entry.m_fileSize;
        info.m_flags = entry.m_flags;
        archive->m_blockTable[i] = info;
    }
    archive->m_tablesCompressed = archive->m_tablesCompressed || compressed;
    return true;
}

bool LoadExtendedBlockTable(Archive* archive)
{
    std::uint64_t offset = archive->m_header.m_extendedBlockTableOffset;
    if (offset == 0 || archive->m_blockTable.empty())
    {
        return true;
    }
    std::uint64_t size = 2ULL * archive->m_blockTable.size();
    std::uint64_t position = archive->m_headerPosition + offset;
    if (position < offset || !InsideUnit(archive, position, size))
    {
        return false;
    }
    std::vector<std::uint8_t> bytes(size);
    if (!ReadArchiveBytes(archive, position, bytes.data(), std::uint32_t(size)))
    {
        return false;
    }
    for (std::size_t i = 0; i < archive->m_blockTable.size(); ++i)
    {
        archive->m_blockTable[i].m_position += std::uint64_t(LoadLittle16(bytes.data() + 2 * i)) << 32;
    }
    return true;
}

// The three tables into the archive; the text of the first that could not be read, or null.
const char* ReadTables(Archive* archive)
{
    if (!LoadHashTable(archive))
    {
        return "Unable to read archive hash table: \"%s\"\n";
    }
    if (!LoadBlockTable(archive))
    {
        return "Unable to read archive block table: \"%s\"\n";
    }
    if (!LoadExtendedBlockTable(archive))
    {
        return "Unable to read extended block table: \"%s\"\n";
    }
    return nullptr;
}

// What no writer makes and a wrong byte in the enciphered tables does, since it garbles the
// entries after it: a hash entry naming a block beyond the block table, a file stored past the
// end of the unit.
bool TablesLookDamaged(Archive* archive)
{
    const std::size_t blocks = archive->m_blockTable.size();
    for (const HashEntry& entry : archive->m_hashTable)
    {
        if (entry.m_blockIndex != k_hashEntryEmpty && entry.m_blockIndex != k_hashEntryDeleted &&
            entry.m_blockIndex >= blocks)
        {
            return true;
        }
    }
    std::int64_t total = -1;
    if (!archive->m_baseUnit->GetSize(&total) || total < 0)
    {
        return false;
    }
    for (const BlockInfo& block : archive->m_blockTable)
    {
        if ((block.m_flags & k_blockExists) != 0 &&
            (block.m_position > std::uint64_t(total) || block.m_storedSize > std::uint64_t(total) - block.m_position))
        {
            return true;
        }
    }
    return false;
}

// The streamed file under the archive, or null.
File::FileHandle* StreamedBaseFile(Archive* archive)
{
    File::FileHandle* file = archive->m_baseUnit ? archive->m_baseUnit->GetFile() : nullptr;
    return file && File::IsStreamed(file) ? file : nullptr;
}

// Where the header and each table lie, as the header places them: position and size.
std::vector<std::pair<std::uint64_t, std::uint64_t>> HeaderAndTableRanges(const Archive* archive)
{
    const ArchiveHeader& header = archive->m_header;
    const std::uint64_t base = archive->m_headerPosition;
    const std::uint64_t end = archive->m_archiveEnd;
    const std::uint64_t hash = base + header.HashTablePosition();
    const std::uint64_t block = base + header.BlockTablePosition();
    const std::uint64_t extended = header.m_extendedBlockTableOffset ? base + header.m_extendedBlockTableOffset : 0;
    // The stored sizes as the loaders take them; the extended table, last, runs to the end.
    const std::uint64_t hashSize = std::uint32_t(header.m_blockTableOffset - header.m_hashTableOffset);
    const std::uint64_t blockSize = extended != 0
                                        ? std::uint32_t(header.m_extendedBlockTableOffset) - header.m_blockTableOffset
                                        : (end > block ? end - block : 0);
    const std::uint64_t extendedSize = extended != 0 && end > extended ? end - extended : 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{base, k_archiveHeaderReadSize}};
    for (const auto& range : {std::make_pair(hash, hashSize), std::make_pair(block, blockSize),
                              std::make_pair(extended, extendedSize)})
    {
        if (range.second != 0)
        {
            ranges.push_back(range);
        }
    }
    return ranges;
}

// The stored chunks of the header and of each table go back to the streaming layer; true when
// any did.
bool DiscardHeaderAndTables(Archive* archive, File::FileHandle* file)
{
    bool any = false;
    for (const auto& [position, size] : HeaderAndTableRanges(archive))
    {
        any = DiscardStreamedRange(file, position, size) || any;
    }
    return any;
}

} // namespace

bool ReadArchiveTable(Archive* archive, std::uint64_t relativePosition, std::uint64_t storedSize,
                      std::uint32_t count, std::uint32_t key, std::vector<std::uint8_t>* plain,
                      bool* compressed)
{
    std::uint64_t plainSize = std::uint64_t(count) * 16;
    std::uint64_t position = archive->m_headerPosition + relativePosition;
    *compressed = storedSize != plainSize;
    // Sizes come from the header, so nothing is allocated before they are known to be sane: a
    // raw table must be in the unit, a compressed one must expand to no more than the bound.
    if (storedSize == 0 || storedSize > 0xFFFFFFFFULL || position < relativePosition ||
        !InsideUnit(archive, position, storedSize) || (*compressed && plainSize > k_maxTableBytes))
    {
        return false;
    }
    std::vector<std::uint8_t> stored(storedSize);
    if (!ReadArchiveBytes(archive, position, stored.data(), std::uint32_t(storedSize)))
    {
        return false;
    }
    DecipherWords(stored.data(), stored.size(), key);
    if (!*compressed)
    {
        *plain = std::move(stored);
        return true;
    }
    plain->assign(plainSize, 0);
    std::uint32_t produced = std::uint32_t(plainSize);
    if (!System_KComp::Decompress(plain->data(), &produced, stored.data(), std::uint32_t(storedSize)))
    {
        return false;
    }
    return produced == plainSize;
}

void LoadArchiveTables(Archive* archive)
{
    archive = TableArchive(archive);
    if (archive->m_tablesLoaded.load(std::memory_order_acquire))
    {
        return;
    }
    ArchiveLock lock(archive, ArchiveLock::AlreadyHeld{});
    // An archive made in memory, or one whose tables were compacted, has nothing to read.
    if (archive->m_tablesLoaded.load(std::memory_order_acquire) || !archive->m_hashTable.empty() ||
        archive->m_compactNames || archive->m_compactBlocks)
    {
        return;
    }
    if (!archive->m_baseUnit)
    {
        archive->m_tablesLoaded = true;
        return;
    }
    const char* failure = ReadTables(archive);
    if (File::FileHandle* file = StreamedBaseFile(archive); file && (failure || TablesLookDamaged(archive)))
    {
        // A bad answer of the server: the header and tables are fetched again once, and given
        // back again when they still fail, so that no later run starts from them.
        const bool first = archive->m_streamedRefetch.load() == k_refetchNone;
        const bool again = DiscardHeaderAndTables(archive, file) && first;
        if (again)
        {
            archive->m_streamedRefetch.store(k_refetchDone);
        }
        if (again && ReadArchiveHeaderAgain(archive))
        {
            archive->m_hashTable.clear();
            archive->m_blockTable.clear();
            failure = ReadTables(archive);
            if (failure || TablesLookDamaged(archive))
            {
                (void)DiscardHeaderAndTables(archive, file); // the failure below stands either way
            }
        }
    }
    if (failure)
    {
        std::fprintf(stderr, failure, archive->m_name);
        ResetArchiveTables(archive, 1);
        archive->m_tablesUnreadable = true;
        return;
    }
    if ((archive->m_openFlags & k_openCompactTables) && !(archive->m_openFlags & k_openForWriting))
    {
        BuildCompactBlockTable(archive);
        BuildCompactNameTable(archive);
    }
    // The attributes file is found through the tables just read: a lookup made from here sees a
    // filled hash table (or compact tables) and reads nothing again. Other threads go on waiting
    // for the mutex until the attributes are in.
    if (!ReadAttributesFile(archive))
    {
        std::fprintf(stderr, "Unable to read extra attributes: \"%s\"\n", archive->m_name);
    }
    archive->m_digestIndex.clear();
    archive->m_digestIndexCurrent = false;
    archive->m_tablesLoaded.store(true, std::memory_order_release);
}

bool RefetchStreamedTables(Archive* archive)
{
    archive = TableArchive(archive);
    File::FileHandle* file = StreamedBaseFile(archive);
    if (!file)
    {
        return false;
    }
    ArchiveLock lock(archive, ArchiveLock::AlreadyHeld{});
    const bool first = archive->m_streamedRefetch.load() == k_refetchNone;
    if (!DiscardHeaderAndTables(archive, file) || !first)
    {
        return false;
    }
    archive->m_streamedRefetch.store(k_refetchDue);
    return true;
}

void NoteLookupMiss(Archive* tables)
{
    if (!StreamedBaseFile(tables))
    {
        return;
    }
    ModuleState& state = GetModuleState();
    ScopedLock setLock(state.m_openArchivesMutex);
    state.m_missedStreamed.insert(tables->m_name);
}

std::uint32_t GiveBackTablesAfterMisses()
{
    ModuleState& state = GetModuleState();
    ScopedLock setLock(state.m_openArchivesMutex);
    std::uint32_t count = 0;
    const std::set<std::string> names = std::move(state.m_missedStreamed);
    state.m_missedStreamed.clear();
    for (const std::string& name : names)
    {
        Archive* archive = nullptr;
        for (Archive* open : state.m_openArchives)
        {
            if (TableArchive(open)->m_name == name)
            {
                archive = TableArchive(open);
                break;
            }
        }
        // Closed since: an open of its own reads the header, which places the tables.
        KFileArchiveHandle own = nullptr;
        if (!archive && KFileOpenArchive(name.c_str(), 0, k_openPrivate, &own))
        {
            archive = own;
        }
        File::FileHandle* file = archive ? StreamedBaseFile(archive) : nullptr;
        if (file && !archive->m_missGivenBack.exchange(true))
        {
            ArchiveLock lock(archive, ArchiveLock::AlreadyHeld{});
            count += DiscardHeaderAndTables(archive, file) ? 1 : 0;
        }
        if (own)
        {
            KFileCloseArchiveQuietly(own);
        }
    }
    return count;
}

void FetchDueTables(Archive* archive)
{
    if (archive->IsView() || archive->m_streamedRefetch.load() != k_refetchDue || !StreamedBaseFile(archive))
    {
        return;
    }
    ArchiveLock lock(archive, ArchiveLock::AlreadyHeld{});
    std::uint8_t due = k_refetchDue;
    if (!archive->m_streamedRefetch.compare_exchange_strong(due, k_refetchDone) || !ReadArchiveHeaderAgain(archive))
    {
        return;
    }
    // Read and dropped: what counts is that the streaming layer fetches and stores them.
    constexpr std::uint64_t k_piece = 64 * 1024;
    std::vector<std::uint8_t> bytes(k_piece);
    for (const auto& [position, size] : HeaderAndTableRanges(archive))
    {
        for (std::uint64_t done = 0; done < size; done += k_piece)
        {
            const auto piece = std::uint32_t(std::min(k_piece, size - done));
            if (!InsideUnit(archive, position + done, piece) || !ReadArchiveBytes(archive, position + done, bytes.data(), piece))
            {
                return;
            }
        }
    }
}

void ReloadDueTables(Archive* archive)
{
    archive = TableArchive(archive);
    if (archive->m_streamedRefetch.load() != k_refetchDue)
    {
        return;
    }
    ArchiveLock lock(archive, ArchiveLock::AlreadyHeld{});
    std::uint8_t due = k_refetchDue;
    if (!archive->m_streamedRefetch.compare_exchange_strong(due, k_refetchDone) || !ReadArchiveHeaderAgain(archive))
    {
        return;
    }
    // Lookups hold the set's mutex, as the caller does, and readers of records the archive's.
    FreeCompactTables(archive);
    archive->m_hashTable.clear();
    archive->m_blockTable.clear();
    archive->m_tablesUnreadable = false;
    archive->m_tablesLoaded.store(false, std::memory_order_release);
    LoadArchiveTables(archive);
}

void ResetArchiveTables(Archive* archive, std::uint32_t hashCount)
{
    FreeCompactTables(archive);
    archive->m_blockTable.clear();
    archive->m_header.m_blockCount = 0;
    HashEntry empty;
    std::memset(&empty, 0xFF, sizeof empty);
    archive->m_hashTable.assign(hashCount, empty);
    archive->m_header.m_hashCount = hashCount;
    archive->m_digestIndex.clear();
    archive->m_digestIndexCurrent = true;
    archive->m_tablesLoaded = true;
}

std::uint32_t GetHashCount(const Archive* archive)
{
    return archive->m_header.m_hashCount;
}

std::uint32_t GetBlockCount(const Archive* archive)
{
    return archive->m_header.m_blockCount;
}

bool GetBlockInfo(Archive* archive, std::uint32_t blockIndex, BlockInfo* out)
{
    if (archive->m_compactBlocks)
    {
        return GetCompactBlock(archive, blockIndex, out);
    }
    if (blockIndex >= archive->m_blockTable.size())
    {
        return false;
    }
    *out = archive->m_blockTable[blockIndex];
    return true;
}

bool SetBlockInfo(Archive* archive, std::uint32_t blockIndex, const BlockInfo& info)
{
    if (archive->m_compactBlocks)
    {
        return SetCompactBlock(archive, blockIndex, info);
    }
    if (blockIndex >= archive->m_blockTable.size())
    {
        return false;
    }
    archive->m_blockTable[blockIndex] = info;
    return true;
}

} // namespace Velmoran::Darqa
