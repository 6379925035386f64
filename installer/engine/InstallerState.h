// The run state that the file operations share while the passes walk the operation list: the
// archives open on the eight numbered channels and on the global stack, the repack target of the
// current "repack_into" block, the disc asked for, the install and uninstall folders, the paths
// of the open source, base and target blocks, the nonfatal depth, the install pass number, the
// archive priority counter, the bytes consumed, the queued uninstall lines and the applications
// running, read once in a pass. The state owns the
// archives on its stacks and the repack target it holds. Every pass ends with ResetAfterPass;
// the engine's start, finish and shutdown call Reset.
//
// Threading: no lock. One thread at a time works on it: the main thread while the file list is
// parsed and the first passes run, the install thread during the install passes, the main thread
// again in the finish step.
#pragma once

#include "core/Bound.h"
#include "archive/KFile.h"
#include "core/MacServices.h"
#include "core/Using.h"
#include "installer/services/DiscRequest.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>
#include <vector>

class RepackTarget;

struct ArchiveStackEntry
{
    KFileArchiveHandle m_handle = nullptr;
    uint32_t m_priority = 0;
};

class InstallerState : public Velmoran::Using::ScopedUse
{
public:
    static constexpr uint32_t k_channelCount = 8;
    static constexpr uint32_t k_firstArchivePriority = 6000;
    static constexpr uint32_t k_globalPriority = 0xFFFFFFFF;
    // Indices of m_string.
    static constexpr uint32_t k_sourcePath = 0;
    static constexpr uint32_t k_basePath = 1;
    static constexpr uint32_t k_targetPath = 2;

    InstallerState();
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // Appends the archive at the current m_archivePriority (its opener has just advanced the
    // counter and opened it with that value). A channel above 7 is a broken invariant.
    ArchiveStackEntry& PushArchive(uint32_t channel, KFileArchiveHandle handle);
    ArchiveStackEntry& PushGlobalArchive(KFileArchiveHandle handle);
    // The channel whose top entry has the highest priority (the lower channel on a tie), -1 when
    // every channel is empty.
    int32_t TopChannel() const;
    ArchiveStackEntry* GetTopArchive();
    // The search list of a channel: its entries bottom to top, then the global stack's. Cached:
    // the pointers stay valid until the next push or pop.
    const std::vector<ArchiveStackEntry*>& GetArchiveStack(uint32_t channel);
    // Pops and closes the top channel's top archive; the entry is gone whatever the close says.
    InstallerStatus PopArchive();
    // Pops and closes the global stack from the top; stops at the first close that fails.
    InstallerStatus PopGlobalArchives();

    // Severity 3, and the state unchanged, while a target is held: a "repack_into" block inside
    // another is refused. The target then stays the caller's.
    InstallerStatus SetRepackTarget(RepackTarget* target);
    RepackTarget* GetRepackTarget() const { return m_repackTarget; }
    // The target's ReleaseTarget result; releasing without a target is a broken invariant.
    InstallerStatus ReleaseRepackTarget();

    void IncrementNonfatal() { ++m_nonfatal; }
    // Leaving a block that was never entered is a broken invariant.
    void DecrementNonfatal();
    bool IsNonfatal() const { return m_nonfatal > 0; }

    void SetDiscRequest(const DiscRequest& request) { m_discRequest = request; }
    void ClearDiscRequest() { m_discRequest.Clear(); }

    // Severity 3, and nothing stored, while a block of the same kind is open: a "source", "base"
    // or "target" element inside another of its kind is refused. Closing operations clear
    // m_string directly.
    InstallerStatus SetSourcePath(const std::string& path) { return SetString(k_sourcePath, path); }
    InstallerStatus SetBasePath(const std::string& path) { return SetString(k_basePath, path); }
    InstallerStatus SetTargetPath(const std::string& path) { return SetString(k_targetPath, path); }

    // The applications running, read from the process list at the pass's first ask: a pass over
    // thousands of outputs reads it once. A wait for one to quit refreshes it, and the rest of the
    // pass is answered from that reading.
    RunningApplications& GetRunningApplications();

    // After every pass, completed or stopped: every channel archive closed, the repack target
    // released, the disc request and block paths cleared, the running applications forgotten,
    // the pass number 0 and the priority 6000. The global stack, the folders, the nonfatal depth, the consumed bytes and the
    // uninstall lines stay. Close results are dropped.
    void ResetAfterPass();
    // ResetAfterPass, then the folders, shortcut flag, uninstall lines, nonfatal depth and
    // consumed bytes back to their start, and the global stack closed.
    void Reset();

    std::vector<ArchiveStackEntry> m_archiveStack[k_channelCount];
    std::vector<ArchiveStackEntry> m_globalArchiveStack;
    std::vector<ArchiveStackEntry*> m_mergedArchiveStack;
    RepackTarget* m_repackTarget = nullptr;
    DiscRequest m_discRequest;
    // Internal form, ending with a separator.
    std::string m_installPath;
    std::string m_uninstallPath;
    // Source, base and target path of the open blocks; empty: no such block.
    std::string m_string[3];
    uint32_t m_createDesktopShortcuts = 1;
    uint32_t m_archivePriority = k_firstArchivePriority;
    uint32_t m_nonfatal = 0;
    uint32_t m_installPass = 0;
    uint64_t m_consumedBytes = 0;
    std::vector<std::string> m_uninstallLines;
    bool m_mergedDirty = true;
    uint32_t m_mergedChannel = 0;
    std::string m_gamesExplorerGuid;
    RunningApplications m_runningApplications;

private:
    InstallerStatus SetString(uint32_t index, const std::string& text);
    void CheckChannel(uint32_t channel) const;
};

// The run's install state, bound by start-up to the instance the application owns (core/Bound.h).
// The type is written `class InstallerState` where it is needed.
extern Velmoran::Bound<class InstallerState> InstallerState;
