// The install engine: the one object that drives an install, from the application's request
// through the file list and the checks to the install thread and the finish step. Its main-thread
// steps (start, agreement, file list, destination, destination accepted) each end in a sheet whose
// answer runs the next step, or run the next step directly; the last one hands the prepared list
// to the install thread, which runs the install phases, undoes a failed run, shows the results and
// posts the finish step back. It owns the operation list and the flags that the user interface and
// the passes read: the stop flag, the install thread's busy flag and the state of the background
// unpacking of interface data.
//
// A successful conflict resolution is the commit point: Stop is disabled just before it, from then
// on the stop flag changes no result and nothing is undone; a later failure leaves the new files
// and says so.
//
// Threading: the steps run on the main thread, the install passes on the install thread, which
// alone uses the engine's objects while it runs. The flags are atomic: the Stop button and the
// quit path set the stop flag on the main thread while the install thread reads it, the install
// and preload threads set theirs while the main thread reads them. The main thread never waits
// for the install thread.
#pragma once

#include "core/Bound.h"
#include "installer/engine/CancelState.h"
#include "installer/engine/OperationList.h"
#include "installer/services/InstallerStatus.h"
#include "installer/services/LauncherLink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// How the last run ended, for the program's exit status.
enum class InstallOutcome : int32_t
{
    None,              // no run has ended
    Succeeded,         // also a stop pressed after the commit point
    RolledBack,        // failed before the commit point; every change undone
    Cancelled,         // stopped or declined by the user, or non-destructive; every change undone
    FailedAfterCommit, // the new files are in place, a later phase failed
};

class InstallerEngine
{
public:
    // Of GetPreloadState.
    static constexpr int32_t k_preloadNotStarted = 0;
    static constexpr int32_t k_preloadRunning = 1;
    static constexpr int32_t k_preloadFinished = 2;

    InstallerEngine() = default;
    InstallerEngine(const InstallerEngine&) = delete;
    InstallerEngine& operator=(const InstallerEngine&) = delete;

    // The stop flag, as every pass reads it: never set past the commit point.
    bool IsCancelled() const { return m_cancel.IsCancelled(); }
    // The same answer, for the code below the engine that is handed it.
    const CancelState& GetCancelState() const { return m_cancel; }
    // The application refuses to quit while this is true.
    bool IsInstallThreadBusy() const { return m_installThreadBusy; }
    int32_t GetPreloadState() const { return m_preloadState; }
    InstallOutcome GetOutcome() const { return m_outcome; }

    // Disables the progress sheet's Stop button and sets the stop flag: every later result of a
    // pass becomes a cancellation. Only the engine's start clears it.
    void Cancel();
    // Shutdown: deletes the operations and resets the install state.
    void Reset();

    // The main-thread steps. Start resets the run and sets the run conditions named in the
    // comma-separated text (up to the first empty field); every road out of them ends in the
    // install thread or in Finish.
    void Start(const char* conditions);
    void ShowAgreement();
    void AgreementAnswered(int32_t answer);
    InstallerStatus LoadFileList();
    void ChooseDestination();
    // A null path: the destination sheet was cancelled.
    void PathChosen(const char* path, const char* folder);

    // The install phases, on the install thread: true when every phase completed.
    bool Install(ResultList& results);
    // The finish step, on the main thread.
    void Finish();
    // Deletes what the conflict manager created, before the commit point; shows what that reports.
    void UndoAfterFailure();
    // Writes this run's lines to the install log; a write that fails joins the results as a warning.
    void WriteInstallLog(ResultList& results);
    // The last resort of a thread's top-level handler, for an exception that ended a step of the
    // run (`what` describes it): the message log says so; before the commit point every change is
    // undone and the run ends as failed (exit 1), after it the new files stay, the record is left
    // for the next start and the run ends as failed after the commit point (exit 4). An outcome
    // already decided stays.
    void EndAfterException(const std::string& what);
    // The install thread's own last resort: the same, then the thread's end as usual (the busy
    // flag cleared, the finish step posted).
    void EndInstallThreadAfterException(const std::string& what);
    // What the exception being handled says ("unknown exception" for one that is no
    // std::exception, k_outOfMemory for memory that ran out). Memory that ran out also gives the
    // memory reserve back, so that the undo and the message that follow find room.
    static std::string DescribeCurrentException();
    static constexpr const char* k_outOfMemory = "std::bad_alloc";
    // The message of a run that an exception ended (`what` as DescribeCurrentException says).
    static InstallerStatus ExceptionStatus(const std::string& what);

    // Removes the leftover temporary and trash names below the folder (internal form), as the end
    // of a run does.
    static void RemoveLeftovers(const std::string& folder);

    // 0 none, 1 must exist, 2 must be new, 3 not under the game folder, 4 that and new; -1 when
    // the product data asks for both an existing and a new folder.
    static int32_t FolderRequirement();
    // The file list's path inside the main user-interface data archive.
    static const std::string& GetInstallerFileListPath();

    // The launching process's channel. Enabled: makes the link for the port and connects it as
    // client 1001; false when that fails (the link stays, inactive). Not enabled: true. The flag
    // is kept either way.
    bool ConnectCommChannel(bool enabled, uint16_t port, bool toolsPatching);
    // While the channel is active, progress and texts go to the launcher; otherwise nothing.
    void ReportProgress(int32_t done, int32_t total);
    void ReportMessage(const std::string& text, int32_t code = 0, int32_t flag = 0);
    // While the channel is active: the completion report, true when acknowledged.
    bool ReportComplete();
    void ReleaseLauncherChannel();

    std::atomic<bool> m_cancelled{false};

private:
    // Set by a successful conflict resolution, cleared by Start.
    std::atomic<bool> m_committed{false};
    CancelState m_cancel{m_cancelled, m_committed};

public:
    OperationList m_operationList{m_cancel};
    std::atomic<bool> m_installThreadBusy{false};
    // The page the progress sheet shows during the install; empty when there is none.
    std::string m_releaseNotesPath;
    bool m_installSucceeded = false;
    // The install thread's progress sheet is open (it counts as an open sheet, and a run quits
    // only once none is).
    std::atomic<bool> m_progressShown{false};
    std::atomic<int32_t> m_preloadState{k_preloadNotStarted};
    std::unique_ptr<LauncherLink> m_launcherChannel;
    bool m_launcherChannelActive = false;
    bool m_toolsPatching = false;

private:
    friend int32_t InstallThread(void*);
    friend int32_t PreloadThread(void*);
    void RunInstallThread();
    void RunPreloadThread();
    // The unpacker, below the engine, is told too: it picks the user-interface archive by it.
    void SetPreloadState(int32_t state);
    void Fail(const ResultList& results, const std::string& title);
    // The user declined a question of the main-thread steps: the run ends as cancelled.
    void EndCancelled();

    std::atomic<InstallOutcome> m_outcome{InstallOutcome::None};
};

// The run's engine, bound by start-up to the instance the application owns (core/Bound.h). The
// type is written `class InstallerEngine` where it is needed.
extern Velmoran::Bound<class InstallerEngine> InstallerEngine;

// The bodies of the engine's threads, started through RunInThread.
int32_t InstallThread(void* argument);
int32_t PreloadThread(void* argument);
