// The checks the engine makes on a destination folder before it plans anything there.
//
// Threading: reentrant; the engine calls it on the main thread.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <string>

// Success for an empty path. An error (localized) when the path (internal form) lies in a system
// folder, whether or not it exists yet, or when the volume of its nearest existing folder cannot
// be queried. Names are compared without case on this platform's volumes, so there is no
// case-sensitivity warning.
InstallerStatus InstallerCanInstallToPath(const std::string& path);
