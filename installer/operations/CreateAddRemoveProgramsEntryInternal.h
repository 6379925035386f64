// The file list's "add_remove_programs": an entry of the product in the system's list of
// installed programs. This platform keeps no such list, so the entry itself is a call that does
// nothing; what remains is the line, queued in the validating pass, through which the uninstall
// data removes the entry again.
//
// Threading: made on the parsing thread; Validate runs on the main thread, Postflight on the
// install thread.
#pragma once

#include "installer/engine/FileOperation.h"

#include <cstdint>
#include <string>

// The system's list of installed programs: success without effect on this platform.
InstallerStatus InstallerCreateAddRemoveProgramsEntry(const std::string& product, const std::string& iconFile,
                                                      const std::string& uninstaller,
                                                      const std::string& installFolder,
                                                      const std::string& displayedVersion,
                                                      uint64_t installedSize);

class CreateAddRemoveProgramsEntry final : public FileOperation
{
public:
    // "product" (expanded through the product data), "icon_path", "uninstaller_path" (expanded).
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    // The product, then the icon, then the uninstaller must be given; then the uninstall line is
    // queued.
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    InstallerStatus Postflight() override;

    InstallerStatus SetProduct(const char* value);
    InstallerStatus SetIconPath(const char* value);
    InstallerStatus SetUninstallerPath(const char* value);

    std::string m_product;
    std::string m_iconPath;
    std::string m_uninstallerPath;
};
