/*
 * Connects a download session to its caller: status reports are copied under a lock for other
 * threads to read, and completion and thread end are passed on through optional events and
 * callbacks.
 */
#include "downloader/VLDownloadSessionInternal.h"

namespace Velmoran::Downloader
{

void CVLDownloadSession::UpdateStatus(const StorageStatus& status)
{
    // Every object this session runs is a BTSession, which reports its whole record.
    const auto& full = static_cast<const DownloadStatus&>(status);
    std::lock_guard lock(m_statusLock);
    m_snapshot = full;
}

bool CVLDownloadSession::Validate()
{
    // A path that is already given overrules the request to choose one.
    if (!m_parameters.savePath.empty())
        m_parameters.choosePath = 0;
    return true;
}

void CVLDownloadSession::OnComplete()
{
    if (m_pCompletionEvent != nullptr)
        Velmoran::Event::Signal(m_pCompletionEvent);
    if (m_completionCallback != nullptr)
        m_completionCallback(m_pHandle, m_pUserData);
    CDownloadSession::OnComplete();
}

void CVLDownloadSession::OnThreadEnd(int32_t result)
{
    // Lets a run that failed by itself report once more before the caller is woken.
    if (!IsStopRequested() && ErrorCode() != 0 && Object() != nullptr)
        Object()->PublishStatus();
    // Stored before the event and callback, so a caller woken by either reads the final result
    // instead of -1.
    m_nResult = result;
    if (m_pFinishedEvent != nullptr)
        Velmoran::Event::Signal(m_pFinishedEvent);
    if (m_finishedCallback != nullptr)
        m_finishedCallback(m_pHandle, result, m_pUserData);
}

std::unique_ptr<DownloadSessionObject> CVLDownloadSession::CreateObject()
{
    return std::make_unique<BTSession>(this);
}

DownloadStatus CVLDownloadSession::Snapshot()
{
    std::lock_guard lock(m_statusLock);
    return m_snapshot;
}

int32_t CVLDownloadSession::ReportedState()
{
    std::lock_guard lock(m_statusLock);
    return m_snapshot.state;
}

CDownloadSession* CVLDownloadManager::CreateSession()
{
    return new CVLDownloadSession(*this);
}

} // namespace Velmoran::Downloader
