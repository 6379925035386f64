/*
 * Fills one table of function pointers for each library that calls upward and hands them all over
 * in a single pass, after registering the operation classes. Most entries point straight at the
 * function that does the work; three small adapters stand in where the signature or the result
 * differs. The tables are constants of static storage, so the pointers given away stay valid for
 * the whole run.
 */
#include "installer/app/InstallerWiring.h"

#include "downloader/RegistryHooks.h"
#include "installer/app/InstallerInitialize.h"
#include "installer/app/LauncherConnectionInternal.h"
#include "installer/app/TrackerInternal.h"
#include "installer/engine/EngineHooks.h"
#include "installer/operations/InstallerOgg.h"
#include "installer/operations/OperationClasses.h"
#include "installer/patcher/PatcherSpecific.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/KRegCompat.h"
#include "installer/services/ProgressBridge.h"
#include "installer/services/ServiceHooks.h"
#include "streaming/RateMeter.h"

namespace
{

constexpr ServiceHooks k_serviceHooks = {
    .decodeOggWave = InstallerDecompressOgg,
    .logEntryTitle = GetPatchLogTitle,
};

void PrepareStatistics(const char* application, const char* version, const char* language)
{
    Tracker::SetAppName(application);
    Tracker::SetVersion(version);
    Tracker::SetLanguage(language);
}

// ConnectLauncher in the start-up table depends on makeLauncherLink here, because the engine
// builds its launcher link through it; both tables must be in place before start-up connects.
constexpr EngineHooks k_engineHooks = {
    .makeLauncherLink = MakeLauncherChannel,
    .uninstallFolder = GetUninstallFolder,
    .isDatasetSelected = IsDatasetSelected,
    .prepareStatistics = PrepareStatistics,
    .reportStatus = Tracker::ReportStatus,
    .reportMessage = Tracker::ReportMessage,
};

// The integer result of KRegLoadValue becomes a bool: any non-zero result counts as loaded, 0 as
// not loaded.
bool LoadStoredValue(const char* key, const char* name, uint32_t rootFlags, uint32_t* value)
{
    return KRegLoadValue(key, name, rootFlags, value) != 0;
}

void SaveStoredValue(const char* key, const char* name, uint32_t rootFlags, uint32_t value)
{
    // The downloader goes on with the value it has when the store cannot keep it.
    (void)KRegSaveValue(key, name, rootFlags, value, 0);
}

constexpr Velmoran::Downloader::RegistryHooks k_downloaderRegistryHooks = {
    .loadValue = LoadStoredValue,
    .saveValue = SaveStoredValue,
};

constexpr Velmoran::Streaming::StreamingProgressHooks k_streamingProgressHooks = {
    .reportTransfer = ProgressSheetReportTransfer,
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
    Velmoran::Downloader::InstallRegistryHooks(&k_downloaderRegistryHooks);
    Velmoran::Streaming::InstallStreamingProgressHooks(&k_streamingProgressHooks);
}
