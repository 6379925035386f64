#include "tools/enginerun/EngineRun.h"

#include "archive/KFile.h"
#include "core/File.h"
#include "core/MacServices.h"
#include "installer/app/HeadlessRun.h"
#include "installer/app/InstallerInitialize.h"
#include "installer/engine/Conditions.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/operations/InstallerOgg.h"
#include "installer/operations/OperationClasses.h"
#include "installer/patcher/PatcherSpecific.h"
#include "installer/services/DRQArchive.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/ShowMessages.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "installer/services/SymbolTableParser.h"
#include "platform/Folders.h"


#include <cstdio>
#include <string>
#include <vector>

namespace EngineRun
{

namespace
{

constexpr const char* k_startUpTitle = "Velmoran Updater was unable to start up.";

void ShowStartUpError(const InstallerStatus& status, const std::string& title, const std::string& button)
{
    ShowMessage(status, title, button, nullptr, 1);
}

// Loads the table from the file an option names (externalFile), else from the archive.
InstallerStatus LoadTable(SymbolTable& table, const char* element, KFileArchiveHandle archive, const char* name,
                          const std::string& externalFile)
{
    SymbolTableParser parser(&table, element, true);
    return !externalFile.empty() ? parser.LoadXMLFromFile(externalFile)
                                 : parser.LoadXMLFromArchive(archive, name, false);
}

// The start-up steps this tool needs; false when the run cannot start (the reason was shown).
bool StartUp(int argc, const char* const* argv)
{
    Velmoran::File::SetWorkingDirectory("/");
    KFileSetBasePath("/");
    InstallerSymbols->SetPermanentSymbol("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
    InstallerSymbols->SetPermanentSymbol("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");

    const OptionParseResult parsed = ParseCommandLineOptions(argc, argv);
    const StartupOptions& given = GetStartupOptions();
    if (!parsed.ok)
    {
        std::fprintf(stderr, "enginerun: %s: %s\n", parsed.argument.c_str(), parsed.reason.c_str());
        return false;
    }
    if (!CheckMessageLogOption())
        return false;
    Velmoran::Platform::RemoveAbandonedTemporaryFolders();

    std::string executable = given.path;
    if (executable.empty())
    {
        char bundle[1024];
        if (GetApplicationBundlePath(bundle, sizeof bundle))
            executable = bundle;
    }
    SetBootstrapPaths(executable, GetFolderPart(executable.c_str()));

    const std::vector<std::string>& patchList = given.patchList;
    DRQArchive archive;
    std::string archivePath;
    if (!patchList.empty())
    {
        archivePath = GetBootstrapFolder() + patchList.front();
        archive.Open(archivePath.c_str(), 1000, 0);
    }
    if (!archive.IsOpen())
    {
        ShowStartUpError(InstallerStatus(k_severityError, "There is no patch file to apply."), k_startUpTitle, "&OK");
        return false;
    }

    {
        SymbolTableParser defs(&*InstallerProductDefs, "product_defs", true);
        defs.LoadXMLFromArchive(archive.GetHandle(), "ProductDefs.xml", false);
    }
    const InstallerStatus localization = LoadTable(InstallerLocalization, "localization", archive.GetHandle(),
                                                   "Localization.xml", given.externalLocalizationXml);
    if (localization.m_severity >= k_severityWarning)
    {
        ShowStartUpError(InstallerStatus(k_severityError, "The file \"Localization.xml\" could not be loaded."),
                         k_startUpTitle, "&OK");
        if (localization.m_severity >= k_severityError)
            return false;
    }
    const InstallerStatus productData = LoadTable(InstallerProductData, "product_data", archive.GetHandle(),
                                                  "ProductData.xml", given.externalProductDataXml);
    if (productData.m_severity >= k_severityWarning)
    {
        ShowMessages({InstallerStatus(k_severityMessage, FormatLocalized("{ErrorReading%s}", "ProductData.xml")),
                      productData},
                     FormatLocalized("{UnableToStartUp}"), FormatLocalized("{OK}"), nullptr, 1);
        if (productData.m_severity >= k_severityError)
            return false;
    }

    SetStartupSymbols(archivePath);
    Conditions->SetSystemConditions();

    const std::string& destination = given.destination;
    if (!destination.empty())
    {
        // A run of the list that was interrupted after its commit point is finished, and that is
        // this run: running the list again over the new files would apply it twice.
        RecoveryResult recovery;
        if (!RecoverInterruptedUpdateAtStartUp(destination, recovery))
            return false;
        if (recovery.kind == RecoveryResult::RolledForward)
        {
            EndAsFinishedUpdate(recovery);
            return false;
        }
        SetDestination(AppendIfMissing(ToInternalPath(destination), '\\'));
    }
    return true;
}

} // namespace

int Main(int argc, const char* const* argv)
{
    const Updater::HeadlessRun run = {
        .startUp =
            [](int count, const char* const* words)
        {
            if (!StartUp(count, words))
                return false;
            RegisterOperationClasses();
            InstallOggUnpacking();
            InstallerEngine->SetUninstallFolderSource(GetUninstallFolder);
            return true;
        },
        // As the updater's shutdown does: the unpacked data and its private folder go.
        .finish =
            []
        {
            std::string temporary;
            if (Velmoran::Platform::GetPrivateTemporaryFolder(temporary))
                Velmoran::File::RemoveDirectoryTree(temporary.c_str());
        },
        .startWithoutDestination = true,
    };
    return Updater::RunHeadless(run, argc, argv);
}

} // namespace EngineRun
