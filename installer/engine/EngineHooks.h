// What the install engine needs of the libraries above it: the application's launcher channel,
// the patch planner's uninstall folder, the answer whether the file list's data sets are
// selected, and the statistics reports of a streamed install. The application installs one table of them at start-up
// (installer/app/InstallerWiring.h); for every hook left null, and while none is installed, the
// engine keeps its stand-ins.
//
// Threading: installed whole, as core/HookTable.h says; the hooks are called on the main thread
// (the launcher link, the data sets while the file list is parsed) and on the install thread (the
// uninstall folder, the statistics reports).
#pragma once

#include "core/HookTable.h"
#include "installer/services/LauncherLink.h"

#include <cstdint>
#include <string>
#include <vector>

struct EngineHooks
{
    // Makes an unconnected link to the launcher on the loopback port. Null: no launcher can be
    // connected.
    LauncherLinkFactory makeLauncherLink = nullptr;
    // The uninstall folder of the run. Null: none.
    std::string (*uninstallFolder)() = nullptr;
    // Whether operations inside the "dataset" elements of these names (outermost first) are made.
    // Null: IsDatasetSelected of the start-up record.
    bool (*isDatasetSelected)(const std::vector<std::string>& datasets) = nullptr;
    // The statistics reports of a streamed install, sent by the application: the run's names
    // before its first report, then its stages and the streaming statistics. Null: none is sent.
    void (*prepareStatistics)(const char* application, const char* version, const char* language) = nullptr;
    void (*reportStatus)(int32_t stage, int32_t status, int32_t error) = nullptr;
    void (*reportMessage)(const char* message) = nullptr;
};

// Null takes the stand-ins back. The table is not copied.
inline void InstallEngineHooks(const EngineHooks* hooks)
{
    Velmoran::ProcessHooks<EngineHooks>().Install(hooks);
}
inline const Velmoran::HookTable<EngineHooks>& GetEngineHooks()
{
    return Velmoran::ProcessHooks<EngineHooks>();
}
