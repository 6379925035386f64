#include "installer/app/InstallerInitialize.h"

#include "archive/KFile.h"
#include "core/File.h"
#include "core/MacServices.h"
#include "core/Path.h"
#include "core/PosixFileLayer.h"
#include "core/Event.h"
#include "core/Streaming.h"
#include "downloader/DownloaderApi.h"
#include "installer/app/HeadlessRun.h"
#include "installer/app/InstallerApplicationInternal.h"
#include "installer/app/InstallerReplacerInternal.h"
#include "installer/app/StopRequestInternal.h"
#include "installer/engine/Conditions.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/patcher/PatcherSpecific.h"
#include "installer/services/DRQArchive.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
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

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t k_pathSize = 1024;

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
    if (!status.IsShown())
        return true;
    // A stop ends the streamed reads that wait meanwhile, which fails the step: the stop is what
    // happened, not the read.
    if (status.IsError() && StopAsked())
        return false;
    ShowLocalizedFailure({status});
    return !status.IsError();
}

// The peer-to-peer download of the installer's own data, beside its streaming; started only when
// the install begins. Its resume data rides on the metainfo file.
void CreateInstallerDownloader()
{
    namespace D = Velmoran::Downloader;
    // Without the downloader the installer's data is streamed from the servers alone.
    if (D::DownloaderInit() == 0)
    {
        std::fprintf(stderr, "The peer-to-peer download could not start; the installer's data is streamed "
                             "alone.\n");
        return;
    }
    const std::string folder = ToNativePath(GetBootstrapFolder());
    D::DownloaderHandle* session = D::DownloaderCreateSession("Installer.tor", folder.c_str());
    if (session == nullptr)
        return;
    const int32_t on = 1;
    char carrier[k_pathSize] = {};
    Velmoran::File::JoinPath(carrier, sizeof carrier, folder.c_str(), "Installer.tor");
    // A session not run yet takes every option; one refused would run it in the wrong mode.
    if (D::DownloaderSetOption(session, D::k_optionStreamingMode, &on) == 0 ||
        D::DownloaderSetOption(session, D::k_optionResumeData, &on) == 0 ||
        D::DownloaderSetOption(session, D::k_optionMetaCarrier, carrier) == 0)
    {
        D::DownloaderDestroySession(session);
        std::fprintf(stderr, "The peer-to-peer download refused its settings; the installer's data is "
                             "streamed alone.\n");
        return;
    }
    Velmoran::Event::Create(GetDownloaderCompletionEvent());
    SetDownloaderSession(session);
}

// The installer's own data streamed from beside it: the bootstrap folder holds its manifest.
InstallerStatus StartInstallerStreaming()
{
    char saved[k_pathSize] = {};
    const bool haveSaved = Velmoran::File::GetWorkingDirectory(saved, sizeof saved);
    // The names below are relative to that folder: looked up from any other, they would miss the
    // installer's manifest, or find somebody else's.
    if (!Velmoran::File::SetWorkingDirectory(GetBootstrapFolder()))
        return InstallerStatus(k_severityError, FormatToString("Unable to enter the folder \"%s\" to start streaming.",
                                                               ToNativePath(GetBootstrapFolder()).c_str()));
    InstallerStatus result;
    if (Velmoran::File::Exists("Installer.mfil") == 1)
    {
        if (!InitializeStreaming("Installer.mfil", ToNativePath(GetBootstrapFolder())))
            result = InstallerStatus(k_severityError, k_streamingStartFailed);
        else if (Velmoran::File::Exists("Installer.tor") == 1)
            CreateInstallerDownloader();
    }
    if (haveSaved && !Velmoran::File::SetWorkingDirectory(saved))
        result.Merge(InstallerStatus(k_severityError, FormatToString("Unable to return to the folder \"%s\".",
                                                                     ToNativePath(saved).c_str())));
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
        return DamagedPatchArchiveResult(refusal.path);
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
    if (!archive.IsOpen() || opened.IsError())
    {
        (void)archive.Close(); // read only: closing it loses nothing
        if (IsRegularFile(path))
            refusal = {ArchiveRefusal::Kind::Damaged, path};
        return false;
    }
    uint32_t verdict = k_authenticationNotChecked;
    (void)KFileAuthenticateArchiveEx(archive.GetHandle(), &verdict, nullptr, 0, nullptr, 0, k_patchArchiveSignatureName);
    if (verdict != k_authenticationPassed)
    {
        (void)archive.Close(); // read only: closing it loses nothing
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
        const uint32_t flags = (first ? k_openLastHeader : 0u) | k_openExistingFile;
        first = false;
        const std::string expanded = bootstrap.Substitute(candidate);
        if (expanded.find('?') != std::string::npos)
            continue;
        path = expanded;
        if (!OpenAuthentic(archive, expanded, flags, true, refusal))
            continue;
        if (!FindInstallCDFile(archive.GetHandle(), "Localization.xml").empty())
            return refusal;
        (void)archive.Close(); // read only: closing it loses nothing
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
            (void)Velmoran::File::RemoveDirectoryTree(folder.c_str());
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

namespace
{

// The run that was killed past its commit point never wrote its entry in the player's log: the run
// that finishes its update writes one, saying so.
void WriteFinishedUpdateEntry(const std::string& log, const RecoveryResult& result)
{
    InstallLog->AddLine("Finishing an interrupted update.");
    // Killed after this write, the next start finds the entry by the mark as well.
    InstallLog->SetEntryMark(result.entryMark);
    for (const InstallerStatus& problem : result.problems)
        InstallLog->AddMessage(problem);
    InstallLog->AddLine(FormatLocalized(result.problems.empty() && result.postflightDone
                                            ? "{InstallSuccessful}"
                                            : "{InstallSuccessful} {FilesMayBeLeftBehind}"));
    char folder[1024];
    if (Velmoran::File::SplitPath(log.c_str(), folder, sizeof folder, nullptr, 0) &&
        !Velmoran::File::IsDirectory(folder))
        (void)Velmoran::File::CreateDirectory(folder, true);
    // The update stands whether or not its entry could be written.
    LogUnusedResult(InstallLog->Write(log));
    InstallLog->Clear();
}

} // namespace

bool RecoverInterruptedUpdateAtStartUp(const std::string& installFolder, RecoveryResult& result)
{
    result = RecoveryResult{};
    if (installFolder.empty())
        return true;
    // Two runs on one game would take each other's temporary names for leftovers; the other run
    // may be of another session or user, which the single-instance check of this one never sees.
    // The lock is held from here, before a record is undone or finished, to the end of the run.
    const std::string game = InstallRecord::RealFolderPath(installFolder);
    int error = 0;
    InstallRecord::GameLockHolder holder;
    const InstallRecord::GameLock lock =
        game.empty() ? InstallRecord::GameLock::Taken : InstallRecord::LockGame(game, error, holder);
    // A run that cannot create names in the game folder changes nothing there: what it tries to
    // change fails with its own text.
    if (lock != InstallRecord::GameLock::Taken && lock != InstallRecord::GameLock::NotWritable)
    {
        const std::string product = InstallerProductData->Substitute("{ProductName}");
        ShowStartUpFailureOnStandardErrorToo(InstallerStatus(
            k_severityError,
            lock == InstallRecord::GameLock::Busy
                ? FormatToString("Another copy of the %s updater is running already.", product.c_str())
            : lock == InstallRecord::GameLock::HeldByOther
                ? FormatToString("The lock on the game folder \"%s\" is held by process %d (%s) of user %s, so "
                                 "nothing was changed.",
                                 game.c_str(), static_cast<int>(holder.process), holder.name.c_str(),
                                 holder.user.c_str())
                : FormatToString("The game folder \"%s\" cannot be locked against another copy of the %s updater "
                                 "(%s), so nothing was changed.",
                                 game.c_str(), product.c_str(), std::strerror(error))));
        Updater::SetStartUpExitStatus(Updater::k_exitCouldNotStart);
        return false;
    }
    // The player's log is this run's to write too; a write of it that a run left half done is
    // finished or undone before anything reads it.
    const std::string log = InstallLog->GetPath();
    if (!log.empty())
        InstallLog->FinishInterruptedWrite(log);
    result = RecoverInterruptedUpdate(installFolder);
    // The interrupted run's entry may stand already: it was killed after writing it.
    if (result.kind == RecoveryResult::RolledForward && !log.empty() &&
        (result.entryMark.empty() || !InstallLog->HasEntryMarked(log, result.entryMark)))
        WriteFinishedUpdateEntry(log, result);
    switch (result.kind)
    {
    case RecoveryResult::Nothing:
    case RecoveryResult::RolledBack:
    case RecoveryResult::Spent:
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

InstallerStatus DamagedPatchArchiveResult(const std::string& path)
{
    return InstallerStatus(k_severityError, FormatToString("The patch file \"%s\" is damaged. %s",
                                                           ToNativePath(path).c_str(), k_downloadAgain));
}

void EndAsFinishedUpdate(const RecoveryResult& result)
{
    const std::string text = FormatLocalized(result.postflightDone ? "{InstallSuccessful}"
                                                                   : "{InstallSuccessful} {FilesMayBeLeftBehind}");
    ShowMessage(InstallerStatus(k_severityMessage, text), FormatLocalized("{Installer}"), FormatLocalized("{OK}"),
                nullptr, 1);
    Updater::SetStartUpExitStatus(Updater::k_exitSucceeded);
}

namespace
{

// What the steps of start-up hand on to the later ones.
struct StartUp
{
    int argc = 0;
    const char* const* argv = nullptr;
    // The folder the program was started in (native), "" when unknown.
    std::string startFolder;
    // The warnings met so far, shown with the expansion's locale check.
    InstallerStatus result;
    DRQArchive archive;
    std::string archivePath;
    RecoveryResult recovery;
};

// False ends start-up: the step has shown why.
struct StartUpStep
{
    const char* name;
    bool (*run)(StartUp& startUp);
    // A stop asked for before the step ends start-up there, before the step changes anything.
    bool stopFirst;
};

bool LeaveStartFolder(StartUp& startUp)
{
    char started[k_pathSize] = {};
    if (Velmoran::File::GetWorkingDirectory(started, sizeof started))
        startUp.startFolder = ToNativePath(started);
    // Relative names would otherwise be read from wherever the updater was started.
    if (!Velmoran::File::SetWorkingDirectory("/") || !KFileSetBasePath("/"))
    {
        ShowStartUpFailure(InstallerStatus(k_severityError, "Unable to enter the folder \"/\"."));
        return false;
    }
    InstallerSymbols->SetPermanentSymbol("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
    InstallerSymbols->SetPermanentSymbol("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");
    return true;
}

// An option the program does not know may be a misspelt one that changes what the run does
// (--nondestructiv), so the run does not start.
bool ReadCommandLine(StartUp& startUp)
{
    const OptionParseResult parsed = ParseCommandLineOptions(startUp.argc, startUp.argv, startUp.startFolder);
    if (parsed.ok)
        return true;
    ShowStartUpFailure(InstallerStatus(k_severityError, FormatToString("The option \"%s\" cannot be used: %s.",
                                                                       parsed.argument.c_str(),
                                                                       parsed.reason.c_str())));
    return false;
}

// A log that would append through a link or into another user's file is not written at all.
bool CheckMessageLog(StartUp&)
{
    return CheckMessageLogOption();
}

// The private folders of runs that were killed go before this run makes its own.
bool RemoveAbandonedFolders(StartUp&)
{
    Velmoran::Platform::RemoveAbandonedTemporaryFolders();
    return true;
}

// The game folder is the patch archive's. Its path goes into the file list the update runs from
// and leads every path below it through the file layer, which takes paths of at most
// k_posixPathLimit bytes: a folder that leaves no room below it for a name of the longest kind, or
// whose name the list cannot carry (a backslash reads as a separator there, a control character
// or bytes that are not UTF-8 break its lines), is refused before anything starts, for that reason.
constexpr size_t k_gameFolderPathLimit = Velmoran::File::k_posixPathLimit - NAME_MAX;

std::string GameFolderRefusal(const std::string& folder)
{
    if (folder.size() > k_gameFolderPathLimit)
        return FormatToString("The game folder's path is %zu bytes long; the updater works in a folder whose path "
                              "is at most %zu bytes long.",
                              folder.size(), k_gameFolderPathLimit);
    std::string shown;
    const char* reason = nullptr;
    for (size_t at = 0; at < folder.size();)
    {
        const unsigned char byte = static_cast<unsigned char>(folder[at]);
        if (reason && byte == '/')
            break;
        const size_t length = UTF8SequenceLength(folder, at);
        if (byte == '\\' && !reason)
            reason = "a backslash";
        if (length == 1 && (byte < 0x20 || byte == 0x7F))
            reason = reason ? reason : "a control character";
        else if (length == 0)
            reason = reason ? reason : "bytes that are not UTF-8";
        if (length == 1 && byte >= 0x20 && byte != 0x7F)
            shown += folder[at];
        else if (length > 1)
            shown.append(folder, at, length);
        else
            shown += FormatToString("\\x%02X", unsigned(byte));
        at += length == 0 ? 1 : length;
    }
    if (!reason)
        return "";
    return FormatToString("The folder \"%s\" cannot be updated: its name holds %s, which the update's file list "
                          "cannot carry.",
                          shown.c_str(), reason);
}

bool FindBootstrap(StartUp&)
{
    char folder[k_pathSize] = {};
    if (Velmoran::File::GetApplicationFolder(folder, sizeof folder))
        SetInstallerFolder(folder);

    std::string executable = GetStartupOptions().path;
    if (executable.empty())
    {
        char bundle[k_pathSize] = {};
        if (GetApplicationBundlePath(bundle, sizeof bundle))
            executable = bundle;
    }
    // The path as given, native: a backslash in it is part of a name.
    if (const std::string refusal = GameFolderRefusal(executable.substr(0, executable.find_last_of('/')));
        !refusal.empty())
    {
        ShowStartUpFailure(InstallerStatus(k_severityError, refusal));
        return false;
    }
    if (!GetStartupOptions().path.empty() && Velmoran::File::Exists(executable.c_str()) == 0)
    {
        ShowStartUpFailure(
            InstallerStatus(k_severityError, FormatToString("The file \"%s\" does not exist.", executable.c_str())));
        return false;
    }
    SetBootstrapPaths(executable, GetFolderPart(executable.c_str()));
    return true;
}

bool StartCaches(StartUp& startUp)
{
    InstallerStatus& result = startUp.result;
    result.Merge(StartInstallerStreaming());
    if (!InitializePrereadCache(65536, 134217728))
        // Its area is reserved address space and a thread, nothing from the network.
        result.Merge(InstallerStatus(k_severityError, "Unable to initialize read ahead caching: the memory the updater "
                                                      "may use ran out. If this problem persists, please contact "
                                                      "Velmoran Technical Support."));
    // Without the private temporary data folder the installer's data would be unpacked relative
    // to the working directory, "/".
    if (!result.IsError() && GetTemporaryDataFolder().empty())
        result.Merge(InstallerStatus(k_severityError, "The updater's temporary data folder could not be created" +
                                                          TemporaryDataFolderCause() + "."));
    if (!result.IsError())
        return true;
    ShowStartUpFailure(result);
    return false;
}

bool ConnectToLauncher(StartUp&)
{
    const StartupOptions& given = GetStartupOptions();
    if (!given.hiddenProcessing)
        return true;
    if (!given.unreadableHiddenPort.empty())
    {
        ShowStartUpFailureOnStandardErrorToo(InstallerStatus(
            k_severityError, FormatToString("The option \"--hiddenPort=%s\" cannot be used: it is not a port number.",
                                            given.unreadableHiddenPort.c_str())));
        return false;
    }
    const uint16_t port = given.hiddenPort;
    const auto connect = GetStartUpHooks().Get(&StartUpHooks::connectLauncher);
    if (connect && connect(port, given.toolsPatching))
        return true;
    (void)InstallerPlaySound("Audio\\InstallFailed.wav", false); // a sound that cannot play changes nothing
    if (StopAsked())
        return false;
    ShowStartUpFailureOnStandardErrorToo(InstallerStatus(
        k_severityError, FormatToString("The launcher on port %u could not be reached or refused the connection.", port)));
    return false;
}

bool OpenInstallerArchive(StartUp& startUp)
{
    InstallerTomeSymbolTable bootstrap;
    bootstrap.SetSymbol("BootstrapEXE", std::string(GetBootstrapExecutable()) + "/Contents/MacOSClassic/InstallerLauncher");
    bootstrap.SetSymbol("Bundle", std::string(GetBootstrapExecutable()) + "/Contents/Resources/");
    bootstrap.SetSymbol("BootstrapPath", GetBootstrapFolder());

    const ArchiveRefusal refusal = OpenInternalArchive(startUp.archive, startUp.archivePath, bootstrap);
    if (startUp.archive.IsOpen())
        return true;
    ShowStartUpFailure(DescribeRefusal(refusal));
    return false;
}

bool LoadProductDefinitions(StartUp& startUp)
{
    SymbolTableParser defs(&*InstallerProductDefs, "product_defs", true);
    InstallerStatus loaded(k_severityError);
    if (Velmoran::IsStreamingInitialized())
        loaded = defs.LoadXMLFromFile(FormatToString("%sProductDefs.xml", GetBootstrapFolder()));
    if (loaded.IsShown())
        loaded = defs.LoadXMLFromArchive(startUp.archive.GetHandle(), "ProductDefs.xml", false);
    // Start-up goes on without them: the unpacked paths then take their form without product
    // and language folders. The localization is not loaded yet, so the text is fixed.
    if (loaded.IsShown())
        LogUnusedResult(InstallerStatus(loaded.m_severity, "The file \"ProductDefs.xml\" could not be loaded."));
    return true;
}

bool LoadLocalization(StartUp& startUp)
{
    const InstallerStatus localization =
        LoadTable(InstallerLocalization, "localization", true, startUp.archive.GetHandle(), "Localization.xml",
                  GetStartupOptions().externalLocalizationXml, false);
    if (!localization.IsShown())
        return true;
    ShowStartUpFailure(InstallerStatus(k_severityError, "The file \"Localization.xml\" could not be loaded."));
    return !localization.IsError();
}

bool LoadProductData(StartUp& startUp)
{
    const InstallerStatus productData =
        LoadTable(InstallerProductData, "product_data", true, startUp.archive.GetHandle(), "ProductData.xml",
                  GetStartupOptions().externalProductDataXml, false);
    if (!productData.IsShown())
        return true;
    ShowLocalizedFailure(
        {InstallerStatus(k_severityMessage, FormatLocalized("{ErrorReading%s}", "ProductData.xml")), productData});
    return !productData.IsError();
}

bool CheckDiskSpace(StartUp&)
{
    return HasEnoughSpace();
}

bool CheckSingleInstance(StartUp&)
{
    if (!InstallerCheckSingleInstance())
        return true;
    ShowStartUpFailureOnStandardErrorToo(
        InstallerStatus(k_severityError, FormatToString("Another copy of the %s updater is running already.",
                                                        InstallerProductData->Substitute("{ProductName}").c_str())));
    return false;
}

// Before anything reads the game: a run killed after its first move left a record.
bool RecoverInterruptedUpdate(StartUp& startUp)
{
    return RecoverInterruptedUpdateAtStartUp(FindGameFolder(), startUp.recovery);
}

// A newer installer stored by an earlier run takes over at once; otherwise one is looked for in
// the background while this one runs.
bool HandOverToReplacement(StartUp&)
{
    // A run that hands over ends before any install of its own is done, so it never reaches the
    // clean-up at an install's end: the leftovers of an earlier run that was killed go first, or
    // they would stay for as long as a replacement is started. That is a start that hands over to
    // a stored replacement, and one whose lookup may store one while it runs (the install under
    // way then stops). The game is this run's (the recovery locked it), and none of its own
    // temporary names exists yet.
    if (HasNewerLocalReplacement() || HasReplacementLookup())
    {
        const std::string game = FindGameFolder();
        if (!game.empty())
            InstallerEngine::RemoveLeftovers(ToInternalPath(game));
    }
    if (LaunchReplacementInstaller())
        return false;
    StartReplacementInstallerLookup();
    return true;
}

bool SetSystemSymbols(StartUp& startUp)
{
    CheckExpansionLocales(startUp.result);
    SetStartupSymbols(startUp.archivePath);
    Conditions->SetSystemConditions();
    return true;
}

bool LoadPageTables(StartUp& startUp)
{
    const KFileArchiveHandle handle = startUp.archive.GetHandle();
    if (!CheckLaterStep(LoadTable(PageLocalization, "localization", true, handle, "PageLocalization.xml",
                                  k_noExternalFile, true)))
        return false;
    if (!CheckLaterStep(LoadTable(PageLocalization, "product_data", false, handle, "ProductData.xml",
                                  GetStartupOptions().externalProductDataXml, false)))
        return false;
    const std::string localeCode = InstallerProductData->Substitute("{ProductLocaleCode}");
    if (!localeCode.empty())
        Conditions->Set(localeCode, true);
    return CheckLaterStep(LoadTable(PageVisuals, "metrics", true, handle, "PageVisuals.xml", k_noExternalFile, true));
}

bool PlanPatch(StartUp& startUp)
{
    const InstallerStatus generated = GeneratePatchFileList(startUp.archive.GetHandle());
    if (generated.IsError() && startUp.recovery.kind == RecoveryResult::RolledForward && IsGameAtTargetVersion())
    {
        EndAsFinishedUpdate(startUp.recovery);
        return false;
    }
    return CheckLaterStep(generated);
}

bool TakeDestination(StartUp&)
{
    return TakeDestinationOption();
}

const StartUpStep k_startUpSteps[] = {
    {"leave the start folder", LeaveStartFolder, false},
    {"read the command line", ReadCommandLine, false},
    {"check the message log", CheckMessageLog, false},
    {"remove abandoned folders", RemoveAbandonedFolders, false},
    {"find the bootstrap", FindBootstrap, false},
    {"start streaming and caches", StartCaches, false},
    {"connect to the launcher", ConnectToLauncher, true},
    {"open the internal archive", OpenInstallerArchive, true},
    {"load the product definitions", LoadProductDefinitions, false},
    {"load the localization", LoadLocalization, false},
    {"load the product data", LoadProductData, false},
    {"check the disk space", CheckDiskSpace, false},
    {"check for another instance", CheckSingleInstance, true},
    {"recover an interrupted update", RecoverInterruptedUpdate, true},
    {"hand over to a replacement", HandOverToReplacement, false},
    {"set the system symbols", SetSystemSymbols, true},
    {"load the page tables", LoadPageTables, false},
    {"plan the patch", PlanPatch, true},
    {"take the destination", TakeDestination, true},
};

} // namespace

bool Initialize(int argc, const char* const* argv)
{
    StartUp startUp;
    startUp.argc = argc;
    startUp.argv = argv;
    for (const StartUpStep& step : k_startUpSteps)
    {
        if (step.stopFirst && StopAsked())
            return false;
        if (!step.run(startUp))
            return false;
    }
    return true;
}

bool Initialize()
{
    ProcessArgumentList arguments;
    GetProcessArguments(arguments);
    return Initialize(arguments.Count(), arguments.Arguments());
}
