// Where a repack block writes its outputs: plain files in a folder, one fork of files, or files
// inside one DRQ archive. A "repack_into" block makes one target per engine pass; the install
// state holds it as the current target, the repack operations inside the block register, prepare
// and finish their outputs through it, and the converters write each output through Open, Write
// and Close (or Abort). ReleaseTarget ends the target's life when the block ends or the pass is
// reset. The file operations library derives the kinds of target from this base.
//
// Writing protocol: Open once per output; after an Open of severity 3 or more nothing follows for
// that output. Otherwise Write calls (one carrying the whole output when SupportsChunkedWrites is
// false, none for an empty output), then exactly one Close or Abort. DoDRQCopy stands alone.
//
// Threading: used by the thread that runs the current pass; no lock.
#pragma once

#include "archive/KFile.h"
#include "installer/engine/CancelState.h"
#include "installer/engine/ConflictResolution.h"
#include "installer/engine/UninstallInfo.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

class DRQFile;

// The largest output a target takes: Open, the archive entries and the buffers carry 32-bit sizes.
inline constexpr uint32_t k_largestRepackOutput = 0xFFFFFFFF;

class RepackTarget
{
public:
    // The resolution is copied; the uninstall record belongs to the "repack_into" operation, which
    // outlives the target.
    RepackTarget(const ConflictResolution& resolution, const UninstallInfo* uninstall)
        : m_conflictResolution(resolution), m_uninstall(uninstall)
    {
    }
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;

    // Whether the run's stop is pending; the "repack_into" operation that makes the target sets it.
    const CancelState& GetCancelState() const { return *m_cancel; }
    void SetCancelState(const CancelState& cancel) { m_cancel = &cancel; }

    // Whether one output may be written by several Write calls.
    virtual bool SupportsChunkedWrites() = 0;
    // Registers one output (the repack element's "to" name) with the conflict manager.
    virtual InstallerStatus ConflictCheckFile(const std::string& name) = 0;
    // Registers the target itself with the conflict manager.
    virtual InstallerStatus ConflictCheckTarget() = 0;
    virtual InstallerStatus Preflight(const std::string& name) = 0;
    // Begins an output of `size` bytes; `inputName` is the name of the repack's first input and
    // `options` the repack element's options text.
    virtual InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                                 const std::string& options) = 0;
    virtual InstallerStatus Write(const void* data, uint32_t size) = 0;
    // Finishes the output.
    virtual InstallerStatus Close() = 0;
    // Gives the output up: what it wrote is not kept.
    virtual InstallerStatus Abort() = 0;
    virtual InstallerStatus Postflight(const std::string& name) = 0;
    // Ends the target's life: it finishes what it writes and deletes itself, whatever the result.
    virtual InstallerStatus ReleaseTarget() = 0;
    // Factors of the repack's install-duration and disk-space estimates.
    virtual float InstallTimeFactor() = 0;
    virtual float DiskSpaceFactor() = 0;
    // Copies an archived file straight into the target archive; severity 3 for targets that are
    // no archive.
    virtual InstallerStatus DoDRQCopy(DRQFile& source, const std::string& name);
    // The target archive, opened or created on first use; severity 3, and `archive` untouched, for
    // targets that are no archive.
    virtual InstallerStatus GetDRQArchive(KFileArchiveHandle& archive);
    // Called after the conversion of an output inside a nonfatal block failed. A target that
    // rebuilds its container from nothing carries the output's previous version into it, so the
    // failure keeps the old entry as it keeps an old file; a warning text names what was kept.
    // Success, with nothing done, for the other targets and when there was no previous version.
    virtual InstallerStatus KeepPreviousOutput(const std::string& name);

protected:
    virtual ~RepackTarget() = default;

    ConflictResolution m_conflictResolution;
    const UninstallInfo* m_uninstall;

private:
    const CancelState* m_cancel = &CancelState::Never();
};
