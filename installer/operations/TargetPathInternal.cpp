/*
 * Turns a path from the file list into a full path under the target folder, refusing one that
 * would leave it.
 */
#include "installer/operations/TargetPathInternal.h"

#include "core/Path.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

InstallerStatus JoinTargetPath(const std::string& path, const char* function, std::string& full)
{
    const std::string& target = InstallerState->m_string[InstallerState::k_targetPath];
    if (target.empty())
    {
        full = path;
        return InstallerStatus();
    }
    if (!Velmoran::File::IsContainedName(path.c_str(), path.size()))
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("The path \"%s\" leaves the target folder. {ContactTechSupport} (%s)",
                            ToNativePath(path).c_str(), function));
    }
    // Nothing is put between the two parts, so the separator must come from the target path:
    // "Game/" and "data/a" give "Game/data/a".
    full = target + path;
    return InstallerStatus();
}
