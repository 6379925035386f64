/*
 * Keeps at most one archive handle and reports library failures as statuses. Both ways of opening
 * first refuse if a handle is held, then open into a local variable, and Finish stores it only
 * once the open has succeeded. Close empties the wrapper, after which it can be opened again.
 */
#include "installer/services/DRQArchive.h"

#include "core/File.h"
#include "core/IOFileUnit.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/ShowMessages.h"
#include "installer/services/StringUtilities.h"

DRQArchive::~DRQArchive()
{
    // A destructor cannot return a status, so the result of the close is passed on here.
    LogUnusedResult(Close());
}

InstallerStatus DRQArchive::CheckNotHeld(const char* path) const
{
    if (!m_archive)
    {
        return InstallerStatus();
    }
    return InstallerStatus(k_severityError,
                           FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (DRQArchive::Open)",
                                           ToNativePath(path ? path : "").c_str(),
                                           ToNativePath(GetArchiveDisplayName(m_archive)).c_str()));
}

// Success needs both the library's yes and a non-null handle. On failure the member stays null, so
// IsOpen remains false.
InstallerStatus DRQArchive::Finish(bool opened, const char* path, KFileArchiveHandle archive)
{
    if (opened && archive)
    {
        m_archive = archive;
        return InstallerStatus();
    }
    return InstallerStatus(k_severityError, FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (DRQArchive::Open)",
                                                            int(KFileGetLastError()),
                                                            ToNativePath(path ? path : "").c_str()));
}

InstallerStatus DRQArchive::Open(const char* path, uint32_t priority, uint32_t flags)
{
    InstallerStatus held = CheckNotHeld(path);
    if (held.IsError())
    {
        return held;
    }
    KFileArchiveHandle archive = nullptr;
    const bool opened = KFileOpenArchive(path, priority, flags, &archive);
    return Finish(opened, path, archive);
}

InstallerStatus DRQArchive::OpenFromUnit(const char* path, uint32_t priority, uint32_t flags)
{
    InstallerStatus held = CheckNotHeld(path);
    if (held.IsError())
    {
        return held;
    }
    KFileArchiveHandle archive = nullptr;
    bool opened = false;
    // When no unit can be made, the open is never tried and Finish at the end reports the failure.
    Velmoran::IOUnit* unit =
        Velmoran::IOFileUnit::Create(ToNativePath(path ? path : "").c_str(), Velmoran::File::k_modeReadExistingNoLock);
    if (unit)
    {
        opened = KFileOpenArchiveFromIOUnit(unit, path, priority, flags, &archive);
        // The archive keeps its own use; the error code must survive the release.
        const uint32_t code = KFileGetLastError();
        // This gives up the use obtained from Create, and it has to happen whether or not the
        // archive opened.
        Velmoran::IOUnit::ReleaseQuietly(unit);
        // Builds its own error from the saved code, since Finish would ask the library again after
        // the release.
        if (!opened)
        {
            return InstallerStatus(k_severityError,
                                   FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (DRQArchive::Open)",
                                                   int(code), ToNativePath(path).c_str()));
        }
    }
    return Finish(opened, path, archive);
}

InstallerStatus DRQArchive::Close()
{
    if (!m_archive)
    {
        return InstallerStatus();
    }
    KFileArchiveHandle archive = m_archive;
    // Cleared before the close is tried, so a failed close is not repeated by the destructor. The
    // local copy still serves the error text.
    m_archive = nullptr;
    if (KFileCloseArchive(archive))
    {
        return InstallerStatus();
    }
    const uint32_t code = KFileGetLastError();
    return InstallerStatus(
        k_severityError, FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (DRQArchive::Close/KFileCloseArchive)",
                                         int(code), ToNativePath(GetArchiveDisplayName(archive)).c_str()));
}
