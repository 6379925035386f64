/*
 * Runs an install archive's file list headless by handing two callbacks to the updater's own
 * headless loop. The start callback wires the installer, then fills the process-wide tables in a
 * fixed order: options, bootstrap folder, archive, product definitions, localization, product
 * data, startup symbols and conditions, and last the destination. Each step leans on earlier ones,
 * so the order matters: the archive path needs the bootstrap folder, and localized messages need
 * the localization table. A false from the start callback means the engine is not to be started,
 * which covers failures and also an interrupted update that recovery has just completed. The
 * finish callback removes the private temporary folder.
 */
#include "tools/enginerun/EngineRun.h"

#include "archive/KFile.h"
#include "core/File.h"
#include "core/MacServices.h"
#include "installer/app/HeadlessRun.h"
#include "installer/app/InstallerInitialize.h"
#include "installer/app/InstallerWiring.h"
#include "installer/engine/Conditions.h"
#include "installer/services/DRQArchive.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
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

// Takes finished text for title and button instead of localization keys, because its callers run
// before the localization table is known to be usable.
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
    // Both the process and the archive library are moved to the root, ahead of option parsing. A
    // relative file name opened later is therefore taken from "/", not from the folder the caller
    // stood in.
    if (!Velmoran::File::SetWorkingDirectory("/") || !KFileSetBasePath("/"))
    {
        std::fprintf(stderr, "enginerun: unable to enter the folder \"/\"\n");
        return false;
    }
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
    // Without a path option the application's bundle path stands in. If that lookup fails too, the
    // string stays empty and is passed on as it is.
    if (executable.empty())
    {
        char bundle[1024];
        if (GetApplicationBundlePath(bundle, sizeof bundle))
            executable = bundle;
    }
    // Has to come before the archive is opened, since GetBootstrapFolder supplies the front half
    // of its path.
    SetBootstrapPaths(executable, GetFolderPart(executable.c_str()));

    const std::vector<std::string>& patchList = given.patchList;
    DRQArchive archive;
    std::string archivePath;
    // Starts out as an error so that an empty patch list, which skips the open below, ends in the
    // same branch as an open that failed.
    InstallerStatus opened(k_severityError);
    if (!patchList.empty())
    {
        // Only the first entry of the list is used. The two parts are joined without a separator,
        // so the folder must already end in one.
        archivePath = GetBootstrapFolder() + patchList.front();
        opened = archive.Open(archivePath.c_str(), 1000, 0);
    }
    if (opened.IsError())
    {
        // One that is there and does not open is damaged: "no patch" would send the user looking
        // for another.
        const bool damaged =
            !archivePath.empty() && Velmoran::File::IsFile(ToNativePath(archivePath).c_str());
        ShowStartUpError(damaged ? DamagedPatchArchiveResult(archivePath)
                                 : InstallerStatus(k_severityError, "There is no patch file to apply."),
                         k_startUpTitle, "&OK");
        return false;
    }

    {
        SymbolTableParser defs(&*InstallerProductDefs, "product_defs", true);
        const InstallerStatus loaded = defs.LoadXMLFromArchive(archive.GetHandle(), "ProductDefs.xml", false);
        // As the updater: the run goes on without them. The localization is not loaded yet.
        if (loaded.IsShown())
            LogUnusedResult(
                InstallerStatus(loaded.m_severity, "The file \"ProductDefs.xml\" could not be loaded."));
    }
    const InstallerStatus localization = LoadTable(InstallerLocalization, "localization", archive.GetHandle(),
                                                   "Localization.xml", given.externalLocalizationXml);
    // Shown and error are separate tests: a lesser status that is still shown puts up the message
    // and the run goes on, while an error ends it. The text is literal because the table that
    // would translate it is the one that failed.
    if (localization.IsShown())
    {
        ShowStartUpError(InstallerStatus(k_severityError, "The file \"Localization.xml\" could not be loaded."),
                         k_startUpTitle, "&OK");
        if (localization.IsError())
            return false;
    }
    // Loaded after the localization, as the failure messages below are built from localized keys.
    const InstallerStatus productData = LoadTable(InstallerProductData, "product_data", archive.GetHandle(),
                                                  "ProductData.xml", given.externalProductDataXml);
    if (productData.IsShown())
    {
        // Two entries go into one message: a line naming the file, then the loader's own status
        // with the detail.
        ShowMessages({InstallerStatus(k_severityMessage, FormatLocalized("{ErrorReading%s}", "ProductData.xml")),
                      productData},
                     FormatLocalized("{UnableToStartUp}"), FormatLocalized("{OK}"), nullptr, 1);
        if (productData.IsError())
            return false;
    }

    SetStartupSymbols(archivePath);
    Conditions->SetSystemConditions();

    const std::string& destination = given.destination;
    // With no destination given, both recovery and SetDestination are skipped and start-up still
    // succeeds; startWithoutDestination in Main goes with this case.
    if (!destination.empty())
    {
        // A run of the list that was interrupted after its commit point is finished, and that is
        // this run: running the list again over the new files would apply it twice.
        RecoveryResult recovery;
        if (!RecoverInterruptedUpdateAtStartUp(destination, recovery))
            return false;
        if (recovery.kind == RecoveryResult::RolledForward)
        {
            // False is returned here although nothing failed: the recovery completed the update,
            // and returning true would start the engine on the same list.
            EndAsFinishedUpdate(recovery);
            return false;
        }
        // The engine gets the internal path form with one closing backslash: "G" becomes "G\", and
        // "G\" stays unchanged. Recovery above was given the option's text unconverted.
        SetDestination(AppendIfMissing(ToInternalPath(destination), '\\'));
    }
    return true;
}

} // namespace

int Main(int argc, const char* const* argv)
{
    if (argc <= 1 || Updater::AsksForUsage(argc, argv))
    {
        std::fputs("Usage: enginerun --path B/x --patchlist ARCHIVE [--destination G/] [--errors FILE] [options]\n"
                   "Runs the file list of ARCHIVE (found beside the --path executable, and read as the internal\n"
                   "archive) into the destination headless; no patch is planned.\n"
                   "\n"
                   "  --path FILE         the executable whose folder holds the archives\n"
                   "  --patchlist NAME    the internal archive, beside it\n"
                   "  --destination DIR   the install folder\n"
                   "  --errors FILE       the messages go to FILE instead of standard error\n"
                   "  -h, --help          prints this and exits\n"
                   "\n"
                   "The other options and the exit statuses are the updater's.\n",
                   argc <= 1 ? stderr : stdout);
        // A bare call is a mistake, so the usage goes to standard error with the could-not-start
        // status; a call that asks for help prints to standard output and succeeds.
        return argc <= 1 ? Updater::k_exitCouldNotStart : Updater::k_exitSucceeded;
    }
    const Updater::HeadlessRun run = {
        .startUp =
            [](int count, const char* const* words)
        {
            // Comes ahead of StartUp, whose early steps already write to the installer's shared
            // symbol table.
            WireInstaller();
            return StartUp(count, words);
        },
        // As the updater's shutdown does: the unpacked data and its private folder go.
        .finish =
            []
        {
            std::string temporary;
            // Nothing is removed when there is no private folder to name. The removal's result is
            // dropped, so a leftover folder does not alter how the run ends.
            if (Velmoran::Platform::GetPrivateTemporaryFolder(temporary))
                (void)Velmoran::File::RemoveDirectoryTree(temporary.c_str());
        },
        .startWithoutDestination = true,
    };
    return Updater::RunHeadless(run, argc, argv);
}

} // namespace EngineRun
