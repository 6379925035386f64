// The repack target of "repack_into" type "file": each output is a plain file at the target path
// joined with the output's name, written into the file the conflict manager prepared for the
// install pass. Before the install it waits while an application that the output replaces is
// running; it sets type and creator on request and touches an application bundle whose
// "Info.plist" it wrote, so the system reads the bundle anew.
//
// Threading: used by the thread of the current pass; Preflight posts its messages to the main
// thread without waiting.
#pragma once

#include "installer/engine/RepackTarget.h"
#include "installer/operations/TargetOutputFileInternal.h"

class FileTarget final : public RepackTarget
{
public:
    using RepackTarget::RepackTarget;

    bool SupportsChunkedWrites() override { return true; }
    InstallerStatus ConflictCheckFile(const std::string& name) override;
    InstallerStatus ConflictCheckTarget() override { return InstallerStatus(); }
    // Announces the output to the conflict manager (TargetOutputFile::Announce), then blinks
    // "{WaitingForFileClose}" once a second while an application runs from the output's
    // path (the launcher's own bundle excepted); severity 4 "{FilesMustBeClosed}" on cancel.
    // What runs is read once in the pass (InstallerState::GetRunningApplications) and again at
    // each second of a wait.
    InstallerStatus Preflight(const std::string& name) override;
    // The input name and size are not used; a "type_and_creator" option of eight characters sets
    // them (a refusal is a warning).
    InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                         const std::string& options) override;
    // Appends; the position moves on whatever the write returned.
    InstallerStatus Write(const void* data, uint32_t size) override;
    InstallerStatus Close() override { return m_output.Close(m_writePosition); }
    InstallerStatus Abort() override { return m_output.Abort(); }
    // Touches the bundle two folders above a written "Info.plist" (case ignored).
    InstallerStatus Postflight(const std::string& name) override;
    // Whether Postflight has work for an output of that name.
    static bool PostflightTouches(const std::string& name);
    InstallerStatus ReleaseTarget() override;
    float InstallTimeFactor() override { return 1.0f; }
    float DiskSpaceFactor() override { return 1.0f; }

private:
    ~FileTarget() override = default;

    TargetOutputFile m_output;
    uint32_t m_writePosition = 0;
};
