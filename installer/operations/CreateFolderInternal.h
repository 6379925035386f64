// The element "create_folder": asks for a folder below the current target path. It makes nothing
// itself: in the conflict-check pass it registers the folder with the conflict manager for the
// current install pass, which creates it under its temporary name, moves it into place at
// resolution and removes it when the install is undone.
//
// Threading: as every operation, on the thread of the current pass.
#pragma once

#include "installer/engine/ConflictResolution.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/UninstallInfo.h"

#include <string>

class CreateFolder final : public FileOperation
{
public:
    // Attributes "path", "conflict", "uninstall" and "option_message", each expanded.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    // An option message only with the uninstall type "recursive"; an empty path names the target
    // folder itself.
    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }

    InstallerStatus SetPath(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus SetOptionMessage(const char* value);

    ConflictResolution m_conflict;
    std::string m_path; // internal form, relative to the target path
    UninstallInfo m_uninstall;
};
