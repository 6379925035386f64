#include "installer/engine/InstallerEngine.h"

#include "core/ByteBuffer.h"
#include "core/ContainedPath.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/MacServices.h"
#include "core/Memory.h"
#include "core/Path.h"
#include "core/Streaming.h"
#include "core/String.h"
#include "core/URL.h"
#include "installer/engine/Conditions.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/EngineHooks.h"
#include "installer/engine/FileListParser.h"
#include "installer/engine/FolderChecksInternal.h"
#include "installer/engine/InstallerProgressBar.h"
#include "installer/engine/InstallerQuit.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/DRQArchive.h"
#include "installer/services/DRQFile.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FolderPermissions.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallLog.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/InstallerPlatform.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/InstallerSheets.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/InstallerUnpack.h"
#include "installer/services/MainThreadBridge.h"
#include "installer/services/ProgressBridge.h"
#include "installer/services/ShowMessages.h"
#include "installer/services/StreamingControl.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "installer/services/Version.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <malloc.h>
#include <new>
#include <vector>

Velmoran::Bound<class InstallerEngine> InstallerEngine;

namespace
{

constexpr const char* k_failureSound = "Audio\\InstallFailed.wav";
constexpr int32_t k_leftoverDepth = 6;

// Hands the whole free pages inside the heap back to the system. A phase that frees most of what
// it made (the plan, a parse) leaves its pages resident, scattered between live blocks, where
// the next phase reuses only what its own blocks fit: given back, they no longer count in the
// run's peak. A walk of the free lists: for the end of a phase, not a loop.
void ReturnFreePages()
{
    (void)malloc_trim(0); // whether anything was returned changes nothing for the run
}

bool HasError(const ResultList& results)
{
    return std::any_of(results.begin(), results.end(), std::mem_fn(&InstallerStatus::IsError));
}

int32_t Show(const ResultList& results, const char* title, const char* button2 = nullptr)
{
    const std::string second = button2 != nullptr ? FormatLocalized(button2) : std::string();
    return ShowMessages(results, FormatLocalized(title), FormatLocalized("{OK}"),
                        button2 != nullptr ? second.c_str() : nullptr, 1);
}

InstallerStatus CancelResult(const char* text)
{
    return InstallerStatus(k_severityCancelled, text);
}

// Sounds accompany what the run shows; one that cannot play changes nothing.
void PlayFailureSound()
{
    (void)InstallerPlaySound(k_failureSound, false);
}

int32_t PlaySoundAndWait(void* sound)
{
    (void)InstallerPlaySound(static_cast<const char*>(sound), true); // as PlayFailureSound
    return 0;
}

// The names the statistics reports of this run carry, then the report that the install began.
void ReportInstallBegins()
{
    const auto prepare = GetEngineHooks().Get(&EngineHooks::prepareStatistics);
    const auto report = GetEngineHooks().Get(&EngineHooks::reportStatus);
    if (!prepare || !report)
        return;
    VersionNumber version(0, 0, 0, 0);
    char bundle[1024] = {};
    if (GetApplicationBundlePath(bundle, sizeof bundle))
        VersionNumber::FromBundle(bundle, &version);
    prepare("SINS", FormatToString("%d", version[3]).c_str(), InstallerProductDefs->Substitute("{LocCode}").c_str());
    report(0, 0, 0);
}

int32_t FinishStep(void*)
{
    InstallerEngine->Finish();
    return 0;
}

void AgreementAnsweredStep(int32_t answer)
{
    InstallerEngine->AgreementAnswered(answer);
}

void PathChosenStep(const char* path, const char* folder)
{
    InstallerEngine->PathChosen(path, folder);
}

bool IsFlagSet(const char* symbol)
{
    return std::atoi(InstallerProductData->Substitute(symbol).c_str()) != 0;
}

// The folders whose leftover names the end of a run removes.
std::vector<std::string> LeftoverFolders()
{
    std::vector<std::string> folders;
    const bool hasOriginal = InstallerSymbols->HasSymbol("OriginalInstallPath");
    const std::string original = InstallerSymbols->Substitute("{OriginalInstallPath}");
    if (hasOriginal)
        folders.push_back(original);
    if (!hasOriginal || !Velmoran::String::EqualNoCase(original.c_str(), InstallerState->m_installPath.c_str()))
        folders.push_back(InstallerState->m_installPath);
    return folders;
}

} // namespace

void InstallerEngine::RemoveLeftovers(const std::string& folder)
{
    // Never fails: what cannot be deleted stays for the next run's clean-up.
    (void)DeleteFilesWithExtensions(folder, {"temp", "Temporary", "Trash"}, k_leftoverDepth);
}

void InstallerEngine::Cancel()
{
    // The Stop button exists only while the install thread shows the progress sheet.
    if (m_installThreadBusy)
        ProgressSheetDisableStop();
    m_cancelled = true;
    // A read that waits for streamed bytes would hold the install thread past the stop.
    if (Velmoran::IsStreamingInitialized())
        Velmoran::CancelStreamingRequests();
}

void InstallerEngine::Reset()
{
    m_operationList.DeleteAll();
    InstallerState->Reset();
}

void InstallerEngine::EndCancelled()
{
    m_outcome = InstallOutcome::Cancelled;
    Finish();
}

void InstallerEngine::Fail(const ResultList& results, const std::string& title)
{
    PlayFailureSound();
    ShowMessages(results, FormatLocalized(title.c_str()), FormatLocalized("{OK}"), nullptr, 1);
    Finish();
}

void InstallerEngine::Start(const char* conditions)
{
    if (m_installThreadBusy)
    {
        const std::string detail = FormatToString("m_installThreadBusy = %d", int(m_installThreadBusy));
        VELMORAN_ASSERT_MSG(!m_installThreadBusy, detail.c_str());
        return;
    }
    Conditions->ClearRunConditions();
    InstallerProgressBar->Reset();
    ConflictManager->Reset();
    InstallerState->Reset();
    InstallLog->Clear();
    m_operationList.DeleteAll();
    m_installSucceeded = false;
    m_cancelled = false;
    // The last run's stop held for its streamed reads; this run's may wait again.
    if (Velmoran::IsStreamingInitialized())
        Velmoran::ResumeStreamingRequests();
    m_committed = false;
    m_outcome = InstallOutcome::None;
    m_releaseNotesPath.clear();

    for (uint32_t index = 0;; ++index)
    {
        const std::string field = GetDelimitedField(conditions, ',', index);
        if (field.empty())
            break;
        Conditions->SetRunCondition(field, 1);
    }
    ShowAgreement();
}

void InstallerEngine::ShowAgreement()
{
    const InstallerStatus eula = UnpackInstallCDFolder("EULA", k_archiveMainUIData, 0);
    if (eula.IsError())
    {
        Fail({eula}, "{InstallFailed}");
        return;
    }
    // Does not stop the start: what it could not unpack is unpacked again when it is asked for.
    LogUnusedResult(UnpackInstallCDFolder("Unpack", k_archivePreloadUIData, 0));
    // Decided here rather than on the thread: with one archive for both there is nothing to
    // preload and no thread reads the tables beside the main thread.
    const std::string preload = InstallerProductData->Substitute("{MacOS_PreloadUIData}");
    const std::string main = InstallerProductData->Substitute("{MacOS_MainUIData}");
    if (!Velmoran::String::EqualNoCase(preload.c_str(), main.c_str()) && m_preloadState != k_preloadFinished)
        RunInThread(PreloadThread, nullptr);

    InstallerStatus resolved;
    const std::string page = ResolveResource("EULA.html", resolved);
    if (GetDestination().empty() && Velmoran::File::IsFile(page.c_str()))
    {
        InstallerShowRtfSheet(page, FormatLocalized("{EndUserLicenseAgreement}"), FormatLocalized("{Agree}"),
                              FormatLocalized("{Disagree}"), AgreementAnsweredStep, true);
        return;
    }
    AgreementAnswered(1);
}

void InstallerEngine::AgreementAnswered(int32_t answer)
{
    if (answer == 1)
        (void)LoadFileList(); // has shown whatever it found
    else
        EndCancelled();
}

const std::string& InstallerEngine::GetInstallerFileListPath()
{
    static const std::string s_path =
        InstallerSymbols->HasSymbol("InstallerFileListPath")
            ? InstallerSymbols->Substitute("{InstallerFileListPath}")
            : std::string("InstallCD\\InstallerFileList\\InstallerFileList.xml");
    return s_path;
}

InstallerStatus InstallerEngine::LoadFileList()
{
    InstallerStatus parsed;
    const std::string onDisk = ResolveResource("InstallerFileList.xml", parsed);
    if (parsed.m_severity != k_severityCancelled)
    {
        if (Velmoran::File::IsFile(onDisk.c_str()))
        {
            parsed = ParseFileListFromFile(onDisk, m_operationList);
        }
        else
        {
            DRQArchive archive;
            const InstallerStatus opened = OpenInternalArchive(archive, k_archiveMainUIData, 0);
            if (opened.IsError())
            {
                Fail({opened}, "{InstallerCouldntInitialize}");
                return opened;
            }
            parsed = ParseFileListFromArchive(archive.GetHandle(), GetInstallerFileListPath(), m_operationList);
        }
    }
    if (parsed.IsError())
    {
        Fail({parsed}, "{InstallerCouldntInitialize}");
        return parsed;
    }

    ResultList results;
    if (!m_operationList.Validate(results) || !m_operationList.CalculateDiskSpaceAndInstallDuration(results))
    {
        VELMORAN_ASSERT(!results.empty());
        Fail(results, "{InstallerCouldntInitialize}");
        return results.back();
    }
    if (parsed.m_severity == k_severityWarning)
        results.push_back(parsed);
    // The plan that made the list and the parse's own texts are gone; their pages would otherwise
    // stay resident under the operations for the whole run.
    ReturnFreePages();
    if (!results.empty() && !AskToGoOn(results))
    {
        PlayFailureSound();
        EndCancelled();
        return parsed;
    }
    ChooseDestination();
    return parsed;
}

int32_t InstallerEngine::FolderRequirement()
{
    const bool notUnderGame = IsFlagSet("{CantInstallUnderOrhFolder}");
    const bool mustExist = IsFlagSet("{MustInstallInExistingFolder}");
    const bool mustBeNew = IsFlagSet("{MustInstallInNewFolder}");
    if (notUnderGame)
        return mustBeNew ? 4 : 3;
    if (mustExist && mustBeNew)
        return -1;
    if (mustExist)
        return 1;
    return mustBeNew ? 2 : 0;
}

void InstallerEngine::ChooseDestination()
{
    if (!GetDestination().empty())
    {
        PathChosen(GetDestination().c_str(), nullptr);
        return;
    }
    if (InstallerSymbols->HasSymbol("ForceInstallPath"))
    {
        PathChosen(InstallerSymbols->Substitute("{ForceInstallPath}").c_str(), nullptr);
        return;
    }
    if (InstallerProductData->HasSymbol("BaseInstallRegistryKey"))
    {
        std::string folder =
            GetRegistryPath(InstallerProductData->Substitute("{BaseInstallRegistryKey}").c_str(), 4);
        FixupRegistryPath(folder);
        if (!folder.empty())
        {
            PathChosen(AppendIfMissing(folder, '\\').c_str(), nullptr);
            return;
        }
    }
    const int32_t requirement = FolderRequirement();
    if (requirement < 0)
    {
        // Product data that no folder can satisfy is refused before anything is offered.
        Fail({InstallerStatus(k_severityError,
                              "MustInstallInExistingFolder and MustInstallInNewFolder cannot both be set.")},
             "{InstallerCouldntInitialize}");
        return;
    }
    InstallerShowPathSheet(InstallerGetBaseInstallLocation(), InstallerProductData->Substitute("{DisplayProductName}"),
                           InstallerProductData->Substitute("{AppendToInstallLocation}"),
                           m_operationList.GetTotalInstallSize(), IsFlagSet("{CanCreateDesktopShortcut}"),
                           requirement, PathChosenStep);
}

void InstallerEngine::PathChosen(const char* path, const char* folder)
{
    if (path == nullptr)
    {
        EndCancelled();
        return;
    }
    InstallerState->m_installPath = path;
    const auto uninstallFolder = GetEngineHooks().Get(&EngineHooks::uninstallFolder);
    InstallerState->m_uninstallPath = uninstallFolder != nullptr ? uninstallFolder() : std::string();

    ResultList results;
    const InstallerStatus space = CheckDiskSpace(path, InstallerProductData->Substitute("{DisplayProductName}"),
                                                 "{CertainDiskHas%sButNeeds%sToInstall%s}",
                                                 m_operationList.GetTotalInstallSize());
    if (space.IsShown())
        results.push_back(space);
    if (folder != nullptr)
    {
        std::string appended = folder;
        std::replace(appended.begin(), appended.end(), '/', '\\');
        InstallerState->m_installPath = AppendIfMissing(std::string(path) + appended, '\\');
    }
    Velmoran::File::GuardFolder(InstallerState->m_installPath.c_str());
    const InstallerStatus usable = InstallerCanInstallToPath(InstallerState->m_installPath);
    if (usable.IsShown())
        results.push_back(usable);
    if (!HasError(results))
        m_operationList.ConflictCheck(results);
    if (!HasError(results))
        ConflictManager->CreateObjects(results);
    // The registrations' walks and probes are done: what they freed and the install thread does not
    // take again goes back to the system.
    ReturnFreePages();
    if (HasError(results))
    {
        ResultList errors;
        std::copy_if(results.begin(), results.end(), std::back_inserter(errors),
                     std::mem_fn(&InstallerStatus::IsError));
        Fail(errors, "{InstallFailed}");
        return;
    }
    if (!results.empty() && !AskToGoOn(results))
    {
        EndCancelled();
        return;
    }

    if (!GetStartupOptions().noPatchNotes)
    {
        const InstallerStatus notes = UnpackResource("InstallCD\\Notes\\", true, k_archiveInstallerData, 0);
        if (notes.m_severity == k_severityCancelled)
        {
            EndCancelled();
            return;
        }
        if (!notes.IsError())
        {
            InstallerStatus resolved;
            m_releaseNotesPath = ResolveResource("Notes.html", resolved);
            if (!Velmoran::File::IsFile(m_releaseNotesPath.c_str()))
                m_releaseNotesPath.clear();
        }
        if (m_releaseNotesPath.empty())
        {
            DRQArchive archive;
            InstallerStatus step = OpenInternalArchive(archive, k_archiveInstallerData, 0);
            Velmoran::ByteBuffer page;
            if (!step.IsError())
                step = ReadWholeFile("patch.html", archive.GetHandle(), page);
            if (step.m_severity == k_severityCancelled)
            {
                EndCancelled();
                return;
            }
            if (!step.IsError() && !GetTemporaryDataFolder().empty())
            {
                const std::string written = GetTemporaryDataFolder() + "patch.html";
                InstallerFile file;
                InstallerStatus status = file.Create(written);
                if (!status.IsError())
                    status.Merge(file.Overwrite(0, page.Size(), page.Data()));
                status.Merge(file.Close());
                if (!status.IsError())
                    m_releaseNotesPath = ToNativePath(written);
            }
        }
    }

    const std::string logPath = InstallLog->GetPath();
    if (!logPath.empty())
        (void)InstallLog->Open(logPath); // always succeeds: an unusable log is replaced when written

    // Busy before the thread exists: a quit accepted between here and the thread's first step
    // would leave the new objects' temporaries behind.
    m_installThreadBusy = true;
    if (!RunInThread(InstallThread, nullptr))
    {
        m_installThreadBusy = false;
        // A thread's stack is address space: what a capped run lacks here is memory.
        Fail({InstallerStatus(k_severityError,
                              FormatLocalized("{InstallFailed} The update's thread could not be started: the memory "
                                              "or the threads the updater may use ran out. "
                                              "(InstallerEngine::PathChosen)"))},
             "{InstallFailed}");
    }
}

bool InstallerEngine::Install(ResultList& results)
{
    bool afterCommitFailed = false;
    {
        ProgressDivision division;
        division.Divide(0.0, 0.01);
        if (!m_operationList.Preflight(results))
            return false;
    }
    {
        // The preloading phase has work only for a streamed install.
        ProgressDivision division;
        division.Divide(0.01, 0.01);
        if (Velmoran::IsStreamingInitialized())
        {
            StartStreamingDownloader();
            Velmoran::SetBackgroundDownloadThrottle(5000, 1000);
        }
        if (Velmoran::IsStreamingInitialized())
        {
            if (!m_operationList.Preload(results))
                return false;
            InstallSharedURLCache();
            Velmoran::SetBackgroundDownload(true, true);
        }
    }
    {
        ProgressDivision division;
        division.Divide(0.02, 0.96);
        InstallerProgressBar->StartTimer();
        // The writers reopen the new files folder after folder: each folder is walked once.
        Velmoran::File::KeptWalks keptWalks;
        if (!m_operationList.Execute(results))
            return false;
    }
    if (GetStartupOptions().nonDestructive)
    {
        m_cancelled = true;
        results.push_back(CancelResult("Installation completed successfully in non-destructive mode. All changes "
                                       "have been undone."));
        return false;
    }
    {
        ProgressDivision division;
        division.Divide(0.98, 0.01);
        // The commit point: a stop pressed until now still undoes the run, one pressed from now on
        // changes nothing.
        ProgressSheetDisableStop();
        if (IsCancelled())
        {
            results.push_back(InstallerStatus(k_severityCancelled, FormatLocalized("{InstallCanceled}")));
            return false;
        }
        std::vector<std::string> leftovers;
        for (const std::string& folder : LeftoverFolders())
            leftovers.push_back(StripTrailingSeparators(ToNativePath(folder)));
        ConflictManager->SetRecordContext(InstallerState->m_installPath, std::move(leftovers),
                                         StripTrailingSeparators(ToNativePath(InstallerState->m_installPath)));
        const size_t before = results.size();
        // The writers' buffers are freed, and so are the operations with nothing left for
        // Postflight; the resolution's plan and record, the run's peak, come next.
        m_operationList.DropOperationsWithoutPostflight();
        ReturnFreePages();
        ConflictManager->SetStopAsked(&m_cancelled);
        if (!ConflictManager->ResolveConflicts(results))
            return false;
        m_committed = true;
        // What the resolution could not delete stays; the run goes on and ends as failed after the
        // commit point, and the record, kept, has the next start try again.
        afterCommitFailed = std::any_of(results.begin() + static_cast<std::ptrdiff_t>(before), results.end(),
                                        std::mem_fn(&InstallerStatus::IsError));
        InstallerProgressBar->SetProgress(0.5);
        ConflictManager->LogChanges();
        InstallerProgressBar->SetProgress(1.0);
    }
    {
        ProgressDivision division;
        division.Divide(0.99, 0.01);
        if (!m_operationList.Postflight(results))
        {
            const InstallerStatus left(k_severityWarning,
                                       FormatLocalized("{FilesMayBeLeftBehind} (InstallerEngine::Install)"));
            InstallLog->AddMessage(left);
            results.push_back(left);
            return false;
        }
        ConflictManager->NotePostflightDone();
        // Leftovers of earlier runs that were killed: temporary names, and trash whose original is
        // back in place.
        const bool hasOriginal = InstallerSymbols->HasSymbol("OriginalInstallPath");
        const std::string original = InstallerSymbols->Substitute("{OriginalInstallPath}");
        if (hasOriginal)
        {
            RemoveLeftovers(original);
            if (Conditions->IsSet("VistaFolderMove") &&
                !Velmoran::File::IsDirectoryEmpty(ToNativePath(original).c_str()))
            {
                // Files that stay behind are missing from the install: the run has failed after the
                // commit point when the tree could not be moved at all, and goes on with a warning for
                // single files.
                const InstallerStatus moved = MoveFolderTree(original, InstallerState->m_installPath, true);
                if (moved.IsShown())
                {
                    InstallLog->AddMessage(moved);
                    results.push_back(moved);
                }
                afterCommitFailed = afterCommitFailed || moved.IsError();
                (void)Velmoran::File::RemoveDirectory(ToNativePath(original).c_str());
            }
        }
        if (!hasOriginal || !Velmoran::String::EqualNoCase(original.c_str(), InstallerState->m_installPath.c_str()))
            RemoveLeftovers(InstallerState->m_installPath);
        InstallerProgressBar->SetProgress(1.0);
    }
    if (afterCommitFailed)
    {
        const InstallerStatus left(k_severityWarning,
                                   FormatLocalized("{FilesMayBeLeftBehind} (InstallerEngine::Install)"));
        InstallLog->AddMessage(left);
        results.push_back(left);
        return false;
    }
    return true;
}

int32_t InstallThread(void*)
{
    try
    {
        InstallerEngine->RunInstallThread();
    }
    catch (...)
    {
        InstallerEngine->EndInstallThreadAfterException(InstallerEngine::DescribeCurrentException());
    }
    return 0;
}

std::string InstallerEngine::DescribeCurrentException()
{
    try
    {
        throw;
    }
    catch (const std::bad_alloc&)
    {
        (void)Velmoran::Memory::ReleaseReserve(); // once per run is enough
        return k_outOfMemory;
    }
    catch (const std::exception& exception)
    {
        return exception.what();
    }
    catch (...)
    {
        return "unknown exception";
    }
}

InstallerStatus InstallerEngine::ExceptionStatus(const std::string& what)
{
    if (what == k_outOfMemory)
        return InstallerStatus(k_severityError, "The update stopped: the memory it may use ran out (std::bad_alloc).");
    return InstallerStatus(k_severityError,
                           FormatToString("The update stopped on an unexpected internal error (%s).", what.c_str()));
}

void InstallerEngine::EndAfterException(const std::string& what)
{
    ResultList results{ExceptionStatus(what)};
    // The progress sheet of the run goes: while a sheet is open the run cannot quit, and nothing
    // would end it, not even a signal.
    try
    {
        if (m_progressShown.exchange(false))
            ProgressSheetHide();
    }
    catch (...)
    {
    }
    try
    {
        if (m_outcome == InstallOutcome::None)
        {
            if (ConflictManager->IsCommitted())
            {
                m_committed = true;
                m_outcome = InstallOutcome::FailedAfterCommit;
                results.push_back(InstallerStatus(k_severityWarning,
                                                  FormatLocalized("{FilesMayBeLeftBehind} (InstallerEngine)")));
            }
            else
            {
                // Decided first: an undo that fails again still ends the run as failed.
                m_outcome = m_cancelled ? InstallOutcome::Cancelled : InstallOutcome::RolledBack;
                ConflictManager->AbandonRecord(results);
                ConflictManager->UncreateObjects(results);
            }
        }
    }
    catch (...)
    {
        // Memory may be what ran out: the outcome, at least, is decided.
        if (m_outcome == InstallOutcome::None)
            m_outcome = ConflictManager->IsCommitted() ? InstallOutcome::FailedAfterCommit : InstallOutcome::RolledBack;
    }
    // The message is shown whatever the undo did.
    try
    {
        ShowMessages(results, FormatLocalized("{InstallFailed}"), FormatLocalized("{OK}"), nullptr, 1);
    }
    catch (...)
    {
        try
        {
            ShowMessages({results.front()}, FormatLocalized("{InstallFailed}"), FormatLocalized("{OK}"), nullptr, 1);
        }
        catch (...)
        {
        }
    }
}

void InstallerEngine::EndInstallThreadAfterException(const std::string& what)
{
    if (m_installSucceeded && m_outcome == InstallOutcome::None)
        m_outcome = InstallOutcome::Succeeded;
    EndAfterException(what);
    m_installThreadBusy = false;
    RunOnMainThread(FinishStep, nullptr, false);
}

void InstallerEngine::RunInstallThread()
{
    VELMORAN_ASSERT(m_installThreadBusy);
    ProgressSheetShow(m_releaseNotesPath);
    m_progressShown = true;
    ProgressSheetSetMessage(FormatLocalized("{PreparingToInstall}"), "", 1);

    if (Velmoran::IsStreamingInitialized())
        ReportInstallBegins();

    ResultList results;
    try
    {
        m_installSucceeded = Install(results);
    }
    catch (...)
    {
        // The usual road of a failure follows: before the commit point the half-done resolution is
        // undone from the record and the new objects removed, after it the record stays.
        m_installSucceeded = false;
        results.push_back(ExceptionStatus(DescribeCurrentException()));
        if (ConflictManager->IsCommitted())
            m_committed = true;
        else
            ConflictManager->AbandonRecord(results);
    }

    if (Velmoran::IsStreamingInitialized())
    {
        if (const auto report = GetEngineHooks().Get(&EngineHooks::reportMessage))
            report(Velmoran::GetStreamingStatistics());
        if (const auto report = GetEngineHooks().Get(&EngineHooks::reportStatus))
            report(2, m_installSucceeded ? 0 : m_cancelled ? 1 : 2, 0);
        Velmoran::SetBackgroundDownload(false, true);
        Velmoran::ClearStreamingFileStates();
        PauseStreamingDownloader();
    }

    const std::string installPath = InstallerState->m_installPath;
    const std::string repair = FormatToString("%s\\Repair.exe", installPath.c_str());
    const bool unattended = !GetStartupOptions().errors.empty();
    std::string title;
    bool offerRepair = false;
    if (m_installSucceeded)
    {
        m_outcome = InstallOutcome::Succeeded;
        title = "{InstalledWithWarnings}";
        InstallerNotifyUser(GetProductTitle(), FormatLocalized("{InstallSuccessful}"));
        // Killed before its record goes, the update is finished by the next start, which must not
        // tell of it a second time. A run that failed past its commit point leaves its record on
        // purpose, and the finishing start's entry is news.
        InstallLog->SetEntryMark(ConflictManager->RecordEntryMark());
        WriteInstallLog(results);
        ProgressSheetSetMessage(FormatLocalized("{InstallSuccessful}"), "", 1);
        if (!m_launcherChannelActive && !m_releaseNotesPath.empty() && !unattended)
            ProgressSheetWaitForOK();
    }
    else
    {
        m_outcome = m_committed   ? InstallOutcome::FailedAfterCommit
                    : m_cancelled ? InstallOutcome::Cancelled
                                  : InstallOutcome::RolledBack;
        const InstallerStatus space =
            CheckDiskSpace(installPath, InstallerProductData->Substitute("{DisplayProductName}"),
                           "{DiskIsTooFullFor%s}", 41943040);
        if (space.IsShown())
        {
            results.push_back(space);
            InstallLog->AddMessage(space);
        }
        const bool streaming = Velmoran::IsStreamingInitialized();
        ProgressSheetSetMessage(FormatLocalized(streaming ? "{StoppingInstallation}" : "{CleaningUp}"), "", 1);
        // Past the commit point the new files stay: undoing would delete what is now the install.
        if (!m_committed)
            ConflictManager->UncreateObjects(results);
        RunOnMainThread(PlaySoundAndWait, const_cast<char*>(k_failureSound), true);
        title = streaming ? "{InstallStopped}" : "{InstallFailed}";
        offerRepair = !IsCancelled() && !unattended && Velmoran::File::IsFile(repair.c_str());
        if (offerRepair)
            results.push_back(InstallerStatus(k_severityMessage, FormatLocalized("{ClickRepairButton}")));
        WriteInstallLog(results);
    }
    if (m_progressShown.exchange(false))
        ProgressSheetHide();

    if (!results.empty())
    {
        // Why the streamed bytes did not come: the fetches' texts this thread's reads recorded.
        for (const std::string& text : StreamedReadFailures())
            results.push_back(InstallerStatus(k_severityError, text.c_str()));
        if (Show(results, title.c_str(), offerRepair ? "{RepairButton}" : nullptr) == 2 && offerRepair)
            LaunchApplication(ToNativePath(repair).c_str(), nullptr, nullptr, false);
    }
    else if (unattended)
    {
        ShowMessage(InstallerStatus(k_severityMessage, FormatLocalized("{InstallSuccessful}")),
                    FormatLocalized("{Installer}"), FormatLocalized("{OK}"), nullptr, 1);
    }
    VELMORAN_ASSERT(m_installThreadBusy);
    m_installThreadBusy = false;
    RunOnMainThread(FinishStep, nullptr, false);
}

void InstallerEngine::UndoAfterFailure()
{
    ResultList results;
    ConflictManager->UncreateObjects(results);
    if (!results.empty())
        Show(results, "{InstallFailed}");
}

void InstallerEngine::WriteInstallLog(ResultList& results)
{
    const std::string path = InstallLog->GetPath();
    // The log tells what happened; the run has happened whether or not it could be written.
    if (InstallLog->HasLines() && !path.empty())
    {
        // On the success road the install made the folder; a failed or stopped run (a first one
        // above all) may not have got that far, and its log belongs there all the same.
        char folder[1024];
        if (Velmoran::File::SplitPath(path.c_str(), folder, sizeof folder, nullptr, 0) &&
            !Velmoran::File::IsDirectory(folder))
            (void)Velmoran::File::CreateDirectory(folder, true);
        const InstallerStatus written = InstallLog->Write(path);
        if (written.IsShown())
            results.push_back(AsWarning(written));
    }
    InstallLog->Clear();
}

void InstallerEngine::Finish()
{
    if (m_installSucceeded)
    {
        // The install stands whatever the platform's hook says.
        LogUnusedResult(OnInstallSucceeded());
    }
    const std::string installPath = ToNativePath(InstallerState->m_installPath);
    if (m_installSucceeded && !installPath.empty() && !CheckFolderPermissions(installPath.c_str(), 2) &&
        !WidenFolderPermissions(installPath.c_str()))
    {
        Show({InstallerStatus(k_severityWarning, FormatToString("Could not set permissions for folder %s",
                                                                          installPath.c_str()))},
             "{InstalledWithWarnings}");
    }
    if (!m_installSucceeded && !m_launcherChannelActive)
        UndoAfterFailure();
    // The run is over. After a failure past the commit point the record stays: the next start
    // finishes what this run could not.
    if (m_installSucceeded)
        ConflictManager->DiscardRecord();
    PatchConditionsHook(Conditions);
    Conditions->SetRunCondition("InstallComplete", m_installSucceeded ? 1 : 0);
    if (Conditions->IsSet("PromptForRestart"))
    {
        Conditions->Set("PromptForRestart", 0);
        InstallerPromptForRestart(
            m_installSucceeded ? FormatLocalized("{Win32_SuccessfulInstall%sRestartMessage}",
                                                 InstallerProductData->Substitute("{DisplayProductName}").c_str())
                               : FormatLocalized("{Win32_GenericRestartMessage}"));
    }
    InstallerState->Reset();
    if (m_installSucceeded)
        ReportComplete();
    if (m_outcome == InstallOutcome::None)
        m_outcome = m_cancelled ? InstallOutcome::Cancelled : InstallOutcome::RolledBack;
    // A run that waits for its user after its end does not wait for one who stopped it.
    if (!GetDestination().empty() || IsAutostartInstall() || IsInstallerStopping())
        InstallerQuit(nullptr);
}

int32_t PreloadThread(void*)
{
    try
    {
        InstallerEngine->RunPreloadThread();
    }
    catch (...)
    {
        // The preload changes nothing of the install: the main-thread steps unpack what is missing.
        try
        {
            ShowMessage(InstallerEngine::ExceptionStatus(InstallerEngine::DescribeCurrentException()), FormatLocalized("{InstallFailed}"),
                        FormatLocalized("{OK}"), nullptr, 1);
        }
        catch (...)
        {
        }
        InstallerEngine->SetPreloadState(InstallerEngine::k_preloadNotStarted);
    }
    return 0;
}

void InstallerEngine::SetPreloadState(int32_t state)
{
    m_preloadState = state;
    SetUIDataPreloadStarted(state > k_preloadNotStarted);
}

void InstallerEngine::RunPreloadThread()
{
    SetPreloadState(k_preloadRunning);
    const InstallerStatus unpacked = UnpackInstallCDFolder("Unpack", k_archiveMainUIData, 0);
    if (!unpacked.IsShown())
    {
        SetPreloadState(k_preloadFinished);
        return;
    }
    Show({InstallerStatus(k_severityError, FormatLocalized("{CouldntCreateFolder%s}", "<temporary data>")), unpacked},
         "{UnableToStartUp}");
    if (unpacked.IsError())
    {
        PlayFailureSound();
        Show({unpacked}, "{InstallFailed}");
        InstallerQuit(nullptr);
    }
}
