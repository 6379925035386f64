// The operation at the start of an "install" or "multipass_install" element: it writes the
// install log's header line (what is installed where, and when) as the install passes begin.
//
// Threading: made on the parsing thread; Preflight runs on the install thread.
#pragma once

#include "installer/engine/FileOperation.h"

class BeginInstall final : public FileOperation
{
public:
    // Any attribute refuses the element and makes nothing.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    // Adds "{Installing%sTo%sOn%s}" with the product's display name and edition, the install
    // folder in native form and the local time to the install log.
    InstallerStatus Preflight() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
};

// The edition named after the product in the log's header line, from the run's conditions:
// " - 2.x.x Migration Installer", " - 2.4.x Migration Installer", " - Full Installer" or "".
const char* InstallerEditionSuffix();
