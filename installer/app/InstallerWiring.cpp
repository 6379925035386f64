#include "installer/app/InstallerWiring.h"

#include "installer/app/InstallerInitialize.h"
#include "installer/app/LauncherConnectionInternal.h"
#include "installer/engine/EngineHooks.h"
#include "installer/operations/InstallerOgg.h"
#include "installer/operations/OperationClasses.h"
#include "installer/patcher/PatcherSpecific.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/ServiceHooks.h"

namespace
{

constexpr ServiceHooks k_serviceHooks = {
    .decodeOggWave = InstallerDecompressOgg,
    .logEntryTitle = GetPatchLogTitle,
};

constexpr EngineHooks k_engineHooks = {
    .makeLauncherLink = MakeLauncherChannel,
    .uninstallFolder = GetUninstallFolder,
    .isDatasetSelected = IsDatasetSelected,
};

constexpr StartUpHooks k_startUpHooks = {
    .connectLauncher = ConnectLauncher,
};

} // namespace

void WireInstaller()
{
    RegisterOperationClasses();
    InstallServiceHooks(&k_serviceHooks);
    InstallEngineHooks(&k_engineHooks);
    InstallStartUpHooks(&k_startUpHooks);
}
