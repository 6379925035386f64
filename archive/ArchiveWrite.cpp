#include "archive/ArchiveWriteInternal.h"

#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNameSetInternal.h"
#include "archive/ArchiveNamesInternal.h"
#include "archive/ArchiveTableWriterInternal.h"
#include "archive/IODRQFileUnitInternal.h"
#include "archive/IODarqaSectorWriteUnitInternal.h"
#include "archive/IOWriteOnlyDRQFileUnitInternal.h"
#include "archive/Listfile.h"
#include "archive/NameHashInternal.h"
#include "core/Digest.h"
#include "core/File.h"
#include "core/IOBlockCacheUnit.h"
#include "core/IOChecksumUnit.h"
#include "core/IORangeUnit.h"
#include "core/Lock.h"
#include "core/Path.h"
#include "core/String.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace Velmoran::Darqa
{

namespace
{

// k_createReplace and k_createOnDisk steer the writer; every other bit is stored with the
// block. Any of these makes a file go through the sector write unit.
constexpr std::uint32_t k_sectorLayerMask = 0xFF00;
static_assert(k_createCompressed == k_blockCompressed && k_createSingleUnit == k_blockSingleUnit,
              "creation flags are stored with the block");
// Growth to this many slots and beyond is worth a warning: lookups slow down long before.
constexpr std::uint32_t k_hashWarningSlots = 1u << 24;

bool StoreDigest(uintptr_t file, const std::uint8_t digest[16])
{
    return reinterpret_cast<IODRQFileUnit*>(file)->SetFileDigest(digest);
}

bool StoreCRC(uintptr_t file, std::uint32_t crc)
{
    return reinterpret_cast<IODRQFileUnit*>(file)->SetFileCRC(crc);
}

bool StoreStoredSize(void* file, std::uint32_t storedSize)
{
    return static_cast<IOWriteOnlyDRQFileUnit*>(file)->FinishStoredSize(storedSize);
}

// The first free slot from the name's home slot on, wrapping, or -1.
std::int32_t FindFreeSlot(const Archive* archive, const char* name)
{
    std::uint32_t count = std::uint32_t(archive->m_hashTable.size());
    if (count == 0)
    {
        return -1;
    }
    std::uint32_t home = HashArchiveName(name, k_hashSlot) & (count - 1);
    for (std::uint32_t step = 0; step < count; ++step)
    {
        std::uint32_t slot = (home + step) & (count - 1);
        std::uint32_t index = archive->m_hashTable[slot].m_blockIndex;
        if (index == k_hashEntryEmpty || index == k_hashEntryDeleted)
        {
            return std::int32_t(slot);
        }
    }
    return -1;
}

std::int32_t InsertHashSlot(Archive* archive, const char* name)
{
    std::int32_t slot = FindFreeSlot(archive, name);
    if (slot >= 0)
    {
        return slot;
    }
    std::uint32_t grown = GrownHashSlotCount(std::uint32_t(archive->m_hashTable.size()));
    if (grown >= k_hashWarningSlots)
    {
        std::fputs("KFileCreateFile: warning - hash table about to exceed 2^24 items!\n", stderr);
    }
    if (grown > archive->m_hashTable.size() && ResizeHashTable(archive, grown))
    {
        slot = FindFreeSlot(archive, name);
    }
    if (slot < 0)
    {
        std::fputs("KFileCreateFile: unable to insert an entry into the hash table!\n", stderr);
    }
    return slot;
}

// A version 0 archive keeps 32-bit offsets: the file, its sector table and every table of the
// rewrite must stay clear of 4 GiB with 64 KiB to spare.
bool FitsVersion0(const Archive* archive, std::uint64_t position, std::uint32_t size)
{
    std::uint64_t names = archive->m_nameSet ? archive->m_nameSet->Size() : 0;
    std::uint64_t quarterSector = std::max<std::uint32_t>(archive->m_sectorSize / 4, 1);
    std::uint64_t total = position + size + size / quarterSector + 8 +
                          52 * std::uint64_t(archive->m_blockTable.size()) +
                          16 * std::uint64_t(archive->m_hashTable.size()) + 262 * names;
    return total + 65536 < (1ULL << 32);
}

// The unit stack of a new archived file (bottom up): its window of the base unit, the sector
// writer when it is compressed, the digests, the block cache that turns writes into whole
// sectors, and the file unit on top. A prepared file's bytes are already stored and its digests
// known: its stack is the window and the file unit.
IODRQFileUnit* BuildNewFileStack(Archive* archive, const char* name, std::uint32_t blockIndex,
                                 const BlockInfo& record, bool useSectorWriter, bool prepared)
{
    bool singleUnit = (record.m_flags & k_blockSingleUnit) != 0;
    bool wantMD5 = !prepared && (archive->m_checksumFlags & k_checksumMD5) != 0;
    bool wantCRC = !prepared && (archive->m_checksumFlags & k_checksumCRC32) != 0;
    useSectorWriter = useSectorWriter && !prepared;
    // Only the total counts, and every carve is rounded, so the container is sized as one sum.
    std::uint32_t total = 0;
    for (std::uint32_t size :
         {IORangeUnit::GetUnitSize(), useSectorWriter ? IODarqaSectorWriteUnit::GetUnitSize() : 0u,
          useSectorWriter ? IOAlignUnit::GetUnitSize() : 0u, wantMD5 ? IOMD5ChecksumUnit::GetUnitSize() : 0u,
          wantCRC ? IOCRCChecksumUnit::GetUnitSize() : 0u, IOWriteOnlyDRQFileUnit::GetUnitSize()})
    {
        total += std::uint32_t(IOUnitContainer::RoundSize(size));
    }
    IOUnitContainer container({total});
    std::int64_t start = std::int64_t(record.m_position);
    // A compressed file's stored size is known only at its end, so its window is open-ended.
    std::int64_t end = start + (useSectorWriter && !singleUnit ? std::int64_t(0xFFFFFFFF)
                                : prepared                      ? record.m_storedSize
                                                                : record.m_fileSize);
    IOUnit::Acquire(archive->m_baseUnit);
    IOUnit* unit = IORangeUnit::Create(&container, start, end, archive->m_baseUnit);
    IODarqaSectorWriteUnit* sectorWriter = nullptr;
    if (unit && useSectorWriter)
    {
        sectorWriter = IODarqaSectorWriteUnit::Create(
            &container, record.m_fileSize, archive->m_sectorSize, singleUnit,
            std::uint32_t(archive->m_compressionMethods.size()), archive->m_compressionMethods.data(), unit);
        unit = sectorWriter;
    }
    IOChecksumUnit* md5 = nullptr;
    IOChecksumUnit* crc = nullptr;
    if (unit && wantMD5)
    {
        unit = IOMD5ChecksumUnit::Create(&container, record.m_fileSize, StoreDigest, false, &md5, unit);
    }
    if (unit && wantCRC)
    {
        unit = IOCRCChecksumUnit::Create(&container, record.m_fileSize, StoreCRC, false, &crc, unit);
    }
    if (unit && useSectorWriter)
    {
        // A file shorter than one sector is that sector whole: the line buffer is sized by the
        // file, or a 2 GiB sector would cost 2 GiB for a file of two bytes.
        std::uint32_t block =
            singleUnit ? record.m_fileSize : std::min(archive->m_sectorSize, record.m_fileSize);
        unit = IOAlignUnit::Create(
            &container,
            {.m_blockSize = block, .m_runs = !singleUnit, .m_exact = !singleUnit, .m_ordered = false}, unit);
    }
    IOWriteOnlyDRQFileUnit* file =
        unit ? IOWriteOnlyDRQFileUnit::Create(&container, archive, name, blockIndex, useSectorWriter, unit)
             : nullptr;
    if (!file)
    {
        return nullptr;
    }
    if (sectorWriter)
    {
        sectorWriter->SetStoredSizeCallback(StoreStoredSize, file);
    }
    if (md5)
    {
        md5->SetCallbackArgument(reinterpret_cast<uintptr_t>(file));
    }
    if (crc)
    {
        crc->SetCallbackArgument(reinterpret_cast<uintptr_t>(file));
    }
    return file;
}

// Everything of KFileCreateFile after the handle was validated and both locks are held.
// prepared: the file's stored bytes, made by PrepareFile for this size and these flags.
bool CreateArchivedFile(Archive* archive, const char* name, std::uint32_t size, std::uint32_t flags,
                        IODarqaUnit** out, const PreparedFile* prepared = nullptr)
{
    if (prepared && (flags & k_createOnDisk || archive->IsFolder() || archive->IsView()))
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (flags & k_createOnDisk)
    {
        // A path with a root is taken as it is; any other one is resolved like an archive path.
        char path[k_nameBufferSize];
        bool made = File::GetRootChars(name) > 0 ? String::Length(name) <= k_maxArchiveNameLength
                                                 : ResolveAgainstBasePath(name, path, sizeof path);
        if (!made)
        {
            SetArchiveLastError(KFILE_ERROR_BAD_PATHNAME);
            return false;
        }
        // The disk-file road leaves 1006 when the file cannot be made.
        return CreateFileOnDisk(File::GetRootChars(name) > 0 ? name : path, name, archive, flags, out);
    }

    std::string joined = name;
    if (archive->IsView() && archive->m_prefix[0])
    {
        joined = std::string(archive->m_prefix) + name;
    }
    if (archive->IsFolder())
    {
        // A name from an installer list must never reach outside the folder it names.
        if (!File::IsContainedName(name))
        {
            SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
            return false;
        }
        std::string path = std::string(archive->m_prefix) + name;
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path.size() > k_maxArchiveNameLength)
        {
            SetArchiveLastError(KFILE_ERROR_BAD_PATHNAME);
            return false;
        }
        return CreateFileOnDisk(path.c_str(), name, archive, flags, out);
    }
    Archive* tables = TableArchive(archive);

    // A longer name would be cut and the file would land under a name nobody asked for.
    std::replace(joined.begin(), joined.end(), '/', '\\');
    if (joined.size() > k_maxArchiveNameLength)
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    const char* entryName = joined.c_str();
    if (IsSpecialName(entryName) && !tables->m_writingSpecialFiles)
    {
        // A caller's file under such a name would be rebuilt over or dropped by the next rewrite.
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (flags & (k_blockEncryptedAny | k_blockImploded))
    {
        // The writer neither enciphers nor implodes: such a flag would make readers decode the
        // plain bytes it stores into garbage.
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (tables->m_newFile)
    {
        // The open file takes its space only when it is finished, so a second one would be
        // placed on top of it.
        SetArchiveError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - KFILE_ERROR_FILE_INVALID");
        return false;
    }
    LoadArchiveTables(tables);
    if (prepared && !(prepared->m_layout == StoredLayout{.m_sectorSize = tables->m_sectorSize,
                                                         .m_checksumFlags = tables->m_checksumFlags,
                                                         .m_methods = tables->m_compressionMethods}))
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (tables->m_compactBlocks || tables->m_compactNames)
    {
        // Compact tables keep no hash table to add to, and a rewrite from them would drop every
        // file: an archive opened that way is read-only.
        SetArchiveError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - KFILE_ERROR_FILE_INVALID");
        return false;
    }
    if (!BeginArchiveChanges(tables))
    {
        return false;
    }
    if (flags & k_createReplace)
    {
        RemoveHashEntry(tables, entryName, -1);
        flags &= ~k_createReplace;
    }
    else if (FindHashEntry(tables, entryName, false, nullptr) >= 0)
    {
        return false;
    }

    std::uint64_t position = ComputeDataEnd(tables);
    if (tables->m_header.m_version == 0 && !FitsVersion0(tables, position, size))
    {
        return false;
    }

    BlockInfo record = {};
    record.m_position = position;
    record.m_fileSize = size;
    record.m_flags = flags | k_blockExists;
    if ((record.m_flags & k_blockCompressed) && !(record.m_flags & k_blockSingleUnit))
    {
        record.m_flags |= k_blockSectorChecksums;
    }
    bool useSectorWriter = size > 0 && StoresThroughSectorWriter(flags, !tables->m_compressionMethods.empty());
    if (!useSectorWriter)
    {
        // Plain data takes its room at once.
        record.m_storedSize = size;
    }
    if (prepared)
    {
        // So does a prepared file, with the digests the units would have stored.
        record.m_storedSize = std::uint32_t(prepared->m_stored.size());
        record.m_crc32 = prepared->m_crc32;
        std::memcpy(record.m_md5, prepared->m_md5, 16);
    }
    if (size == 0 && (tables->m_checksumFlags & k_checksumMD5))
    {
        // No byte ever passes the digest unit of an empty file, so its digest is set here.
        MD5Digest(record.m_md5, nullptr, 0);
    }

    std::int32_t slot = InsertHashSlot(tables, entryName);
    if (slot < 0)
    {
        return false;
    }
    std::uint32_t blockIndex = std::uint32_t(tables->m_blockTable.size());
    std::uint64_t pair = HashArchiveNamePair(entryName);
    HashEntry& entry = tables->m_hashTable[std::uint32_t(slot)];
    entry.m_nameHashA = std::uint32_t(pair >> 32);
    entry.m_nameHashB = std::uint32_t(pair);
    entry.m_locale = tables->m_locale;
    entry.m_platform = tables->m_platform;
    entry.m_reserved = 0;
    entry.m_blockIndex = blockIndex;
    tables->m_blockTable.push_back(record);
    tables->m_header.m_blockCount = std::uint32_t(tables->m_blockTable.size());
    tables->m_header.m_hashCount = std::uint32_t(tables->m_hashTable.size());
    if (!useSectorWriter || prepared)
    {
        tables->m_dataEnd = position + record.m_storedSize;
    }

    IODRQFileUnit* file =
        BuildNewFileStack(tables, entryName, blockIndex, record, useSectorWriter, prepared != nullptr);
    if (!file)
    {
        // Nothing will ever write this entry: take it back rather than leave a file of no bytes.
        RemoveHashEntry(tables, entryName, slot);
        SetArchiveError(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - KFILE_ERROR_FILE_INVALID");
        return false;
    }
    AddArchiveName(tables, entryName);
    tables->m_newFile = file;
    *out = file;
    return true;
}

} // namespace

bool StoresThroughSectorWriter(std::uint32_t flags, bool hasMethods)
{
    return (flags & k_sectorLayerMask) != 0 && !((flags & k_blockSingleUnit) && !hasMethods);
}

std::uint64_t ComputeDataEnd(Archive* archive)
{
    if (archive->m_dataEnd != ~0ULL)
    {
        return archive->m_dataEnd;
    }
    std::uint64_t end = archive->m_headerPosition + k_archiveHeaderSizeV1;
    for (const BlockInfo& block : archive->m_blockTable)
    {
        if (block.m_flags & k_blockExists)
        {
            end = std::max(end, block.m_position + block.m_storedSize);
        }
    }
    archive->m_dataEnd = end;
    return end;
}

void EndNewFile(IODRQFileUnit* file, bool complete)
{
    Archive* archive = file->GetOwnerArchive();
    if (!archive)
    {
        return;
    }
    Archive* tables = TableArchive(archive);
    ScopedLock setLock(GetModuleState().m_openArchivesMutex);
    ArchiveLock lock(tables, ArchiveLock::AlreadyHeld{});
    if (tables->m_newFile == file)
    {
        tables->m_newFile = nullptr;
    }
    if (!complete)
    {
        // Its stored bytes are incomplete or missing: the rewrite must not list it.
        std::uint32_t index = file->GetBlockIndex();
        for (std::uint32_t slot = 0; slot < tables->m_hashTable.size(); ++slot)
        {
            if (tables->m_hashTable[slot].m_blockIndex == index)
            {
                RemoveHashEntry(tables, file->GetName(), std::int32_t(slot));
                break;
            }
        }
    }
}

bool CreatePreparedFile(KFileArchiveHandle handle, const char* name, const PreparedFile& prepared)
{
    if (!name || std::strpbrk(name, "\r\n") || prepared.m_fileSize == 0)
    {
        return false;
    }
    IODarqaUnit* file = nullptr;
    {
        ScopedLock setLock(GetModuleState().m_openArchivesMutex);
        ArchiveLock lock(handle);
        if (!lock || !CreateArchivedFile(lock.Get(), name, prepared.m_fileSize, prepared.m_flags, &file,
                                         &prepared))
        {
            return false;
        }
    }
    // Below the file unit lies only the window, which takes the stored bytes as they are.
    bool written = file->Write(prepared.m_stored.data(), 0, std::uint32_t(prepared.m_stored.size()));
    bool released = IOUnit::Release(file);
    return written && released;
}

} // namespace Velmoran::Darqa

namespace Velmoran
{

bool IODRQFileUnit::ReserveStoredSize(uint32_t storedSize, uint64_t* position)
{
    Darqa::Archive* archive = GetOwnerArchive();
    if (!archive)
    {
        return false;
    }
    {
        Darqa::Archive* tables = Darqa::TableArchive(archive);
        Darqa::ArchiveLock lock(tables, Darqa::ArchiveLock::AlreadyHeld{});
        std::uint64_t at = Darqa::ComputeDataEnd(tables);
        m_record.m_position = at;
        m_record.m_storedSize = storedSize;
        tables->m_dataEnd = at + storedSize;
        if (position)
        {
            *position = at;
        }
    }
    return StoreRecord();
}

} // namespace Velmoran

using namespace Velmoran;
using namespace Velmoran::Darqa;

bool KFileCreateFile(KFileArchiveHandle handle, const char* name, std::uint32_t size, std::uint32_t flags,
                     IODarqaUnit** out)
{
    IODarqaUnit* ignored = nullptr;
    if (!out)
    {
        out = &ignored;
    }
    *out = nullptr;
    if (!name || std::strpbrk(name, "\r\n"))
    {
        return false;
    }
    // The set's mutex first: a table load or a name collection started under the archive's
    // mutex opens special files, and a lookup takes the set's mutex before any archive's.
    ScopedLock setLock(GetModuleState().m_openArchivesMutex);
    ArchiveLock lock(handle);
    if (!lock)
    {
        return false;
    }
    Archive* archive = lock.Get();
    if (archive->IsView())
    {
        // A view writes into its parent's tables.
        ArchiveLock parentLock(archive->m_parent, ArchiveLock::AlreadyHeld{});
        return CreateArchivedFile(archive, name, size, flags, out);
    }
    return CreateArchivedFile(archive, name, size, flags, out);
}

bool KFileWriteFile(IODarqaUnit* file, const void* buffer, std::uint32_t size)
{
    if (!file || (!buffer && size > 0))
    {
        return false;
    }
    std::uint32_t position = file->Position();
    if (std::uint64_t(position) + size > 0xFFFFFFFFULL)
    {
        return false;
    }
    if (!file->Write(buffer, position, size))
    {
        return false;
    }
    file->SetPosition(position + size);
    return true;
}

bool KFileCreateDeleteMarker(KFileArchiveHandle archive, const char* name)
{
    bool isFile = false;
    KFileIsArchiveFile(archive, &isFile);
    if (!isFile)
    {
        return false;
    }
    IODarqaUnit* unit = nullptr;
    if (!KFileCreateFile(archive, name, 0, 0, &unit))
    {
        return false;
    }
    bool marked = unit->MarkAsDeleteMarker();
    bool released = IOUnit::Release(unit);
    return marked && released;
}
