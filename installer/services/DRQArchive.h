// The installer's hold on one open DRQ archive: opens it (from its path, or through a read-only
// file unit as start-up does for the internal archive) and closes it, turning every failure into
// an InstallerStatus with the installer's localized text. Owns the handle, so it cannot be
// copied; the destructor closes and drops the result (call Close to learn it).
//
// Threading: belongs to the thread that made it; the archive library serialises calls on one
// archive itself.
#pragma once

#include "archive/KFile.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>

class DRQArchive
{
public:
    DRQArchive() = default;
    ~DRQArchive();
    DRQArchive(const DRQArchive&) = delete;
    DRQArchive& operator=(const DRQArchive&) = delete;

    bool IsOpen() const { return m_archive != nullptr; }
    KFileArchiveHandle GetHandle() const { return m_archive; }

    // An error, leaving the held archive open, when one is held already.
    InstallerStatus Open(const char* path, uint32_t priority, uint32_t flags);
    InstallerStatus OpenFromUnit(const char* path, uint32_t priority, uint32_t flags);
    // Success when nothing is held; the wrapper is empty afterwards whatever the close gave.
    InstallerStatus Close();

private:
    InstallerStatus CheckNotHeld(const char* path) const;
    InstallerStatus Finish(bool opened, const char* path, KFileArchiveHandle archive);

    KFileArchiveHandle m_archive = nullptr;
};
