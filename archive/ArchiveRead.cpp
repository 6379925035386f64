// Opening and reading archived files: the unit stack of one open file, reads at the handle's
// position, whole-file loads, and the loose files of folders opened as archives.
#include "archive/KFile.h"

#include "archive/ArchiveFormatInternal.h"
#include "archive/ArchiveInternal.h"
#include "archive/IODRQFileUnitInternal.h"
#include "archive/IODarqaSectorReadUnitInternal.h"
#include "archive/NameHashInternal.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/IOBlockCacheUnit.h"
#include "core/IOChecksumUnit.h"
#include "core/IOFileUnit.h"
#include "core/IOLockUnit.h"
#include "core/IORangeUnit.h"
#include "core/Log.h"
#include "core/Memory.h"
#include "core/Path.h"
#include "core/Streaming.h"
#include "core/String.h"

#include <algorithm>
#include <cstring>

using namespace Velmoran;
using namespace Velmoran::Darqa;

namespace
{

constexpr int32_t k_profilingLog = 3;
constexpr const char* k_profilingLogName = "Logs/Profiling_File_KFileOpenFileEx.log";
constexpr uint32_t k_diskModeWritable = File::k_modeReadWriteExistingNoLock; // 0x1007
constexpr uint32_t k_diskModeReadOnly = File::k_modeReadExistingNoLock;      // 0x1005
// A loose file the writer creates: replacing one that exists (0x407), or only a new one (0xC07).
constexpr uint32_t k_diskModeReplace = File::k_modeCreateForWrite | File::k_modeNoLock | File::k_modeRead;
constexpr uint32_t k_diskModeCreateNew =
    File::k_modeCreateNewForWrite | File::k_modeNoLock | File::k_modeRead;

// The check at the end of a file read in order: the stream's CRC-32 against the record's.
bool MatchesRecordedCRC(uintptr_t argument, uint32_t crc)
{
    return crc == reinterpret_cast<IODRQFileUnit*>(argument)->GetFileCRC();
}

// The same for a sectored file: its sector checksums stand in for the CRC-32 only when they
// cover every sector.
bool MatchesRecordedCRCUnlessSectorsChecked(uintptr_t argument, uint32_t crc)
{
    for (IOUnit* unit = reinterpret_cast<IODRQFileUnit*>(argument); unit; unit = unit->Below())
    {
        if (unit->GetIdentifier() == IODarqaSectorReadUnit::k_identifier)
        {
            if (static_cast<IODarqaSectorReadUnit*>(unit)->ChecksEverySector())
            {
                return true;
            }
            break;
        }
    }
    return MatchesRecordedCRC(argument, crc);
}

// The stack of a file stored in an archive, top unit handed out in *out. False when a unit
// could not be made; what was made is released.
bool BuildArchivedFileStack(Archive* archive, const char* name, uint32_t blockIndex, const BlockInfo& record,
                            IODarqaUnit** out)
{
    Archive* tables = TableArchive(archive);
    IOUnit* base = tables->m_baseUnit;
    if (!base)
    {
        return false;
    }
    const bool plain = (record.m_flags & k_blockNotPlainMask) == 0;
    const bool singleUnit = (record.m_flags & k_blockSingleUnit) != 0;
    const bool checkCRC = record.m_crc32 != 0;
    const bool sectorChecksums = !plain && !singleUnit && (record.m_flags & k_blockSectorChecksums) != 0;
    // One allocation for the whole stack; only the total counts, and a 0 would end the list.
    auto size = [](uint32_t bytes) { return uint32_t(IOUnitContainer::RoundSize(bytes)); };
    const uint32_t total =
        size(IORangeUnit::GetUnitSize()) + size(IOLockUnit::GetUnitSize()) +
        size(IOReadOnlyDRQFileUnit::GetUnitSize()) +
        (plain ? 0 : size(IODarqaSectorReadUnit::GetUnitSize()) + size(IOAlignUnit::GetUnitSize())) +
        (checkCRC ? size(IOCRCChecksumUnit::GetUnitSize()) : 0);
    IOUnitContainer container({total});
    // The window takes over a reference of its own to the archive's unit.
    IOUnit::Acquire(base);
    const int64_t start = int64_t(record.m_position);
    IOUnit* unit = IORangeUnit::Create(
        &container, start, start + int64_t(plain ? record.m_fileSize : record.m_storedSize), base);
    IOChecksumUnit* checksum = nullptr;
    if (plain)
    {
        if (unit && checkCRC)
        {
            unit = IOCRCChecksumUnit::Create(&container, record.m_fileSize, MatchesRecordedCRC, false,
                                             &checksum, unit);
        }
    }
    else
    {
        const uint32_t key = (record.m_flags & k_blockEncryptedAny)
                                 ? GetFileKey(name, record.m_flags, record.m_position, record.m_fileSize,
                                              tables->m_headerPosition)
                                 : 0;
        if (singleUnit)
        {
            unit = IODarqaSectorReadUnit::Create(&container, record.m_fileSize, record.m_storedSize,
                                                 record.m_flags, key, unit);
        }
        else
        {
            unit = IODarqaSectorReadUnit::Create(&container, record.m_fileSize, record.m_storedSize,
                                                 tables->m_sectorSize, record.m_flags, key, unit);
        }
        if (unit && checkCRC)
        {
            unit = IOCRCChecksumUnit::Create(&container, record.m_fileSize,
                                             sectorChecksums ? MatchesRecordedCRCUnlessSectorsChecked
                                                             : MatchesRecordedCRC,
                                             false, &checksum, unit);
        }
        // Whole blocks below, so every sector is expanded once per cached block. A sector never
        // holds more than the file, and the block buffer is sized by it: a huge sector size from
        // the header must not cost a huge buffer for a small file.
        const uint32_t block =
            singleUnit ? record.m_fileSize : std::min(tables->m_sectorSize, std::max(record.m_fileSize, 1u));
        unit = IOAlignUnit::Create(
            &container, {.m_blockSize = block, .m_runs = !singleUnit, .m_exact = !singleUnit}, unit);
    }
    unit = IOLockUnit::Create(&container, 0, unit);
    IODRQFileUnit* file = IOReadOnlyDRQFileUnit::Create(&container, archive, name, blockIndex, unit);
    if (!file)
    {
        return false;
    }
    if (checksum)
    {
        checksum->SetCallbackArgument(reinterpret_cast<uintptr_t>(file));
    }
    *out = file;
    return true;
}

// The most an empty file may store: nothing, or for a sectored file an offset table of one entry
// and the checksum table's extra one.
uint32_t EmptyFileStoredSizeLimit(uint32_t flags)
{
    const bool sectored = (flags & k_blockNotPlainMask) != 0 && (flags & k_blockSingleUnit) == 0;
    return sectored ? 8 : 0;
}

// A file stored as one piece is expanded into a buffer of its whole plain size, which comes from
// the record alone; its stored bytes at least must be there, or a damaged record would cost that
// buffer for nothing.
bool PieceLiesOutsideArchive(Archive* archive, const BlockInfo& record)
{
    if ((record.m_flags & k_blockSingleUnit) == 0 || (record.m_flags & k_blockNotPlainMask) == 0)
    {
        return false;
    }
    IOUnit* base = TableArchive(archive)->m_baseUnit;
    int64_t size = 0;
    return base && base->GetSize(&size) && record.m_position + record.m_storedSize > uint64_t(size);
}

bool BuildDiskFileStack(Archive* archive, const char* name, const char* path, uint32_t mode,
                        IODarqaUnit** out)
{
    IOUnitContainer container({IOFileUnit::GetUnitSize(), IODiskFileUnit::GetUnitSize()});
    IOUnit* file = IOFileUnit::Create(&container, path, mode);
    if (!file)
    {
        return false;
    }
    *out = IODiskFileUnit::Create(&container, archive, name, path, file);
    return *out != nullptr;
}

bool IsAllZero(const uint8_t* digest)
{
    return std::all_of(digest, digest + 16, [](uint8_t byte) { return byte == 0; });
}

} // namespace

bool KFileOpenFileEx(KFileArchiveHandle archive, const char* name, const uint8_t digest[16], uint32_t flags,
                     IODarqaUnit** out)
{
    if (!out)
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    *out = nullptr;
    const uint8_t* byDigest = digest && !IsAllZero(digest) ? digest : nullptr;
    Archive* found = nullptr;
    int32_t blockIndex = -1;
    int32_t hashIndex = -1;
    char diskPath[260] = {};
    const uint32_t status =
        FindFile(archive, name, byDigest, flags, &found, &blockIndex, &hashIndex, diskPath);
    Log::Printf(k_profilingLog, k_profilingLogName, "%s\n", name ? name : "");
    if (status == k_lookupNotFound || status == k_lookupDeleteMarker)
    {
        SetArchiveLastError(KFILE_ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (status > k_lookupDeleteMarker || (status != k_lookupOnDisk && !found))
    {
        SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
        return false;
    }
    IODarqaUnit* unit = nullptr;
    bool built = false;
    bool refetched = false;
    if (status == k_lookupInFolder || status == k_lookupOnDisk)
    {
        built =
            BuildDiskFileStack(found, name, diskPath,
                               (flags & k_lookupWritable) ? k_diskModeWritable : k_diskModeReadOnly, &unit);
        if (!built)
        {
            SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
        }
    }
    else
    {
        BlockInfo record{};
        bool haveRecord = false;
        bool checked = false;
        if (blockIndex >= 0)
        {
            ArchiveLock lock(TableArchive(found), ArchiveLock::AlreadyHeld{});
            haveRecord = GetBlockInfo(lock.Get(), uint32_t(blockIndex), &record);
        }
        if (!haveRecord || (record.m_flags & k_blockExists) == 0 ||
            ((record.m_flags & k_blockNotPlainMask) == 0 && record.m_storedSize != record.m_fileSize))
        {
            SetArchiveLastError(KFILE_ERROR_FILE_INVALID);
        }
        else if (record.m_fileSize == 0 &&
                 (record.m_storedSize > EmptyFileStoredSizeLimit(record.m_flags) || record.m_crc32 != 0))
        {
            // No byte is read, so no later check would see that the record lost the file's size:
            // an empty file stores at most its sector offset table, and its CRC-32 is that of no
            // bytes, 0.
            SetArchiveError(KFILE_ERROR_FILE_INVALID,
                            "KFileOpenFileEx - %s is not the empty file its size says", name);
        }
        else if (PieceLiesOutsideArchive(found, record))
        {
            SetArchiveError(KFILE_ERROR_FILE_INVALID,
                            "KFileOpenFileEx - %s is stored past the end of the archive", name);
        }
        else
        {
            checked = true;
            built = BuildArchivedFileStack(found, name, uint32_t(blockIndex), record, &unit);
            if (!built)
            {
                SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
            }
        }
        // A record that fails its check may be a bad answer of a streamed archive's server: the
        // lookup is made once more over its tables read again.
        refetched = !checked && RefetchStreamedTables(found);
    }
    // The lookup's use of the archive goes; the file unit holds its own. A name found on disk
    // by path came through no archive.
    if (found && !ReleaseArchive(found) && built)
    {
        SetArchiveLastError(KFILE_ERROR_UNIT_FAILED);
        IOUnit::ReleaseQuietly(unit);
        return false;
    }
    if (refetched)
    {
        return KFileOpenFileEx(archive, name, digest, flags, out);
    }
    if (!built)
    {
        return false;
    }
    *out = unit;
    return true;
}

bool KFileOpenFile(KFileArchiveHandle archive, const char* name, uint32_t flags, IODarqaUnit** out)
{
    return KFileOpenFileEx(archive, name, nullptr, flags, out);
}

bool KFileReadFile(IODarqaUnit* unit, void* buffer, uint32_t size, uint32_t* count)
{
    if (count)
    {
        *count = 0;
    }
    if (!unit)
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    if (size == 0)
    {
        // Units below may refuse an empty transfer at the end of their data; an empty file
        // must still read.
        return true;
    }
    uint32_t got = 0;
    bool read = unit->Read(buffer, unit->Position(), size, &got);
    if (!read)
    {
        got = 0;
        read = unit->Read(buffer, unit->Position(), size, &got);
        if (!read)
        {
            got = 0;
        }
    }
    unit->SetPosition(unit->Position() + got);
    if (count)
    {
        *count = got;
    }
    if (got < size)
    {
        SetArchiveLastError(KFILE_ERROR_HANDLE_EOF);
    }
    if (read)
    {
        return true;
    }
    char path[1024];
    String::Copy(path, unit->GetPath(), sizeof path);
    File::FileHandle* handle = unit->GetFile();
    if (handle && File::IsStreamed(handle))
    {
        ToStreamingPartPath(path, sizeof path);
    }
    char text[1024];
    Archive* archive = unit->GetOwnerArchive();
    if (archive)
    {
        String::Format1024(text, "KFileReadFile - %s - %s", path, archive->m_name);
    }
    else
    {
        String::Format1024(text, "KFileReadFile - %s", path);
    }
    SetError(0, text, k_errorDomainArchive);
    return false;
}

bool KFileLoadFile(KFileArchiveHandle archive, const char* name, void** buffer, uint32_t* size,
                   uint32_t extra, uint32_t flags)
{
    if (!buffer)
    {
        SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    *buffer = nullptr;
    IODarqaUnit* unit = nullptr;
    if (!KFileOpenFile(archive, name, flags, &unit))
    {
        return false;
    }
    int64_t fileSize = 0;
    bool loaded = false;
    if (unit->GetSize(&fileSize))
    {
        const uint32_t length = uint32_t(fileSize);
        // A file near 4 GiB plus the extra bytes would wrap to a small buffer.
        if (uint64_t(length) + extra > 0xFFFFFFFFULL)
        {
            SetArchiveLastError(KFILE_ERROR_INVALID_PARAMETER);
        }
        else
        {
            // The size is the file's record: one that cannot be had fails the load, not the process.
            auto* bytes = static_cast<uint8_t*>(Memory::TryAllocate(std::max<uint32_t>(length + extra, 1)));
            uint32_t count = 0;
            if (!bytes)
            {
                SetArchiveError(KFILE_ERROR_NOT_ENOUGH_MEMORY, "KFileLoadFile - not enough memory for %s",
                                name);
            }
            else if (KFileReadFile(unit, bytes, length, &count) && count == length)
            {
                std::memset(bytes + length, 0, extra);
                *buffer = bytes;
                if (size)
                {
                    *size = length;
                }
                loaded = true;
            }
            else
            {
                Memory::Free(bytes);
            }
        }
    }
    IOUnit::ReleaseQuietly(unit);
    return loaded;
}

bool KFileSetFileTime(IODarqaUnit* unit, uint64_t time)
{
    if (!unit)
    {
        return false;
    }
    Archive* archive = unit->GetOwnerArchive();
    bool isFile = false;
    if (!KFileIsArchiveFile(archive, &isFile) || !isFile)
    {
        return false;
    }
    IODRQFileUnit* file = AsArchivedFile(unit);
    if (!file)
    {
        return false;
    }
    {
        // The set of archives before the archive's own mutex: collecting the names for the
        // rewrite opens the listfile, which takes the set's.
        ScopedLock setLock(GetModuleState().m_openArchivesMutex);
        if (!BeginArchiveChanges(archive))
        {
            return false;
        }
    }
    return file->SetFileTime(time);
}

uint32_t KFileGetCompressedFileSize(IODarqaUnit* unit, uint32_t* high)
{
    int64_t size = 0;
    if (!unit || !unit->GetFileCompressedSize(&size))
    {
        return 0xFFFFFFFF;
    }
    if (high)
    {
        *high = uint32_t(uint64_t(size) >> 32);
    }
    return uint32_t(size);
}

uint64_t KFileGetFileOffset(IODarqaUnit* unit)
{
    return unit ? unit->GetFileOffset() : 0;
}

namespace Velmoran::Darqa
{

bool CreateFileOnDisk(const char* path, const char* name, Archive* archive, uint32_t flags, IODarqaUnit** out)
{
    *out = nullptr;
    char folder[1024];
    bool ok = path && std::strlen(path) < sizeof folder;
    if (ok)
    {
        String::Copy(folder, path, sizeof folder);
        char* separator =
            const_cast<char*>(String::FindLastPathSeparator(folder, uint32_t(std::strlen(folder))));
        if (separator && separator != folder)
        {
            *separator = 0;
            ok = File::IsDirectory(folder) || File::CreateDirectory(folder, true);
        }
    }
    if (ok)
    {
        ok = BuildDiskFileStack(archive, name, path, (flags & 1) ? k_diskModeReplace : k_diskModeCreateNew,
                                out);
    }
    if (!ok)
    {
        SetArchiveLastError(KFILE_ERROR_FILE_INVALID);
    }
    return ok;
}

} // namespace Velmoran::Darqa
