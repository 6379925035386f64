// One output of a plain-file or fork target: the file the conflict manager prepared for it in the
// current install pass, written through an InstallerFile. The manager is told when the writing
// starts and when it completes, so an output given up half-way is never put in place and the
// object it would have replaced stays.
//
// Threading: belongs to its target, used by the thread of the current pass.
#pragma once

#include "installer/engine/ConflictResolution.h"
#include "installer/engine/UninstallInfo.h"
#include "installer/services/InstallerFile.h"

#include <cstdint>
#include <string>

class TargetOutputFile
{
public:
    // The install state's target path joined with the output name (PathUnderFolder).
    static InstallerStatus FullPath(const std::string& name, std::string& path);
    // Registers the output with the conflict manager for the current install pass.
    static InstallerStatus Register(const std::string& name, const UninstallInfo* uninstall,
                                    const ConflictResolution& resolution);

    // Tells the conflict manager, before the install, that the output will be written: until it
    // is completed, what it replaces stays in place, also when the output is never opened.
    static InstallerStatus Announce(const std::string& name);

    // Opens the output's file (its data or its resource fork) as the pass has it.
    InstallerStatus Open(const std::string& name, bool resourceFork);
    // Adds `bytes` rounded up to 4096 to the consumed bytes (also when the close then fails),
    // closes, and tells the conflict manager the output is complete when the close worked.
    InstallerStatus Close(uint32_t bytes);
    // Empties and closes the file; both results merged. The output stays incomplete.
    InstallerStatus Abort();

    InstallerFile m_file;

private:
    std::string m_registered;
    uint32_t m_pass = 0;
};
