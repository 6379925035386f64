/*
 * Answers where the file list's folders are: the desktop and documents folders are looked up on
 * the platform and converted, while the others return the install path held in the install state,
 * which must therefore be set before a call.
 */
#include "installer/operations/InstallerFolders.h"

#include "installer/engine/InstallerState.h"
#include "installer/services/StringUtilities.h"
#include "platform/Folders.h"

namespace
{
std::string InternalFolder(const std::string& nativePath)
{
    return AppendIfMissing(ToInternalPath(nativePath), '\\');
}

// Kept by the state in internal form with its separator.
std::string InstallFolder()
{
    return InstallerState->m_installPath;
}
} // namespace

std::string InstallerGetDesktopFolder()
{
    std::string folder;
    if (!Velmoran::Platform::FindDesktopFolder(folder))
    {
        // No install folder stands in here, so a caller must test for empty before appending a
        // name.
        return "";
    }
    return InternalFolder(folder);
}

std::string InstallerGetStartMenuFolder()
{
    return InstallFolder();
}

std::string InstallerGetUserStartMenuFolder()
{
    return InstallFolder();
}

std::string InstallerGetUserDocumentsFolder()
{
    std::string folder;
    if (!Velmoran::Platform::FindUserDataFolder(folder) || folder.size() > 1023)
    {
        return InstallFolder();
    }
    return InternalFolder(folder);
}

std::string InstallerGetUserAppDataFolder()
{
    return InstallFolder();
}

std::string InstallerGetCommonAppDataFolder()
{
    return InstallFolder();
}
