/*
 * Judges a destination by its name first, then by querying the volume it would land on; the first
 * check that fails decides the status.
 */
#include "installer/engine/FolderChecksInternal.h"

#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

#include <sys/statvfs.h>

#include <cerrno>

InstallerStatus InstallerCanInstallToPath(const std::string& path)
{
    if (path.empty())
        return InstallerStatus();
    if (IsInSystemFolder(path))
        return InstallerStatus(k_severityError, FormatLocalized("{CannotInstallInSystemDirectory}"));
    // The destination may not exist yet, and statvfs fails on a missing path, so an existing
    // ancestor is queried instead.
    const std::string native = ToNativePath(FindExistingAncestor(path));
    struct statvfs volume = {};
    if (statvfs(native.c_str(), &volume) != 0)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (InstallerCanInstallToPath/statvfs)", errno,
                            native.c_str()));
    }
    return InstallerStatus();
}
