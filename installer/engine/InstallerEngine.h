// The install engine: the one object that drives an install, from the application's request
// through the file list and the checks to the install thread and the finish step. It owns the
// operation list and the flags that the user interface and the passes read: the stop flag, the
// install thread's busy flag and the state of the background unpacking of interface data.
//
// Threading: the steps run on the main thread, the install passes on the install thread, which
// alone uses the engine's objects while it runs. The three flags are atomic: the Stop button
// and the quit path set the stop flag on the main thread while the install thread reads it, the
// install and preload threads set theirs while the main thread reads them.
#pragma once

#include "installer/engine/OperationList.h"

#include <atomic>
#include <cstdint>
#include <string>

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

    bool IsCancelled() const { return m_cancelled; }
    // The application refuses to quit while this is true.
    bool IsInstallThreadBusy() const { return m_installThreadBusy; }
    int32_t GetPreloadState() const { return m_preloadState; }

    // Disables the progress sheet's Stop button and sets the stop flag: every later result of a
    // pass becomes a cancellation. Only the engine's start clears it.
    void Cancel();
    // Shutdown: deletes the operations and resets the install state.
    void Reset();

    OperationList m_operationList;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_installThreadBusy{false};
    // The page the progress sheet shows during the install; empty when there is none.
    std::string m_releaseNotesPath;
    bool m_installSucceeded = false;
    std::atomic<int32_t> m_preloadState{k_preloadNotStarted};
    bool m_launcherChannelActive = false;
    bool m_toolsPatching = false;
};

// The one engine. The type is written `class InstallerEngine` where it is needed.
extern class InstallerEngine InstallerEngine;
