/*
 * Provides the units that represent one file of an archive: stored in a block, or lying on disk in
 * the archive's place. Each takes a use of its owner archive when constructed and gives it back in
 * Close. A block's unit keeps a copy of the block record, answers queries from it and writes
 * changes back to the archive's table by block index. The read-only unit also tries a failed read
 * a second time after giving back the streamed bytes it may have come from.
 */
#include "archive/IODRQFileUnitInternal.h"

#include "archive/ArchiveFormatInternal.h"
#include "archive/IODarqaSectorReadUnitInternal.h"
#include "core/File.h"
#include "core/Memory.h"
#include "core/Streaming.h"
#include "core/String.h"

#include <cstring>

namespace Velmoran
{

namespace
{

// Null becomes an empty string, so the units hold a copy of their own to free in the destructor.
char* CopyName(const char* name)
{
    return String::Duplicate(name ? name : "");
}

template <class Unit>
IODRQFileUnit* CreateArchivedFileUnit(IOUnitContainer* container, Darqa::Archive* archive, const char* name,
                                      uint32_t blockIndex, IOUnit* below)
{
    // There is nothing to release yet. Past this point the function answers for `below` and
    // releases it if the block lookup fails.
    if (!below)
    {
        return nullptr;
    }
    Darqa::BlockInfo record{};
    bool found = false;
    {
        // The inner scope ends the lock before the lower unit is released or the new unit
        // constructed.
        Darqa::ArchiveLock lock(Darqa::TableArchive(archive), Darqa::ArchiveLock::AlreadyHeld{});
        found = Darqa::GetBlockInfo(lock.Get(), blockIndex, &record);
    }
    if (!found)
    {
        IOUnit::ReleaseQuietly(below);
        return nullptr;
    }
    return IOUnitDetail::Construct<Unit>(container, below, archive, name, blockIndex, record);
}

} // namespace

IODarqaUnitInternal::IODarqaUnitInternal(bool ownsMemory, IOUnit* below, Darqa::Archive* archive,
                                         const char* name)
    : IODarqaUnit(ownsMemory, below), m_archive(archive), m_name(CopyName(name))
{
    // This use is given back by Close, not by the destructor, so a unit has to be closed before it
    // is destroyed. A unit without an archive is allowed.
    if (archive)
    {
        archive->m_useCount.fetch_add(1, std::memory_order_acq_rel);
    }
}

IODarqaUnitInternal::~IODarqaUnitInternal()
{
    Memory::Free(m_name);
}

bool IODarqaUnitInternal::Close()
{
    return ReleaseOwnerArchive();
}

// The pointer is cleared before the release, so a second Close finds nothing to give back and
// returns true.
bool IODarqaUnitInternal::ReleaseOwnerArchive()
{
    Darqa::Archive* archive = m_archive;
    m_archive = nullptr;
    return !archive || Darqa::ReleaseArchive(archive);
}

IODRQFileUnit::IODRQFileUnit(bool ownsMemory, IOUnit* below, Darqa::Archive* archive, const char* name,
                             uint32_t blockIndex, const Darqa::BlockInfo& record)
    : IODarqaUnitInternal(ownsMemory, below, archive, name), m_record(record), m_blockIndex(blockIndex)
{
}

bool IODRQFileUnit::GetSize(int64_t* size)
{
    *size = m_record.m_fileSize;
    return true;
}

bool IODRQFileUnit::SetSize(int64_t)
{
    return false;
}

bool IODRQFileUnit::GetFileCompressedSize(int64_t* size)
{
    *size = m_record.m_storedSize;
    return true;
}

IOUnit* IODRQFileUnit::GetOwnerIOUnit()
{
    return GetOwnerArchive() ? GetOwnerArchive()->m_baseUnit : nullptr;
}

void IODRQFileUnit::GetFileDigest(uint8_t digest[16])
{
    std::memcpy(digest, m_record.m_md5, 16);
}

// The unit's copy changes even when the table cannot be updated, and that result is dropped here;
// SetFileTime returns it instead.
void IODRQFileUnit::ClearDigestFlag()
{
    m_record.m_digestCheck = 0;
    ChangeStoredRecord([](Darqa::BlockInfo& stored) { stored.m_digestCheck = 0; });
}

bool IODRQFileUnit::SetFileTime(uint64_t time)
{
    m_record.m_fileTime = time;
    return ChangeStoredRecord([time](Darqa::BlockInfo& stored) { stored.m_fileTime = time; });
}

// Reads the table's record, applies the change and writes it back under one lock. False when the
// owner archive is gone or the block index finds no record.
template <class Change>
bool IODRQFileUnit::ChangeStoredRecord(Change change)
{
    Darqa::Archive* archive = GetOwnerArchive();
    if (!archive)
    {
        return false;
    }
    // Only the given field changes in the table: the rest of the copy may hold changes the
    // writer has not stored yet.
    Darqa::ArchiveLock lock(Darqa::TableArchive(archive), Darqa::ArchiveLock::AlreadyHeld{});
    Darqa::BlockInfo stored{};
    if (!Darqa::GetBlockInfo(lock.Get(), m_blockIndex, &stored))
    {
        return false;
    }
    change(stored);
    return Darqa::SetBlockInfo(lock.Get(), m_blockIndex, stored);
}

bool IODRQFileUnit::MarkAsDeleteMarker()
{
    m_record.m_flags |= Darqa::k_blockDeleteMarker;
    return StoreRecord();
}

bool IODRQFileUnit::IsEncrypted()
{
    return (m_record.m_flags & Darqa::k_blockEncryptedAny) != 0;
}

// Writes the whole copy over the table's record, pending changes included. A field altered in the
// table but not in this copy is overwritten, so changes to a single field go through
// ChangeStoredRecord.
bool IODRQFileUnit::StoreRecord()
{
    Darqa::Archive* archive = GetOwnerArchive();
    if (!archive)
    {
        return false;
    }
    Darqa::ArchiveLock lock(Darqa::TableArchive(archive), Darqa::ArchiveLock::AlreadyHeld{});
    return Darqa::SetBlockInfo(lock.Get(), m_blockIndex, m_record);
}

bool IODRQFileUnit::SetFileDigest(const uint8_t digest[16])
{
    std::memcpy(m_record.m_md5, digest, 16);
    return StoreRecord();
}

bool IODRQFileUnit::SetFileCRC(uint32_t crc)
{
    m_record.m_crc32 = crc;
    return StoreRecord();
}

// Takes over what describes the file but leaves the position and stored size alone, as those
// locate this block's own bytes.
bool IODRQFileUnit::CopyFileRecord(const IODRQFileUnit& from)
{
    const Darqa::BlockInfo& source = from.m_record;
    m_record.m_fileSize = source.m_fileSize;
    m_record.m_flags = source.m_flags;
    m_record.m_fileTime = source.m_fileTime;
    m_record.m_crc32 = source.m_crc32;
    std::memcpy(m_record.m_md5, source.m_md5, 16);
    m_record.m_digestCheck = source.m_digestCheck;
    return StoreRecord();
}

IODRQFileUnit* IOReadOnlyDRQFileUnit::Create(IOUnitContainer* container, Darqa::Archive* archive,
                                             const char* name, uint32_t blockIndex, IOUnit* below)
{
    return CreateArchivedFileUnit<IOReadOnlyDRQFileUnit>(container, archive, name, blockIndex, below);
}

uint32_t IOReadOnlyDRQFileUnit::GetUnitSize()
{
    return uint32_t(IOUnitContainer::RoundSize(sizeof(IOReadOnlyDRQFileUnit)));
}

// Allows one second try in the unit's lifetime, and only if something could be given back. A
// failure with nothing to give back leaves m_refetched false, so a later failure may still use the
// try.
bool IOReadOnlyDRQFileUnit::Read(void* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (IODRQFileUnit::Read(buffer, offset, size, bytesRead))
    {
        return true;
    }
    // The record this unit was made from may be the bad answer too: at the first failure the
    // tables are given back, before the file's own range that may share their chunks, and the
    // next lookup reads them again, whatever the second try below gives.
    Darqa::Archive* archive = GetOwnerArchive();
    const bool tables = !m_refetched.load() && archive && Darqa::RefetchStreamedTables(archive);
    // The file's bytes are given back at each failure, even once the try is used up. The exchange
    // is reached only when something was given back, and it lets a single caller through if
    // several reads fail at once.
    if (!(DiscardStreamedBytes() || tables) || m_refetched.exchange(true))
    {
        return false;
    }
    // The sector tables this unit's stack loaded came from the bytes just given back.
    for (IOUnit* unit = Below(); unit; unit = unit->Below())
    {
        // The identifier proves the unit's type before the cast. The tables have to be forgotten
        // before the second read, which would otherwise work from the old ones.
        if (unit->GetIdentifier() == IODarqaSectorReadUnit::k_identifier)
        {
            static_cast<IODarqaSectorReadUnit*>(unit)->ForgetSectorTables();
            break;
        }
    }
    if (IODRQFileUnit::Read(buffer, offset, size, bytesRead))
    {
        return true;
    }
    // The second try's bytes failed as well, so they are given back rather than kept for a later
    // read.
    DiscardStreamedBytes();
    return false;
}

// Covers the block's stored bytes, not its expanded size. False when there is no file handle, the
// file is not streamed or the block stores nothing, which tells Read that these bytes offer no
// reason to try again.
bool IOReadOnlyDRQFileUnit::DiscardStreamedBytes()
{
    File::FileHandle* handle = GetFile();
    return handle && File::IsStreamed(handle) && m_record.m_storedSize > 0 &&
           DiscardStreamedRange(handle, m_record.m_position, m_record.m_storedSize);
}

bool IOReadOnlyDRQFileUnit::Write(const void*, int64_t, uint32_t)
{
    return false;
}

IODiskFileUnit::IODiskFileUnit(bool ownsMemory, IOUnit* below, Darqa::Archive* archive, const char* name,
                               const char* diskPath)
    : IODarqaUnitInternal(ownsMemory, below, archive, name), m_diskPath(CopyName(diskPath))
{
}

// Frees only the disk path; the base destructor frees the name.
IODiskFileUnit::~IODiskFileUnit()
{
    Memory::Free(m_diskPath);
}

IODiskFileUnit* IODiskFileUnit::Create(IOUnitContainer* container, Darqa::Archive* archive, const char* name,
                                       const char* diskPath, IOUnit* below)
{
    if (!below)
    {
        return nullptr;
    }
    return IOUnitDetail::Construct<IODiskFileUnit>(container, below, archive, name, diskPath);
}

uint32_t IODiskFileUnit::GetUnitSize()
{
    return uint32_t(IOUnitContainer::RoundSize(sizeof(IODiskFileUnit)));
}

// A disk file has no block record to take a digest from, so all 16 bytes are cleared instead of
// being left unset.
void IODiskFileUnit::GetFileDigest(uint8_t digest[16])
{
    std::memset(digest, 0, 16);
}

} // namespace Velmoran
