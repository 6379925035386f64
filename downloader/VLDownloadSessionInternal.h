// The installer's download session: each run is a BTSession; the session keeps a copy of the
// last status it reported under its status lock, and passes completion and the end of its thread
// to the caller as events and callbacks that receive the caller's handle.
//
// Threading: the session thread reports status and runs the notifications; the caller's threads
// read the copy (Snapshot) under the status lock and set the notification fields before the start.
#pragma once

#include "core/Event.h"
#include "downloader/BTSessionInternal.h"
#include "downloader/DownloadManagerInternal.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Velmoran::Downloader
{

struct DownloaderHandle;

class CVLDownloadSession : public CDownloadSession
{
public:
    using CompletionCallback = void (*)(DownloaderHandle* handle, void* userData);
    using FinishedCallback = void (*)(DownloaderHandle* handle, int32_t result, void* userData);

    explicit CVLDownloadSession(CDownloadManager& owner) : CDownloadSession(owner) {}

    void UpdateStatus(const StorageStatus& status) override;
    bool Validate() override;
    void OnComplete() override;
    void OnThreadEnd(int32_t result) override;
    std::unique_ptr<DownloadSessionObject> CreateObject() override;

    DownloadStatus Snapshot();
    // The state word of the last status; 0 before the first.
    int32_t ReportedState();
    // -1 until the session thread has ended.
    int32_t Result() const { return m_nResult.load(); }

    REvent* m_pCompletionEvent = nullptr;
    CompletionCallback m_completionCallback = nullptr;
    REvent* m_pFinishedEvent = nullptr;
    FinishedCallback m_finishedCallback = nullptr;
    void* m_pUserData = nullptr;
    DownloaderHandle* m_pHandle = nullptr;

private:
    std::recursive_mutex m_statusLock;
    DownloadStatus m_snapshot;
    std::atomic<int32_t> m_nResult{-1};
};

} // namespace Velmoran::Downloader
