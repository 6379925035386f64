// "pad_install_size": a fixed number of mebibytes added to the disk space the install is sized
// to need, so the engine's space check keeps room beyond what the operations write. It takes no
// share of the progress bar.
//
// Threading: made on the parsing thread; its passes run on the main thread.
#pragma once

#include "installer/engine/FileOperation.h"

#include <cstdint>

class PadInstallSize final : public FileOperation
{
public:
    static constexpr uint32_t k_unspecified = 0xFFFFFFFF;
    static constexpr uint32_t k_maximumMegabytes = 4000;

    // "megabytes", expanded and read as the C library's atoi reads it, kept unsigned: so "-5"
    // becomes a huge number that validation refuses, and text that is no number becomes 0.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    // Refuses a missing attribute and anything above 4000.
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Execute() override { return InstallerStatus(); }

    InstallerStatus SetMegabytes(const char* value);

    uint32_t m_megabytes = k_unspecified;
};
