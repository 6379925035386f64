/*
 * Judges an install destination in a fixed order: forbidden characters, free space, then the
 * folder requirement, and the first failure ends the check. Space and containment both start from
 * the nearest existing folder, because the destination may not have been created yet. For
 * containment, the chosen folder and the game folder go through the same link resolution, so that
 * their texts can be compared as prefixes. Nothing is created or changed on disk.
 */
#include "installer/services/DestinationCheck.h"

#include "core/File.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <strings.h>

namespace
{

// The path with its longest existing folder replaced by that folder's real path, ending with '/':
// a link anywhere on the way is resolved, the part not created yet is kept as written.
std::string ResolveOnExistingAncestor(const std::string& native)
{
    std::string path = AppendIfMissing(native, '/');
    if (path.empty() || path[0] != '/')
        return path;
    const std::string existing = ToNativePath(FindExistingAncestor(ToInternalPath(path)));
    char resolved[PATH_MAX];
    if (existing.empty() || ::realpath(existing.c_str(), resolved) == nullptr)
        return path;
    // With "/Apps/link/" existing and leading to "/Games/Orh", "/Apps/link/New/" becomes
    // "/Games/Orh/" plus "New/". The min keeps substr from throwing should the ancestor's text be
    // longer than the path.
    return AppendIfMissing(resolved, '/') + path.substr(std::min(existing.size(), path.size()));
}

} // namespace

uint64_t FreeSpaceForFolder(const std::string& folder)
{
    const std::string existing = ToNativePath(FindExistingAncestor(ToInternalPath(folder)));
    return existing.empty() ? 0 : Velmoran::File::GetFreeSpace(existing.c_str());
}

InstallerStatus ValidFolder(const DestinationChoice& choice)
{
    const std::string& folder = choice.m_basePath;
    if (folder.find_first_of(";#") != std::string::npos)
        return InstallerStatus(k_severityError, FormatLocalized("{Win32_InvalidDirectory}"));
    // An exact fit passes. Unreadable free space counts as 0, so it refuses every install size
    // except 0.
    if (choice.m_installSize > FreeSpaceForFolder(folder))
        return InstallerStatus(k_severityError, FormatLocalized("{Win32_NotEnoughSpace}"));

    // A value outside the enum matches no case below and ends like k_none.
    const auto requirement = static_cast<FolderRequirement>(choice.m_folderRequirement);
    switch (requirement)
    {
    case FolderRequirement::k_mustExist:
        if (!Velmoran::File::IsDirectory(folder.c_str()))
            return InstallerStatus(k_severityError, FormatLocalized("{Win32_DirectoryDoesNotExist}"));
        break;
    case FolderRequirement::k_mustBeNew:
        if (Velmoran::File::Exists(folder.c_str()) != 0)
            return InstallerStatus(k_severityError, FormatLocalized("{Win32_DirectoryExists}"));
        break;
    case FolderRequirement::k_newAndNotInGameFolder:
    case FolderRequirement::k_notInGameFolder:
    {
        // Newness is asked of the folder to be created, not of the chosen parent: "/Games" with
        // "Orh" tests "/Games/Orh".
        if (requirement == FolderRequirement::k_newAndNotInGameFolder &&
            Velmoran::File::IsDirectory((AppendIfMissing(folder, '/') + choice.m_appendFolder).c_str()))
            return InstallerStatus(k_severityError, FormatLocalized("{Win32_DirectoryExists}"));
        // Unknown, the game folder is "?", which no chosen folder begins with.
        const std::string game =
            ResolveOnExistingAncestor(ToNativePath(AppendIfMissing(InstallerSymbols->Substitute("{OriginalInstallPath}"), '\\')));
        const std::string chosen = ResolveOnExistingAncestor(folder);
        // Both texts end with '/', so "/Games/Orh2/" is not taken as inside "/Games/Orh/", while
        // the game folder itself is refused. Case is ignored, so "/games/orh/" is refused too.
        if (chosen.size() >= game.size() && strncasecmp(chosen.c_str(), game.c_str(), game.size()) == 0)
            return InstallerStatus(k_severityError, FormatLocalized("{CantInstallUnderOrhFolder}"));
        break;
    }
    case FolderRequirement::k_none:
        break;
    }
    return InstallerStatus(k_severityMessage, FormatLocalized("{Win32_PleaseChooseDirectory}"));
}
