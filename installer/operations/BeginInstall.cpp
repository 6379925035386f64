#include "installer/operations/BeginInstallInternal.h"

#include "installer/engine/Conditions.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallLog.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "installer/services/TimeText.h"

InstallerStatus BeginInstall::Create(FileOperation*& operation, const char** attributes)
{
    return CreateOperationWithoutAttributes<BeginInstall>(
        operation, attributes, "Unrecognized attribute. {ContactTechSupport} (BeginInstall::Create)");
}

const char* InstallerEditionSuffix()
{
    // The first edition that matches wins, so a migration build that also carries the full
    // installer's condition is still named a migration.
    if (Conditions->IsSet("MigrationInstallGV"))
    {
        return " - 2.x.x Migration Installer";
    }
    if (Conditions->IsSet("24xMigrationInstallGV"))
    {
        return " - 2.4.x Migration Installer";
    }
    if (Conditions->IsSet("FullInstallGV"))
    {
        return " - Full Installer";
    }
    return "";
}

InstallerStatus BeginInstall::Preflight()
{
    // The install thread writes this line: the C library's ctime shares one buffer among threads.
    const std::string time = CurrentCTimeText();
    const std::string product =
        InstallerProductData->Substitute("{DisplayProductName}") + InstallerEditionSuffix();
    const std::string folder = ToNativePath(InstallerState->m_installPath);
    InstallLog->AddLine(
        FormatLocalized("{Installing%sTo%sOn%s}", product.c_str(), folder.c_str(), time.c_str()));
    return InstallerStatus();
}
