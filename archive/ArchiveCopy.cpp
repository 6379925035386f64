// Copying one archived file into another archive: the stored bytes as they are when the target
// reads them the same way, else the plain content rewritten through a new file.
#include "archive/ArchiveFormatInternal.h"
#include "archive/ArchiveInternal.h"
#include "archive/IODRQFileUnitInternal.h"
#include "archive/KFile.h"
#include "core/IORangeUnit.h"
#include "core/Memory.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace Velmoran::Darqa
{

namespace
{

constexpr uint32_t k_copyPieceSize = 0x20000;
constexpr uint32_t k_copyToDisk = 0x2;

constexpr const char* k_fast = "InternalCopyFileFast";
constexpr const char* k_slow = "InternalCopyFileSlow";

bool Fail(const char* stderrText, uint32_t code, const char* errorText)
{
    std::fputs(stderrText, stderr);
    SetArchiveError(code, errorText);
    return false;
}

// "COPY: CALL failed" on standard error, then the code and "COPY - ERROR NAME".
bool CallFailed(const char* copy, const char* call, uint32_t code, const char* errorName)
{
    std::fprintf(stderr, "%s: %s failed\n", copy, call);
    char text[128];
    std::snprintf(text, sizeof text, "%s - %s", copy, errorName);
    SetArchiveError(code, "%s", text);
    return false;
}

bool PieceFailed(const char* copy, bool readFailed)
{
    return readFailed
               ? CallFailed(copy, "Read()", KFILE_ERROR_COPY_READ_FAILED, "KFILE_ERROR_COPY_READ_FAILED")
               : CallFailed(copy, "Write()", KFILE_ERROR_COPY_WRITE_FAILED, "KFILE_ERROR_COPY_WRITE_FAILED");
}

// A failed copy leaves nothing behind: the new file goes again, from the disk when it was
// made there. The writer may have dropped an unfinished file already, so the removal's own
// result does not replace the error that made the copy fail.
void RemoveCopy(KFileArchiveHandle target, const char* name, uint32_t flags)
{
    uint32_t error = KFileGetLastError();
    (void)KFileRemoveFile(target, name, (flags & k_copyToDisk) ? k_lookupDiskPath | k_lookupDiskOnly : 0);
    SetArchiveLastError(error);
}

void Abandon(IODarqaUnit* file, KFileArchiveHandle target, const char* name, uint32_t flags)
{
    IOUnit::ReleaseQuietly(file);
    RemoveCopy(target, name, flags);
}

// Copies size bytes from read to write in pieces of at most 128 KiB at equal offsets.
template <class Read, class Write>
bool CopyPieces(uint8_t* buffer, uint64_t size, Read read, Write write, bool* readFailed)
{
    for (uint64_t at = 0; at < size;)
    {
        uint32_t piece = uint32_t(std::min<uint64_t>(k_copyPieceSize, size - at));
        if (!read(buffer, at, piece))
        {
            *readFailed = true;
            return false;
        }
        if (!write(buffer, at, piece))
            return false;
        at += piece;
    }
    return true;
}

// The stored bytes can move unchanged only when the target cuts them into the same sectors:
// a plain or single-unit file has no sectors, otherwise both sector sizes must agree.
bool StoredBytesFitTarget(IODarqaUnit* source, Archive* sourceArchive, KFileArchiveHandle target)
{
    uint32_t flags = source->GetFileFlags();
    if ((flags & k_blockNotPlainMask) == 0 || (flags & k_blockSingleUnit))
        return true;
    ArchiveLock lock(target);
    return lock && sourceArchive && lock.Get()->m_sectorSize == sourceArchive->m_sectorSize;
}

} // namespace

bool InternalCopyFileFast(IODRQFileUnit* source, KFileArchiveHandle target, const char* name, uint32_t flags)
{
    IOUnit* base = source->GetOwnerIOUnit();
    if (!base)
        return Fail("InternalCopyFileFast: sourceFile->GetOwnerIOUnit() returned NULL\n",
                    KFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
    int64_t storedSize = 0;
    if (!source->GetFileCompressedSize(&storedSize))
        return CallFailed(k_fast, "sourceFile->GetFileCompressedSize()", KFILE_ERROR_INVALID_HANDLE,
                          "KFILE_ERROR_INVALID_HANDLE");
    int64_t position = int64_t(source->GetFileOffset());
    IOUnit::Acquire(base);
    IOUnit* range = IORangeUnit::Create(position, position + storedSize, base);
    if (!range)
    {
        // The range unit has already let go of the base unit's use.
        std::fprintf(stderr, "InternalCopyFileFast: IORangeUnit::Create(%lld, %lld) failed\n",
                     (long long)position, (long long)(position + storedSize));
        SetArchiveError(KFILE_ERROR_BAD_COPY_RANGE, "InternalCopyFileFast - KFILE_ERROR_BAD_COPY_RANGE");
        return false;
    }
    uint32_t savedChecksums = 0;
    if (!KFileGetChecksumFlags(target, &savedChecksums))
    {
        IOUnit::ReleaseQuietly(range);
        return CallFailed(k_fast, "KFileGetChecksumFlags()", KFILE_ERROR_NOT_ARCHIVE,
                          "KFILE_ERROR_NOT_ARCHIVE");
    }
    // A file made through a view takes the flags of the archive whose tables it joins.
    KFileArchiveHandle tables = TableArchive(target);
    if (tables != target && !KFileGetChecksumFlags(tables, &savedChecksums))
    {
        IOUnit::ReleaseQuietly(range);
        return CallFailed(k_fast, "KFileGetChecksumFlags()", KFILE_ERROR_NOT_ARCHIVE, "KFILE_ERROR_NOT_ARCHIVE");
    }
    bool ok = false;
    if (!KFileSetChecksumFlags(tables, 0))
        CallFailed(k_fast, "KFileSetChecksumFlags()", KFILE_ERROR_NOT_ARCHIVE, "KFILE_ERROR_NOT_ARCHIVE");
    else
    {
        IODarqaUnit* created = nullptr;
        // A plain file as large as the stored bytes, with no checksum units: the bytes are
        // already compressed and checksummed as the source stored them.
        if (!KFileCreateFile(target, name, uint32_t(storedSize),
                             flags & ~(k_blockCompressed | k_blockSingleUnit), &created))
            CallFailed(k_fast, "KFileCreateFile()", KFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                       "KFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        else
        {
            IODarqaUnit* file = created;
            IODRQFileUnit* record = AsArchivedFile(file);
            std::vector<uint8_t> buffer(size_t(std::min<int64_t>(storedSize, k_copyPieceSize)));
            bool readFailed = false;
            // The new entry takes the source's record (sizes, flags, attributes) before its
            // bytes go in; a record that cannot be stored counts as a failed write.
            bool copied = record && record->CopyFileRecord(*source) &&
                          CopyPieces(
                              buffer.data(), uint64_t(storedSize),
                              [&](uint8_t* data, uint64_t at, uint32_t size)
                              { return range->Read(data, int64_t(at), size, nullptr); },
                              [&](uint8_t* data, uint64_t at, uint32_t size)
                              { return file->Write(data, int64_t(at), size); },
                              &readFailed);
            if (!copied)
            {
                PieceFailed(k_fast, readFailed);
                Abandon(file, target, name, flags);
            }
            else if (!IOUnit::Release(file))
            {
                CallFailed(k_fast, "Release()", KFILE_ERROR_COPY_CLOSE_FAILED,
                           "KFILE_ERROR_COPY_CLOSE_FAILED");
                RemoveCopy(target, name, flags);
            }
            else
                ok = true;
        }
    }
    // Left off, every file written into the archive after this one would go without checksums.
    if (!KFileSetChecksumFlags(tables, savedChecksums) && ok)
    {
        ok = CallFailed(k_fast, "KFileSetChecksumFlags()", KFILE_ERROR_NOT_ARCHIVE, "KFILE_ERROR_NOT_ARCHIVE");
    }
    IOUnit::ReleaseQuietly(range);
    return ok;
}

bool InternalCopyFileSlow(IODarqaUnit* source, KFileArchiveHandle target, const char* name, uint32_t flags,
                          bool copyTime)
{
    int64_t size = 0;
    if (!source->GetSize(&size))
        return false;
    if (size >= (int64_t(1) << 32))
        return Fail("InternalCopyFileSlow: source file is too large\n", KFILE_ERROR_FILE_INVALID,
                    "InternalCopyFileSlow - KFILE_ERROR_FILE_INVALID");
    IODarqaUnit* file = nullptr;
    if (!KFileCreateFile(target, name, uint32_t(size), flags, &file))
        return CallFailed(k_slow, "KFileCreateFile()", KFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                          "KFILE_ERROR_CANNOT_CREATE_COPY_FILE");
    if (copyTime && !KFileSetFileTime(file, source->GetFileTime()))
        std::fputs("InternalCopyFileSlow: KFileSetFileTime() failed\n", stderr);
    AutoBuffer<uint8_t, 4096> buffer(uint32_t(std::min<int64_t>(size, k_copyPieceSize)));
    bool readFailed = false;
    bool copied = CopyPieces(
        buffer.Data(), uint64_t(size),
        [&](uint8_t* data, uint64_t at, uint32_t piece)
        { return source->Read(data, int64_t(at), piece, nullptr); },
        [&](uint8_t* data, uint64_t at, uint32_t piece) { return file->Write(data, int64_t(at), piece); },
        &readFailed);
    if (!copied)
    {
        PieceFailed(k_slow, readFailed);
        Abandon(file, target, name, flags);
        return false;
    }
    if (!IOUnit::Release(file))
    {
        CallFailed(k_slow, "Release()", KFILE_ERROR_COPY_CLOSE_FAILED, "KFILE_ERROR_COPY_CLOSE_FAILED");
        RemoveCopy(target, name, flags);
        return false;
    }
    return true;
}

} // namespace Velmoran::Darqa

bool KFileCopyFile(Velmoran::IODarqaUnit* source, KFileArchiveHandle target, const char* name, uint32_t flags)
{
    using namespace Velmoran::Darqa;
    if (flags & k_copyToDisk)
        return InternalCopyFileSlow(source, target, name, flags, true);
    Archive* sourceArchive = source->GetOwnerArchive();
    bool sourceIsFile = false, targetIsFile = false;
    KFileIsArchiveFile(sourceArchive, &sourceIsFile);
    KFileIsArchiveFile(target, &targetIsFile);
    Velmoran::IODRQFileUnit* archived = Velmoran::AsArchivedFile(source);
    if (archived && sourceIsFile && targetIsFile && !source->IsEncrypted() &&
        StoredBytesFitTarget(source, sourceArchive, target))
        return InternalCopyFileFast(archived, target, name, flags);
    return InternalCopyFileSlow(source, target, name, flags, true);
}
