// One enumeration of the names inside an archive, with every failure turned into an
// InstallerStatus with the installer's localized text. Used for a single enumeration and closed
// by its destructor; owns the library's enumerator, so it cannot be copied.
//
// Threading: belongs to the thread that made it.
#pragma once

#include "archive/KFile.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

// Enumeration flags callers pass: every file name, and also the names held as delete markers.
inline constexpr uint32_t k_enumerateFiles = 3;
inline constexpr uint32_t k_enumerateFilesAndDeleteMarkers = 11;

class DRQEnumerator
{
public:
    DRQEnumerator() = default;
    ~DRQEnumerator();
    DRQEnumerator(const DRQEnumerator&) = delete;
    DRQEnumerator& operator=(const DRQEnumerator&) = delete;

    // An error when an enumeration is held already. The mask "" takes every name.
    InstallerStatus Open(KFileArchiveHandle archive, const char* mask, uint32_t flags);
    // The next name; "" (with `deleted` untouched) at the end. Callers loop until an empty name
    // or a severity of 3 or more.
    InstallerStatus Enumerate(std::string& name, bool& deleted);
    InstallerStatus Next(std::string& name);
    InstallerStatus Close();

private:
    KFileArchiveEnumerator m_enumerator = nullptr;
    KFileArchiveHandle m_archive = nullptr;
};
