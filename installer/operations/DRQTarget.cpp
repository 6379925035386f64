/*
 * Collects an install block's outputs into one archive, which GetDRQArchive opens at the first
 * need and keeps open in m_archive for the outputs that follow. An output arrives either as Open,
 * Write and Close, or Abort, or in one step through DoDRQCopy from another archive. Both ways add
 * to m_bytesWritten, from which FlushIfNeeded decides when to flush and report growth. Names given
 * up gather in m_abandoned, and while one is left the container is not noted as completely
 * written. ReleaseTarget must come last, since it closes the archive and deletes the object.
 */
#include "installer/operations/DRQTargetInternal.h"

#include "archive/IODRQFileUnit.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/IOBlockCacheUnit.h"
#include "core/IOFileUnit.h"
#include "core/IOVerifyUnit.h"
#include "core/Path.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/RepackTargetOperationsInternal.h"
#include "installer/services/DRQFile.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StringUtilities.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <strings.h>

namespace
{
// Data that is compressed already is stored as it is.
bool IsCompressedAlready(const std::string& name)
{
    // Case is ignored and the whole extension has to match, so "INTRO.BIK" is stored as it is
    // while "intro.bik2" is compressed.
    const char* extension = Velmoran::String::FindExtension(name.c_str());
    for (const char* stored : {"drq", "avi", "zip", "mp3", "smk", "bik"})
    {
        if (strcasecmp(extension, stored) == 0)
        {
            return true;
        }
    }
    return false;
}

bool IsNonDestructive()
{
    return GetStartupOptions().nonDestructive;
}
} // namespace

DRQTarget::DRQTarget(const std::string& archivePath, const ConflictResolution& resolution,
                     const UninstallInfo* uninstall, const std::string& options)
    : RepackTarget(resolution, uninstall), m_archivePath(archivePath)
{
    ForEachOption(options,
                  [&](const std::string& key, const std::string& value)
                  {
                      // A value of any other length is passed over without an error. Both codes
                      // then stay 0, and ReleaseTarget leaves the file's type and creator alone.
                      if (key == "type_and_creator" && value.size() == 8)
                      {
                          FourCharCodes codes = TypeAndCreator(value);
                          m_type = codes.m_type;
                          m_creator = codes.m_creator;
                      }
                      else if (key == "disable_compression")
                      {
                          // Text that is not a number reads as 0 and leaves compression on.
                          m_compressionDisabled = std::atoi(value.c_str()) != 0;
                      }
                  });
    const double ratio = CompressionRatio(options);
    // An unusable ratio leaves the member's default of 0.5 in force, as a constructor has no
    // status to return.
    if (IsUsableCompressionRatio(ratio))
    {
        m_compressionRatio = float(ratio);
    }
}

bool DRQTarget::IsUsableCompressionRatio(double ratio)
{
    // The upper bound keeps the constructor's cast to float defined: 1e39 is a finite double but
    // more than a float holds. The finite test also turns away NaN.
    return std::isfinite(ratio) && ratio >= 0.0 && ratio <= double(std::numeric_limits<float>::max());
}

double DRQTarget::CompressionRatio(const std::string& options)
{
    double ratio = 0.5;
    ForEachOption(options,
                  [&](const std::string& key, const std::string& value)
                  {
                      if (key == "compression_ratio")
                      {
                          // When the key is repeated the last value wins. Text that is not a
                          // number gives 0, which counts as usable and makes the disk-space factor
                          // 0.
                          ratio = std::atof(value.c_str());
                      }
                  });
    return ratio;
}

std::string DRQTarget::NativeOutputName(const std::string& name) const
{
    return ToNativePath(m_archivePath + " : " + name);
}

InstallerStatus DRQTarget::ConflictCheckTarget()
{
    return ConflictManager->AddFile(InstallerState->m_installPass, m_archivePath, *m_uninstall,
                                   m_conflictResolution, false);
}

InstallerStatus DRQTarget::Preflight(const std::string& /*name*/)
{
    ConflictManager->NoteWritingStarted(InstallerState->m_installPass, m_archivePath);
    return InstallerStatus();
}

// Every path that touches the archive comes through here first. When the file cannot be opened
// m_archive stays null, so the next output tries again from the start.
InstallerStatus DRQTarget::GetDRQArchive(KFileArchiveHandle& archive)
{
    if (m_archive)
    {
        archive = m_archive;
        return InstallerStatus();
    }
    const std::string native = ToNativePath(m_archivePath);
    // Kept because KeepPreviousOutput and ReleaseTarget must ask the conflict manager about the
    // pass the archive was opened in.
    m_pass = InstallerState->m_installPass;
    // The file really written is the one the conflict manager names for this pass; messages keep
    // to m_archivePath, the name the user knows.
    const std::string path = ConflictManager->GetPathForPass(m_pass, m_archivePath);
    const bool nonDestructive = IsNonDestructive();
    // The message of a failure names the system's words for this open's failure, never an older one's.
    Velmoran::SetLastErrorCode(0);
    // The two flag words differ only in bit 0x40, which is set when the verifier and the cache are
    // put on top.
    Velmoran::IOUnit* unit = Velmoran::IOFileUnit::Create(path.c_str(), nonDestructive ? 0x207 : 0x247);
    if (unit && !nonDestructive)
    {
        // The order matters: the cache goes on the outside, so the verifier below it is handed
        // whole cached blocks instead of the archive's many small writes. Four lines of 0x100000
        // bytes make 4 MiB of cache.
        unit = Velmoran::IOVerifyUnit::Create(0, 0x100000, unit);
        unit = Velmoran::IOAlignUnit::Create(
            nullptr,
            {.m_blockSize = 0x100000, .m_lines = 4, .m_runs = true, .m_exact = true, .m_alignment = 0x10000},
            unit);
    }
    if (!unit)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{CouldntOpenFile%s}%s {ContactTechSupport} (DRQTarget::Open/IOUnit)",
                            native.c_str(), SystemCause(Velmoran::GetLastErrorCode()).c_str()));
    }
    int64_t size = 0;
    if (!unit->GetSize(&size))
    {
        // The code is read before the release, which could replace it with one of its own.
        int32_t code = Velmoran::GetLastErrorCode();
        Velmoran::IOUnit::ReleaseQuietly(unit);
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (DRQTarget::Open)", code,
                            native.c_str()));
    }
    // The size at opening is the baseline: bytes the container already had are not counted as
    // consumed by this install.
    m_reportedSize = uint64_t(size);
    ConflictManager->NoteWritingStarted(m_pass, m_archivePath);
    // A file with content is opened with its entries kept, so outputs are added to them or replace
    // them. An empty file has no archive structure to open and gets a new one.
    bool opened =
        size > 0
            ? KFileOpenArchiveFromIOUnit(unit, path.c_str(), k_archivePriority, k_openForWriting, &m_archive)
            : KFileCreateArchive(unit, path.c_str(), k_archivePriority, 0, &m_archive, nullptr, 0);
    // Gives up this function's own reference whether the open worked or not. After a success the
    // archive holds the unit, and KFileGetArchiveIOUnit hands it out again later.
    Velmoran::IOUnit::ReleaseQuietly(unit);
    if (!opened)
    {
        m_archive = nullptr;
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (DRQTarget::Open/KFile)",
                            native.c_str()));
    }
    bool set = false;
    if (!nonDestructive && !m_compressionDisabled)
    {
        const Velmoran::Darqa::CompressionPair zlibFastest = {.mask = Velmoran::Darqa::k_compressZlib,
                                                              .level = 2};
        set = KFileSetChecksumFlags(m_archive, k_checksumCRC32 | k_checksumMD5) &&
              KFileSetCompressionMethods(m_archive, 1, &zlibFastest);
    }
    else
    {
        // Taken for a non-destructive run and for "disable_compression" alike: CRC32 is the only
        // checksum and no compression method is set.
        set = KFileSetChecksumFlags(m_archive, k_checksumCRC32) && KFileSetCompressionMethods(m_archive, 0, nullptr);
    }
    if (!set)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (DRQTarget::Open/KFileSetChecksumFlags)",
                            native.c_str()));
    }
    archive = m_archive;
    return InstallerStatus();
}

InstallerStatus DRQTarget::Open(const std::string& name, const std::string& /*inputName*/, uint32_t size,
                                const std::string& options)
{
    KFileArchiveHandle archive = nullptr;
    InstallerStatus result = GetDRQArchive(archive);
    if (result.IsError())
    {
        return result;
    }
    // Only noted here; the entry is made by the first Write, because an unknown size (0xFFFFFFFF)
    // is settled there. An output that is opened and closed without a Write therefore gets no
    // entry from this class.
    m_fileName = name;
    m_remaining = size;
    m_fileFlags = k_createReplace;
    if (!IsCompressedAlready(name))
    {
        m_fileFlags |= k_createCompressed;
    }
    ForEachOption(options,
                  [&](const std::string& key, const std::string&)
                  {
                      // The key alone decides and its value is ignored. The marker is written at
                      // once, so an output that is only a marker needs no Write before its Close.
                      if (key == "delete_marker" && !KFileCreateDeleteMarker(m_archive, m_fileName.c_str()))
                      {
                          result.Merge(InstallerStatus(
                              k_severityError,
                              FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DRQTarget::Open/KFileCreateDeleteMarker)",
                                              NativeOutputName(m_fileName).c_str())));
                      }
                  });
    return result;
}

InstallerStatus DRQTarget::Write(const void* data, uint32_t size)
{
    if (!m_fileUnit)
    {
        if (m_remaining == 0xFFFFFFFF)
        {
            // With no size from Open, the first chunk is taken as the whole file. After a first
            // Write of 4096 bytes m_remaining drops to 0, and one more byte is refused as an
            // overrun.
            m_remaining = size;
        }
        // Close and Abort clear the name, so this catches a Write that has no Open before it.
        if (m_fileName.empty())
        {
            return InstallerStatus(
                k_severityError,
                FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (DRQTarget::Write/path)",
                                "<unknown>"));
        }
        if (!KFileCreateFile(m_archive, m_fileName.c_str(), m_remaining, m_fileFlags, &m_fileUnit))
        {
            m_fileUnit = nullptr;
            return InstallerStatus(
                k_severityError,
                FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (DRQTarget::Write/KFileCreateFile)",
                                int(KFileGetLastError()), NativeOutputName(m_fileName).c_str()));
        }
    }
    // Tested before the subtraction, as m_remaining is unsigned: 10 bytes with 4 remaining would
    // wrap to almost 4 GiB and let later writes pass.
    if (size > m_remaining)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DRQTarget::Write/overrun)",
                            NativeOutputName(m_fileName).c_str()));
    }
    m_remaining -= size;
    if (!KFileWriteFile(m_fileUnit, data, size))
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DRQTarget::Write/KFileWriteFile)",
                            NativeOutputName(m_fileName).c_str()));
    }
    // Counts the bytes handed in, before compression, so the flush interval measures input and not
    // archive growth.
    m_bytesWritten += size;
    return InstallerStatus();
}

InstallerStatus DRQTarget::Close()
{
    if (m_fileUnit)
    {
        if (!Velmoran::IOUnit::Release(m_fileUnit))
        {
            return InstallerStatus(
                k_severityError,
                FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (DRQTarget::Close)",
                                int(KFileGetLastError()), NativeOutputName(m_fileName).c_str()));
        }
        m_fileUnit = nullptr;
    }
    // An output that was aborted earlier and has now been written no longer holds back the
    // completion note in ReleaseTarget. The name is the key, so this comes before it is cleared.
    m_abandoned.erase(m_fileName);
    m_fileName.clear();
    return FlushIfNeeded();
}

InstallerStatus DRQTarget::Abort()
{
    if (m_fileUnit)
    {
        // The entry's unit has to be let go before the entry can be removed from the archive.
        Velmoran::IOUnit::ReleaseQuietly(m_fileUnit);
        m_fileUnit = nullptr;
    }
    if (m_archive)
    {
        (void)KFileRemoveFile(m_archive, m_fileName.c_str(), 0);
    }
    if (!m_fileName.empty())
    {
        // Remembered even when no entry was ever created. The set ignores case, so a later Close
        // under another spelling still clears it.
        m_abandoned.insert(m_fileName);
    }
    m_fileName.clear();
    return InstallerStatus();
}

InstallerStatus DRQTarget::FlushIfNeeded()
{
    // Exactly 64 MiB (0x4000000) is enough to flush. The check runs after a whole output: files of
    // 40 and 30 MiB flush once, after the second. The counters are 32 bits wide and may wrap, but
    // the unsigned difference stays right: 0x04000000 less 0xFF000000 is 0x05000000, or 80 MiB.
    if (m_bytesWritten - m_bytesAtLastFlush <= k_flushInterval)
    {
        return InstallerStatus();
    }
    // Moved before the flush, so a flush that fails is not tried again until another interval has
    // been written.
    m_bytesAtLastFlush = m_bytesWritten;
    const std::string native = ToNativePath(m_archivePath);
    if (!KFileFlushArchive(m_archive))
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                               native.c_str(), GetPathRoot(m_archivePath).c_str()));
    }
    // Borrowed from the archive for the size query, so it is not released here.
    Velmoran::IOUnit* unit = nullptr;
    if (!KFileGetArchiveIOUnit(m_archive, &unit))
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (DRQTarget::FlushIfNeeded)",
                native.c_str()));
    }
    return ReportConsumedDiskSpace(unit);
}

InstallerStatus DRQTarget::ReportConsumedDiskSpace(Velmoran::IOUnit* unit)
{
    int64_t size = 0;
    if (!unit->GetSize(&size))
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "{Error%dGettingSizeOf%s} {ContactTechSupport} (DRQTarget::ReportConsumedDiskSpace)",
                Velmoran::GetLastErrorCode(), ToNativePath(m_archivePath).c_str()));
    }
    // The archive file does not shrink while it is written.
    if (uint64_t(size) > m_reportedSize)
    {
        // Only growth is added: a file last reported at 10 MiB and now 74 MiB long adds 64 MiB.
        // The test above keeps the unsigned difference from wrapping.
        InstallerState->m_consumedBytes += uint64_t(size) - m_reportedSize;
    }
    m_reportedSize = uint64_t(size);
    return InstallerStatus();
}

// Copies an entry straight from one archive to another, without Open, Write or m_fileUnit.
// KeepPreviousOutput relies on it as well.
InstallerStatus DRQTarget::DoDRQCopy(DRQFile& source, const std::string& name)
{
    KFileArchiveHandle archive = nullptr;
    InstallerStatus result = GetDRQArchive(archive);
    if (result.IsError())
    {
        return result;
    }
    uint32_t size = 0;
    // Asked before the copy because the size is what the flush accounting adds afterwards.
    result.Merge(source.GetFileSize(size));
    if (result.IsError())
    {
        return result;
    }
    if (KFileCopyFile(static_cast<Velmoran::IODarqaUnit*>(source.GetUnit()), m_archive, name.c_str(),
                      k_createCompressed))
    {
        m_abandoned.erase(name);
        m_bytesWritten += size;
        result.Merge(FlushIfNeeded());
        return result;
    }
    const uint32_t code = KFileGetLastError();
    if (code == KFILE_ERROR_COPY_READ_FAILED)
    {
        const std::string target = GetArchiveDisplayName(m_archive);
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (DRQTarget::DoDRQCopy)",
                            int(code), ToNativePath(source.GetName()).c_str(), ToNativePath(target).c_str(),
                            GetPathRoot(target).c_str()));
    }
    if (code == KFILE_ERROR_COPY_WRITE_FAILED)
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DRQTarget::DoDRQCopy)",
                                               NativeOutputName(name).c_str()));
    }
    return InstallerStatus(k_severityError,
                           FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (DRQTarget::DoDRQCopy)",
                                           int(code), NativeOutputName(name).c_str()));
}

InstallerStatus DRQTarget::KeepPreviousOutput(const std::string& name)
{
    KFileArchiveHandle archive = nullptr;
    InstallerStatus result = GetDRQArchive(archive);
    // GetDRQArchive has to run first, as it sets m_pass. If the container was not a file before
    // the pass there is nothing to keep, and the result stays a success.
    if (result.IsError() || m_abandoned.count(name) != 0 ||
        ConflictManager->GetPathTypeBeforePass(m_pass, m_archivePath) != k_pathTypeFile)
    {
        return result;
    }
    const std::string previousPath = ConflictManager->GetPathBeforePass(m_pass, m_archivePath);
    KFileArchiveHandle previous = nullptr;
    // A previous container that cannot be opened, or has no entry of this name, is no error:
    // nothing is copied and the success from above is returned.
    if (!KFileOpenArchive(previousPath.c_str(), 0, 0, &previous))
    {
        return result;
    }
    DRQFile entry;
    if (!entry.Open(name.c_str(), previous).IsError())
    {
        result = DoDRQCopy(entry, name);
        if (!result.IsError())
        {
            // A copy that worked is still reported as a warning, since the output holds its old
            // content and not the new.
            result = InstallerStatus(k_severityWarning,
                                     FormatToString("The previous \"%s\" stays in \"%s\". (DRQTarget::KeepPreviousOutput)",
                                                    ToNativePath(name).c_str(), ToNativePath(m_archivePath).c_str()));
        }
    }
    (void)entry.Close(); // releasing a read unit always succeeds
    KFileCloseArchiveQuietly(previous);
    return result;
}

InstallerStatus DRQTarget::ReleaseTarget()
{
    InstallerStatus result;
    if (m_archive)
    {
        const std::string native = ToNativePath(m_archivePath);
        Velmoran::IOUnit* unit = nullptr;
        if (!KFileGetArchiveIOUnit(m_archive, &unit))
        {
            unit = nullptr;
            result = InstallerStatus(k_severityError,
                                     FormatLocalized("Unable to retrieve the IOUnit for \"%s\". "
                                                     "{ContactTechSupport} (DRQTarget::ReleaseTarget)",
                                                     native.c_str()));
        }
        else
        {
            // The unit must outlive the archive, so the size can be read after the close.
            Velmoran::IOUnit::Acquire(unit);
        }
        // The flush stands on the left of the test so that it runs even after an earlier error;
        // only the first error is kept as the result. The close below follows the same pattern.
        if (!KFileFlushArchive(m_archive) && !result.IsError())
        {
            result = InstallerStatus(k_severityError,
                                     FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                                     native.c_str(), GetPathRoot(m_archivePath).c_str()));
        }
        // Closed even without its unit: left open it would stay registered among the archives.
        if (!KFileCloseArchive(m_archive) && !result.IsError())
        {
            result =
                InstallerStatus(k_severityError, FormatLocalized("{Error%dClosing%s} {ContactTechSupport}",
                                                                 int(KFileGetLastError()), native.c_str()));
        }
        m_archive = nullptr;
        // After a cancel the unit is still released, but its size and release errors are not
        // reported, the type and creator are not set, and the container is not noted as complete.
        const bool cancelled = GetCancelState().IsCancelled();
        if (unit)
        {
            if (!result.IsError() && !cancelled)
            {
                result.Merge(ReportConsumedDiskSpace(unit));
            }
            // The last use of the archive's file: its close is the write's last chance to fail.
            if (!Velmoran::IOUnit::Release(unit) && !result.IsError() && !cancelled)
            {
                result = InstallerStatus(k_severityError,
                                         FormatLocalized("{Error%dClosing%s} {ContactTechSupport}",
                                                         int(Velmoran::GetLastErrorCode()), native.c_str()));
            }
        }
        // Done after the last release, because the file is opened again by its path. Both codes
        // must be set.
        if (!result.IsError() && !cancelled && m_type != 0 && m_creator != 0)
        {
            InstallerFile file;
            result.Merge(file.Open(ConflictManager->GetPathForPass(m_pass, m_archivePath)));
            if (!result.IsError())
            {
                result.Merge(file.SetTypeAndCreator(m_type, m_creator));
                result.Merge(file.Close());
            }
        }
        if (!result.IsError() && !cancelled && m_abandoned.empty())
        {
            ConflictManager->NoteWritingCompleted(m_pass, m_archivePath);
        }
    }
    // The destructor is private, so this is how the object ends. The caller must not use its
    // pointer after this call, whatever status comes back.
    delete this;
    return result;
}
