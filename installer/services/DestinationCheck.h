// The check the destination sheet makes on the folder the user chose: the characters the engine
// cannot take in a path, the free space for the install, and the engine's folder requirement. The
// sheet shows the answer's message and offers Install only for a severity of warning or less.
//
// Threading: reentrant; the sheet calls it on the main thread.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

// The engine's requirement on the chosen folder.
enum class FolderRequirement : int32_t
{
    k_none = 0,
    k_mustExist = 1,
    k_mustBeNew = 2,
    k_notInGameFolder = 3,
    k_newAndNotInGameFolder = 4,
};

struct DestinationChoice
{
    std::string m_basePath;     // the chosen parent folder, native form
    std::string m_appendFolder; // the folder the install creates inside it
    uint64_t m_installSize = 0;
    int32_t m_folderRequirement = 0;
};

// The first rule the choice breaks, as an error; else the message that asks the user to go on
// ("{Win32_PleaseChooseDirectory}"). The game folder is the installer table's
// "{OriginalInstallPath}"; a folder reached through a link into it counts as inside it.
InstallerStatus ValidFolder(const DestinationChoice& choice);

// The free bytes of the volume that will hold `folder` (native form), read on its nearest existing
// folder, since the folder itself need not exist yet; 0 when it cannot be read.
uint64_t FreeSpaceForFolder(const std::string& folder);
