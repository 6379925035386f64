// The element "delete": removes a file, an empty folder or a folder with everything below it,
// relative to the current target path (or source path). It changes nothing itself: in the
// conflict-check pass it registers the deletion with the conflict manager for the current install
// pass, which moves the object aside at resolution and puts it back when the install is undone.
//
// Threading: as every operation, on the thread of the current pass.
#pragma once

#include "installer/engine/FileOperation.h"

#include <cstdint>
#include <string>

class DeleteFile final : public FileOperation
{
public:
    // Of m_type.
    static constexpr uint32_t k_typeFile = 0;
    static constexpr uint32_t k_typeFolder = 1;
    static constexpr uint32_t k_typeRecursiveFolder = 2;

    // Attributes "type" (as written), "path", "warning", "optional" and "__use_source_path__"
    // (expanded).
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }

    InstallerStatus SetType(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetWarning(const char* value);
    InstallerStatus SetOptional(const char* value);
    InstallerStatus SetUseSourcePath(const char* value);

    std::string m_path; // internal form, relative to the target (or source) path
    InstallerStatus m_warning;
    bool m_optional = false;
    bool m_useSourcePath = false;
    uint32_t m_type = k_typeFile;
};
