// Results that the converters and their input access share.
//
// Threading: reentrant.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

inline constexpr uint64_t k_fourGiB = uint64_t(1) << 32;

// Severity 4 for a stop pressed during a conversion: "{InstallationHalted}" while the streaming
// layer is up, else "{InstallCanceled}".
InstallerStatus StopStatus();

// Severity 3 for an input of 4 GiB or more, which the 32-bit sizes of the targets and buffers
// cannot carry.
InstallerStatus InputTooLarge(const std::string& fullName, const char* method);
