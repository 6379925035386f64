// The program's one wiring call leaves no seam on its stand-in.
#include "installer/app/InstallerWiring.h"

#include "downloader/RegistryHooks.h"
#include "installer/app/InstallerInitialize.h"
#include "installer/engine/EngineHooks.h"
#include "installer/engine/OperationRegistry.h"
#include "installer/services/ServiceHooks.h"

#include <gtest/gtest.h>

namespace
{

TEST(InstallerWiringTest, AfterTheWiringNoHookIsNull)
{
    InstallServiceHooks(nullptr);
    InstallEngineHooks(nullptr);
    InstallStartUpHooks(nullptr);
    Velmoran::Downloader::InstallRegistryHooks(nullptr);
    WireInstaller();

    // Each binding names every hook of its table, so a hook added later fails to compile here
    // until it is checked too.
    const ServiceHooks* services = GetServiceHooks().Installed();
    ASSERT_NE(services, nullptr);
    const auto& [decodeOggWave, logEntryTitle] = *services;
    EXPECT_NE(decodeOggWave, nullptr);
    EXPECT_NE(logEntryTitle, nullptr);

    const EngineHooks* engine = GetEngineHooks().Installed();
    ASSERT_NE(engine, nullptr);
    const auto& [makeLauncherLink, uninstallFolder, isDatasetSelected, prepareStatistics, reportStatus, reportMessage] =
        *engine;
    EXPECT_NE(makeLauncherLink, nullptr);
    EXPECT_NE(uninstallFolder, nullptr);
    EXPECT_NE(isDatasetSelected, nullptr);
    EXPECT_NE(prepareStatistics, nullptr);
    EXPECT_NE(reportStatus, nullptr);
    EXPECT_NE(reportMessage, nullptr);

    const StartUpHooks* startUp = GetStartUpHooks().Installed();
    ASSERT_NE(startUp, nullptr);
    const auto& [connectLauncher] = *startUp;
    EXPECT_NE(connectLauncher, nullptr);

    const Velmoran::Downloader::RegistryHooks* registry = Velmoran::Downloader::GetRegistryHooks().Installed();
    ASSERT_NE(registry, nullptr);
    const auto& [loadValue, saveValue] = *registry;
    EXPECT_NE(loadValue, nullptr);
    EXPECT_NE(saveValue, nullptr);

    // The parser's table of element names holds the file operations' classes.
    for (const char* name : {"BeginInstall", "Repack", "MustExist", "CreateAddRemoveProgramsEntry"})
    {
        SCOPED_TRACE(name);
        EXPECT_NE(FindOperationClass(name), nullptr);
    }
}

} // namespace
