// The platform's side of the Windows components that a file list can ask for. There are none on
// this platform: each call succeeds and changes nothing.
//
// Threading: any thread.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

// The DirectX run-time of at least the version: success, `restartNeeded` left as the caller set it.
InstallerStatus InstallerInstallDirectX(uint32_t majorVersion, uint32_t minorVersion,
                                        const std::string& versionText, bool& restartNeeded);
// The version shown for the product in the list of installed programs: success.
InstallerStatus InstallerUpdateAddRemoveProgramsVersion(const std::string& product,
                                                        const std::string& version);
