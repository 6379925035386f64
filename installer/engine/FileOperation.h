// The installer operation: one step of the file list, made by the file-list parser from an element
// and run by the operation list's passes, one slot per pass. The engine knows operations only
// through this base; the file operations library derives the element classes from it and
// registers their creation functions (installer/engine/OperationRegistry.h).
//
// Threading: an operation belongs to the thread that runs the current pass (the main thread for
// the first three, the install thread for the install passes); no lock.
#pragma once

#include "installer/engine/CancelState.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>

class FileOperation
{
public:
    FileOperation() = default;
    virtual ~FileOperation() = default;
    FileOperation(const FileOperation&) = delete;
    FileOperation& operator=(const FileOperation&) = delete;

    // The passes, in the order the engine runs them. Validate and Execute are the operation's own;
    // the others succeed unless the operation has work there.
    virtual InstallerStatus Validate() = 0;
    // Sets m_diskSpace and an estimate of the install duration in m_installDuration.
    virtual InstallerStatus CalculateDiskSpaceAndInstallDuration() { return InstallerStatus(); }
    virtual InstallerStatus ConflictCheck() { return InstallerStatus(); }
    virtual InstallerStatus Preflight() { return InstallerStatus(); }
    virtual InstallerStatus Preload() { return InstallerStatus(); }
    virtual InstallerStatus Execute() = 0;
    virtual InstallerStatus Postflight() { return InstallerStatus(); }

    // What the operation has left for the Postflight pass once Execute has run, so the list can let
    // go of the ones with nothing left (a game's loose files are hundreds of thousands of them)
    // before the conflict resolution, the run's peak. A group (a target's opening and closing and
    // what lies between) goes only whole, when nothing inside it has work left.
    enum class PostflightRole : uint8_t
    {
        k_work,
        k_none,
        k_opensGroup,
        k_closesGroup,
    };
    virtual PostflightRole GetPostflightRole() const { return PostflightRole::k_work; }

    // Whether a stop is pending for the run the operation belongs to; the operation list sets it
    // when the operation joins the list.
    const CancelState& GetCancelState() const { return *m_cancel; }
    void SetCancelState(const CancelState& cancel) { m_cancel = &cancel; }

    // The duration estimate until the sizing pass has summed them all; from then on the
    // operation's share (0 to 1) of each install pass's progress range.
    float m_installDuration = 0.0f;
    // Bytes the operation's output will occupy.
    uint32_t m_diskSpace = 0;

private:
    const CancelState* m_cancel = &CancelState::Never();
};
