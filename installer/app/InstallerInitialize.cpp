#include "installer/app/InstallerInitialize.h"

#include "archive/KFile.h"
#include "core/File.h"
#include "core/MacServices.h"
#include "core/Streaming.h"
#include "installer/app/HeadlessRun.h"
#include "installer/app/InstallerApplication.h"
#include "installer/app/InstallerReplacer.h"
#include "installer/app/LauncherConnection.h"
#include "installer/app/StopRequest.h"
#include "installer/engine/Conditions.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/operations/InstallerOgg.h"
#include "installer/operations/OperationClasses.h"
#include "installer/patcher/PatcherSpecific.h"
#include "installer/services/DRQArchive.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/InstallLog.h"
#include "installer/services/InstallerPlatform.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/ShowMessages.h"
#include "installer/services/StreamingControl.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "installer/services/SymbolTableParser.h"
#include "platform/Folders.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t k_pathSize = 1024;

CommChannelConnector s_connectCommChannel = ConnectLauncher;

void ShowStartUpFailure(const InstallerStatus& status)
{
    ShowMessage(status, k_startUpFailedTitle, "&OK", nullptr, 1);
}

// For the exits that a program starting the updater sees first: the reason also reaches standard
// error when the message log is a file. Without a log nothing is shown on screen: a hidden run has
// no window to show it in, and a second instance has brought the first one forward.
void ShowStartUpFailureOnStandardErrorToo(const InstallerStatus& status)
{
    const std::string& log = GetStartupOptions().errors;
    if (!log.empty())
        ShowStartUpFailure(status);
    if (log != "/dev/stderr")
    {
        std::fprintf(stderr, "%s %s\n", k_startUpFailedTitle, status.m_message.c_str());
        std::fflush(stderr);
    }
}

// Between the steps of start-up: a stop asked for ends it before the next step changes anything.
bool StopAsked()
{
    if (!IsStopRequested())
        return false;
    ShowStartUpFailure(InstallerStatus(k_severityCancelled, k_stoppedDuringStartUpText));
    return true;
}

// The localized form, once the localization is loaded.
void ShowLocalizedFailure(const std::vector<InstallerStatus>& messages)
{
    ShowMessages(messages, FormatLocalized("{UnableToStartUp}"), FormatLocalized("{OK}"), nullptr, 1);
}

// The table from the file an option names (externalFile), else from the archive.
InstallerStatus LoadTable(SymbolTable& table, const char* element, bool clear, KFileArchiveHandle archive,
                          const char* name, const std::string& externalFile, bool optional)
{
    SymbolTableParser parser(&table, element, clear);
    return !externalFile.empty() ? parser.LoadXMLFromFile(externalFile)
                                 : parser.LoadXMLFromArchive(archive, name, optional);
}

// The tables that only the archive provides: no option names a file to read instead.
const std::string k_noExternalFile;

// A page table or the generator: a warning is shown and start-up goes on, an error stops it.
bool CheckLaterStep(const InstallerStatus& status)
{
    if (status.m_severity < k_severityWarning)
        return true;
    ShowLocalizedFailure({status});
    return status.m_severity < k_severityError;
}

// The installer's own data streamed from beside it: the bootstrap folder holds its manifest.
InstallerStatus StartInstallerStreaming()
{
    char saved[k_pathSize] = {};
    const bool haveSaved = Velmoran::File::GetWorkingDirectory(saved, sizeof saved);
    Velmoran::File::SetWorkingDirectory(GetBootstrapFolder());
    InstallerStatus result;
    if (Velmoran::File::Exists("Installer.mfil") == 1 &&
        !InitializeStreaming("Installer.mfil", ToNativePath(GetBootstrapFolder())))
        result = InstallerStatus(k_severityError, k_streamingStartFailed);
    // No downloader is built yet to serve the manifest's data beside the streaming layer.
    if (haveSaved)
        Velmoran::File::SetWorkingDirectory(saved);
    return result;
}

// Why no internal archive was taken, told with fixed texts: the localization is not loaded yet.
// Only the last candidate that was there and refused is named.
struct ArchiveRefusal
{
    enum class Kind
    {
        None,       // no candidate file at all, or none holding the localization
        Damaged,    // a regular file that does not open as an archive
        NotAuthentic,
    };
    Kind kind = Kind::None;
    std::string path;
};

constexpr const char* k_downloadAgain = "Please try downloading it again.";

InstallerStatus DescribeRefusal(const ArchiveRefusal& refusal)
{
    const std::string shown = ToNativePath(refusal.path);
    switch (refusal.kind)
    {
    case ArchiveRefusal::Kind::Damaged:
        return InstallerStatus(k_severityError, FormatToString("The patch file \"%s\" is damaged. %s", shown.c_str(),
                                                               k_downloadAgain));
    case ArchiveRefusal::Kind::NotAuthentic:
        // The weaker check only softens what is said: nothing of the archive is used either way.
        return InstallerStatus(GetStartupOptions().weakSignatureCheck ? k_severityWarning : k_severityError,
                               FormatToString("The patch file \"%s\" is corrupt or not authentic. %s",
                                              shown.c_str(), k_downloadAgain));
    case ArchiveRefusal::Kind::None:
        break;
    }
    return InstallerStatus(k_severityError, "There is no patch file to apply.");
}

bool IsRegularFile(const std::string& path)
{
    struct stat info = {};
    return stat(ToNativePath(path).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The archive is authenticated before anything in it is looked at: its tables name what the run
// fetches and installs. False (the archive closed, the refusal noted) when it did not open or is
// not authentic.
bool OpenAuthentic(DRQArchive& archive, const std::string& path, uint32_t flags, bool throughUnit,
                   ArchiveRefusal& refusal)
{
    const InstallerStatus opened = throughUnit ? archive.OpenFromUnit(path.c_str(), 1000, flags)
                                               : archive.Open(path.c_str(), 1000, flags);
    if (!archive.IsOpen() || opened.m_severity > k_severityWarning)
    {
        archive.Close();
        if (IsRegularFile(path))
            refusal = {ArchiveRefusal::Kind::Damaged, path};
        return false;
    }
    uint32_t verdict = k_authenticationNotChecked;
    KFileAuthenticateArchiveEx(archive.GetHandle(), &verdict, nullptr, 0, nullptr, 0, k_patchArchiveSignatureName);
    if (verdict != k_authenticationPassed)
    {
        archive.Close();
        refusal = {ArchiveRefusal::Kind::NotAuthentic, path};
        return false;
    }
    return true;
}

// The first candidate that opens, is authentic and holds the localization among its installer
// folders.
ArchiveRefusal OpenInternalArchive(DRQArchive& archive, std::string& path, const InstallerTomeSymbolTable& bootstrap)
{
    ArchiveRefusal refusal;
    const std::vector<std::string>& patchList = GetStartupOptions().patchList;
    if (!patchList.empty())
    {
        path = bootstrap.Substitute("{BootstrapPath}") + patchList.front();
        OpenAuthentic(archive, path, 0, false, refusal);
        return refusal;
    }
    const char* const candidates[] = {"{BootstrapEXE}", "{Bundle}standalone.DRQ", "{BootstrapPath}orh-patch.DRQ",
                                      "{BootstrapPath}orh-final.DRQ"};
    bool first = true;
    for (const char* candidate : candidates)
    {
        const uint32_t flags = (first ? k_openLastHeader : 0u) | 0x1000u;
        first = false;
        const std::string expanded = bootstrap.Substitute(candidate);
        if (expanded.find('?') != std::string::npos)
            continue;
        path = expanded;
        if (!OpenAuthentic(archive, expanded, flags, true, refusal))
            continue;
        if (!FindInstallCDFile(archive.GetHandle(), "Localization.xml").empty())
            return refusal;
        archive.Close();
    }
    return refusal;
}

// A locale folder whose archive is missing is deleted (a non-destructive run only warns), so the
// game does not start with half its language.
void CheckExpansionLocales(InstallerStatus& result)
{
    const bool destructive = !GetStartupOptions().nonDestructive;
    for (const char* code : {"ruRU", "esMX"})
    {
        if (!IsExpansionLocaleCorrupted(GetBootstrapFolder(), code))
            continue;
        if (destructive)
        {
            const std::string folder = ToNativePath(std::string(GetBootstrapFolder()) + "Data\\" + code);
            Velmoran::File::RemoveDirectoryTree(folder.c_str());
        }
        result.Merge(InstallerStatus(k_severityWarning, FormatLocalized("{%sExpansionCorrupted}", code)));
        ShowMessage(result, "Expansion Data Corrupted", FormatLocalized("{OK}"), nullptr, 1);
    }
}

bool HasEnoughSpace()
{
    if (!InstallerProductData->HasSymbol("UIRequiredSpace"))
        return true;
    const std::string required = InstallerProductData->Substitute("{UIRequiredSpace}");
    const unsigned long long needed = std::strtoull(required.c_str(), nullptr, 0);
    const std::string folder = ToNativePath(GetTemporaryDataFolder());
    if (Velmoran::File::GetFreeSpace(folder.c_str()) > needed)
        return true;
    ShowLocalizedFailure({InstallerStatus(
        k_severityError, FormatLocalized("{DiskIsTooFullFor%s}", InstallerProductData->Substitute("{ProductName}").c_str()))});
    return false;
}


// The planner patches the game it found: root-location lines of its list name that game, so a
// destination elsewhere would split the patch over two folders.
bool TakeDestinationOption()
{
    const std::string& option = GetStartupOptions().destination;
    if (option.empty())
        return true;
    const std::string destination = AppendIfMissing(ToInternalPath(option), '\\');
    const std::string& found = GetDestination();
    if (found.empty() || strcasecmp(found.c_str(), destination.c_str()) == 0)
    {
        SetDestination(destination);
        return true;
    }
    ShowStartUpFailure(InstallerStatus(
        k_severityError, FormatToString("The destination \"%s\" is not the game folder \"%s\" that this patch updates.",
                                        ToNativePath(destination).c_str(), ToNativePath(found).c_str())));
    return false;
}

} // namespace

void SetStartupSymbols(const std::string& internalArchivePath)
{
    InstallerSymbols->SetPermanentSymbol("InternalArchive", internalArchivePath);
    if (InstallerProductData->HasSymbol("ProductLocaleCode"))
        InstallerSymbols->SetPermanentSymbol("ProductLocaleCode", InstallerProductData->Substitute("{ProductLocaleCode}"));
    if (InstallerProductData->HasSymbol("OriginalInstallPathRegistryKey"))
    {
        std::string original =
            GetRegistryPath(InstallerProductData->Substitute("{OriginalInstallPathRegistryKey}").c_str(), 4);
        FixupRegistryPath(original);
        if (!original.empty())
            InstallerSymbols->SetPermanentSymbol("OriginalInstallPath", original);
    }
    if (InstallerProductData->HasSymbol("AutostartInstall"))
        SetAutostartInstall(true);
}

bool RecoverInterruptedUpdateAtStartUp(const std::string& installFolder, RecoveryResult& result)
{
    result = RecoveryResult{};
    if (installFolder.empty())
        return true;
    result = RecoverInterruptedUpdate(installFolder);
    switch (result.kind)
    {
    case RecoveryResult::Nothing:
    case RecoveryResult::RolledBack:
        return true;
    case RecoveryResult::RolledForward:
        if (result.problems.empty())
            return true;
        result.problems.push_back(
            InstallerStatus(k_severityWarning, FormatLocalized("{FilesMayBeLeftBehind} (RecoverInterruptedUpdate)")));
        ShowMessages(result.problems, FormatLocalized("{InstallFailed}"), FormatLocalized("{OK}"), nullptr, 1);
        Updater::SetStartUpExitStatus(Updater::k_exitFailedAfterCommit);
        return false;
    case RecoveryResult::Refused:
    case RecoveryResult::Failed:
        break;
    }
    ShowStartUpFailure(result.problems.empty() ? InstallerStatus(k_severityError) : result.problems.front());
    for (size_t index = 1; index < result.problems.size(); ++index)
        ShowStartUpFailure(result.problems[index]);
    Updater::SetStartUpExitStatus(Updater::k_exitCouldNotStart);
    return false;
}

void EndAsFinishedUpdate(const RecoveryResult& result)
{
    const std::string text = FormatLocalized(result.postflightDone ? "{InstallSuccessful}"
                                                                   : "{InstallSuccessful} {FilesMayBeLeftBehind}");
    ShowMessage(InstallerStatus(k_severityMessage, text), FormatLocalized("{Installer}"), FormatLocalized("{OK}"),
                nullptr, 1);
    Updater::SetStartUpExitStatus(Updater::k_exitSucceeded);
}

void SetCommChannelConnector(CommChannelConnector connector)
{
    s_connectCommChannel = std::move(connector);
}

bool Initialize(int argc, const char* const* argv)
{
    RegisterOperationClasses();
    InstallOggUnpacking();
    InstallerEngine->SetUninstallFolderSource(GetUninstallFolder);
    InstallLog->SetEntryTitleBuilder(GetPatchLogTitle);

    char started[k_pathSize] = {};
    if (!Velmoran::File::GetWorkingDirectory(started, sizeof started))
        started[0] = '\0';

    InstallerStatus result;
    Velmoran::File::SetWorkingDirectory("/");
    KFileSetBasePath("/");
    InstallerSymbols->SetPermanentSymbol("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
    InstallerSymbols->SetPermanentSymbol("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");

    // An option the program does not know may be a misspelt one that changes what the run does
    // (--nondestructiv), so the run does not start.
    const OptionParseResult parsed = ParseCommandLineOptions(argc, argv, ToNativePath(started));
    const StartupOptions& given = GetStartupOptions();
    if (!parsed.ok)
    {
        ShowStartUpFailure(InstallerStatus(
            k_severityError, FormatToString("The option \"%s\" cannot be used: %s.", parsed.argument.c_str(),
                                            parsed.reason.c_str())));
        return false;
    }
    // A log that would append through a link or into another user's file is not written at all.
    if (!CheckMessageLogOption())
        return false;
    // The private folders of runs that were killed go before this run makes its own.
    Velmoran::Platform::RemoveAbandonedTemporaryFolders();

    char folder[k_pathSize] = {};
    if (Velmoran::File::GetApplicationFolder(folder, sizeof folder))
        SetInstallerFolder(folder);

    std::string executable = given.path;
    if (executable.empty())
    {
        char bundle[k_pathSize] = {};
        if (GetApplicationBundlePath(bundle, sizeof bundle))
            executable = bundle;
    }
    else if (Velmoran::File::Exists(executable.c_str()) == 0)
    {
        ShowStartUpFailure(
            InstallerStatus(k_severityError, FormatToString("The file \"%s\" does not exist.", executable.c_str())));
        return false;
    }
    SetBootstrapPaths(executable, GetFolderPart(executable.c_str()));

    result.Merge(StartInstallerStreaming());
    if (!InitializePrereadCache(65536, 134217728))
        result.Merge(InstallerStatus(k_severityError, "Unable to initialize read ahead caching. Please check your "
                                                      "Internet connection. If this problem persists, please contact "
                                                      "Velmoran Technical Support."));
    // Without the private temporary data folder the installer's data would be unpacked relative
    // to the working directory, "/".
    if (result.m_severity < k_severityError && GetTemporaryDataFolder().empty())
        result.Merge(InstallerStatus(k_severityError, "The updater's temporary data folder could not be created."));
    if (result.m_severity >= k_severityError)
    {
        ShowStartUpFailure(result);
        return false;
    }

    if (StopAsked())
        return false;
    if (given.hiddenProcessing)
    {
        if (!given.unreadableHiddenPort.empty())
        {
            ShowStartUpFailureOnStandardErrorToo(InstallerStatus(
                k_severityError, FormatToString("The option \"--hiddenPort=%s\" cannot be used: it is not a port number.",
                                                given.unreadableHiddenPort.c_str())));
            return false;
        }
        const uint16_t port = given.hiddenPort;
        if (!s_connectCommChannel || !s_connectCommChannel(port, given.toolsPatching))
        {
            InstallerPlaySound("Audio\\InstallFailed.wav", false);
            if (StopAsked())
                return false;
            ShowStartUpFailureOnStandardErrorToo(InstallerStatus(
                k_severityError,
                FormatToString("The launcher on port %u could not be reached or refused the connection.", port)));
            return false;
        }
    }
    if (StopAsked())
        return false;

    InstallerTomeSymbolTable bootstrap;
    bootstrap.SetSymbol("BootstrapEXE", std::string(GetBootstrapExecutable()) + "/Contents/MacOSClassic/InstallerLauncher");
    bootstrap.SetSymbol("Bundle", std::string(GetBootstrapExecutable()) + "/Contents/Resources/");
    bootstrap.SetSymbol("BootstrapPath", GetBootstrapFolder());

    DRQArchive archive;
    std::string archivePath;
    const ArchiveRefusal refusal = OpenInternalArchive(archive, archivePath, bootstrap);
    if (!archive.IsOpen())
    {
        ShowStartUpFailure(DescribeRefusal(refusal));
        return false;
    }
    const KFileArchiveHandle handle = archive.GetHandle();

    {
        SymbolTableParser defs(&*InstallerProductDefs, "product_defs", true);
        InstallerStatus loaded(k_severityError);
        if (Velmoran::IsStreamingInitialized())
            loaded = defs.LoadXMLFromFile(FormatToString("%sProductDefs.xml", GetBootstrapFolder()));
        if (loaded.m_severity >= k_severityWarning)
            defs.LoadXMLFromArchive(handle, "ProductDefs.xml", false);
    }

    const InstallerStatus localization = LoadTable(InstallerLocalization, "localization", true, handle,
                                                   "Localization.xml", given.externalLocalizationXml, false);
    if (localization.m_severity >= k_severityWarning)
    {
        ShowStartUpFailure(InstallerStatus(k_severityError, "The file \"Localization.xml\" could not be loaded."));
        if (localization.m_severity >= k_severityError)
            return false;
    }

    const InstallerStatus productData = LoadTable(InstallerProductData, "product_data", true, handle,
                                                  "ProductData.xml", given.externalProductDataXml, false);
    if (productData.m_severity >= k_severityWarning)
    {
        ShowLocalizedFailure(
            {InstallerStatus(k_severityMessage, FormatLocalized("{ErrorReading%s}", "ProductData.xml")), productData});
        if (productData.m_severity >= k_severityError)
            return false;
    }

    if (!HasEnoughSpace())
        return false;

    if (StopAsked())
        return false;
    if (InstallerCheckSingleInstance())
    {
        ShowStartUpFailureOnStandardErrorToo(InstallerStatus(
            k_severityError, FormatToString("Another copy of the %s updater is running already.",
                                            InstallerProductData->Substitute("{ProductName}").c_str())));
        return false;
    }
    if (StopAsked())
        return false;
    // Before anything reads the game: a run killed after its first move left a record.
    RecoveryResult recovery;
    if (!RecoverInterruptedUpdateAtStartUp(FindGameFolder(), recovery))
        return false;
    // A newer installer stored by an earlier run takes over at once; otherwise one is looked for
    // in the background while this one runs.
    if (LaunchReplacementInstaller())
        return false;
    StartReplacementInstallerLookup();

    if (StopAsked())
        return false;
    CheckExpansionLocales(result);
    SetStartupSymbols(archivePath);
    Conditions->SetSystemConditions();

    if (!CheckLaterStep(LoadTable(PageLocalization, "localization", true, handle, "PageLocalization.xml",
                                  k_noExternalFile, true)))
        return false;
    if (!CheckLaterStep(LoadTable(PageLocalization, "product_data", false, handle, "ProductData.xml",
                                  given.externalProductDataXml, false)))
        return false;
    const std::string localeCode = InstallerProductData->Substitute("{ProductLocaleCode}");
    if (!localeCode.empty())
        Conditions->Set(localeCode, true);
    if (!CheckLaterStep(
            LoadTable(PageVisuals, "metrics", true, handle, "PageVisuals.xml", k_noExternalFile, true)))
        return false;

    if (StopAsked())
        return false;
    const InstallerStatus generated = GeneratePatchFileList(handle);
    if (generated.m_severity >= k_severityError && recovery.kind == RecoveryResult::RolledForward &&
        IsGameAtTargetVersion())
    {
        EndAsFinishedUpdate(recovery);
        return false;
    }
    if (!CheckLaterStep(generated))
        return false;
    if (StopAsked())
        return false;
    return TakeDestinationOption();
}

bool Initialize()
{
    ProcessArgumentList arguments;
    GetProcessArguments(arguments);
    return Initialize(arguments.Count(), arguments.Arguments());
}
