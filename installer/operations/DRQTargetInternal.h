// The repack target of "repack_into" type "drq": every output is a file inside one DRQ archive,
// the container at the target path joined with the "container" name. The archive is opened, or
// created when its file is empty, on first use, through a four-line 1 MiB block cache over a
// 1 MiB block verifier with the system's file caching off; outputs are compressed unless their
// extension names data that is compressed already; every 64 MiB written or copied the archive is
// flushed, verified and measured. ReleaseTarget flushes, closes and measures it and sets the
// file's type and creator. A non-destructive run, undone at its end, writes without cache,
// verifier, checksums or compression.
//
// The container counts as completely written for the conflict manager only when it was closed
// cleanly and no output given up with Abort was left unwritten: KFileCreateFile replaces an
// entry of the same name at once, so an aborted output has already lost the old one, and the
// archive that was there before must stay instead.
//
// Options: '/'-separated key/value pairs "type_and_creator" (eight characters),
// "compression_ratio" (the disk-space factor, 0.5 by default) and "disable_compression" (not 0).
//
// Threading: used by the thread of the current pass.
#pragma once

#include "installer/engine/ConflictManager.h"
#include "installer/engine/RepackTarget.h"

#include <cstdint>
#include <set>
#include <string>

namespace Velmoran
{
class IOUnit;
} // namespace Velmoran

class DRQTarget final : public RepackTarget
{
public:
    // Priority of the container among the open archives.
    static constexpr uint32_t k_archivePriority = 2000;
    // Written or copied bytes between two flushes: more than this.
    static constexpr uint32_t k_flushInterval = 0x3FFFFFF;

    DRQTarget(const std::string& archivePath, const ConflictResolution& resolution,
              const UninstallInfo* uninstall, const std::string& options);

    // The "compression_ratio" of the options as written, 0.5 when none is given, and whether a
    // value is one the disk-space sum can multiply by: a finite number of 0 or more that a float
    // holds. The element's validation refuses the others.
    static double CompressionRatio(const std::string& options);
    static bool IsUsableCompressionRatio(double ratio);

    bool SupportsChunkedWrites() override { return true; }
    // The files inside the archive are not registered; the archive file is, by the target.
    InstallerStatus ConflictCheckFile(const std::string&) override { return InstallerStatus(); }
    InstallerStatus ConflictCheckTarget() override;
    // Tells the conflict manager the container will be written, so that a block whose outputs all
    // fail before the archive is opened leaves the old container in place.
    InstallerStatus Preflight(const std::string&) override;
    // Names the output (an existing entry of the name is replaced by the first Write); a
    // "delete_marker" option writes a delete marker of the name. Creates no entry yet.
    InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                         const std::string& options) override;
    // The first call creates the entry (of this call's size when Open was given 0xFFFFFFFF);
    // writing past the size given to Open is refused.
    InstallerStatus Write(const void* data, uint32_t size) override;
    InstallerStatus Close() override;
    // Removes the output's entry; always success.
    InstallerStatus Abort() override;
    InstallerStatus Postflight(const std::string&) override { return InstallerStatus(); }
    InstallerStatus ReleaseTarget() override;
    float InstallTimeFactor() override { return 6.0f; }
    float DiskSpaceFactor() override { return m_compressionRatio; }
    InstallerStatus DoDRQCopy(DRQFile& source, const std::string& name) override;
    InstallerStatus GetDRQArchive(KFileArchiveHandle& archive) override;
    // Copies the entry of the name from the container as it was before the pass, unless an
    // aborted output already keeps that whole container.
    InstallerStatus KeepPreviousOutput(const std::string& name) override;

    float m_compressionRatio = 0.5f;
    uint32_t m_type = 0;
    uint32_t m_creator = 0;
    bool m_compressionDisabled = false;

private:
    ~DRQTarget() override = default;

    InstallerStatus FlushIfNeeded();
    // Adds the archive file's growth since the last report to the consumed bytes.
    InstallerStatus ReportConsumedDiskSpace(Velmoran::IOUnit* unit);
    // The archive path + " : " + the output name, native.
    std::string NativeOutputName(const std::string& name) const;

    KFileArchiveHandle m_archive = nullptr;
    std::string m_archivePath;
    uint64_t m_reportedSize = 0;
    Velmoran::IODarqaUnit* m_fileUnit = nullptr;
    std::string m_fileName;
    uint32_t m_fileFlags = 0;
    uint32_t m_remaining = 0;
    uint32_t m_bytesWritten = 0;
    uint32_t m_bytesAtLastFlush = 0;
    // Where the container was opened: the install pass, for the conflict manager.
    uint32_t m_pass = 0;
    // Outputs given up and not written again since.
    std::set<std::string, PathLessNoCase> m_abandoned;
};
