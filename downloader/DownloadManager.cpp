/*
 * Runs a set of download sessions, each on its own detached thread, under one manager thread.
 * Start creates the threads, but the sessions wait on their start events until the manager thread
 * has run its start hooks and signals them. While they run, the manager thread asks their objects
 * to connect pending peers; Stop only requests the end, and the manager thread then waits for the
 * sessions, shuts their objects down and, unless told to keep them, destroys the sessions. The map
 * lock guards the session list, and each session's lock guards its object pointer.
 */
#include "downloader/DownloadManagerInternal.h"

#include "core/Thread.h"

#include <cstdio>
#include <vector>

namespace Velmoran::Downloader
{

CDownloadSession::CDownloadSession(CDownloadManager& owner) : m_owner(owner)
{
    Velmoran::Event::Create(&m_startEvent);
}

CDownloadSession::~CDownloadSession()
{
    // The port forwarding thread works on this session's members, so it is cancelled and joined
    // before they go away.
    if (m_pUpnpThread != nullptr)
    {
        m_nUpnpCancel = 1;
        Velmoran::Thread::Join(m_pUpnpThread);
        Velmoran::Thread::Release(m_pUpnpThread);
    }
    Velmoran::Event::Destroy(&m_startEvent);
}

bool CDownloadSession::LoadMetaInfo(const std::string& path)
{
    return LoadResponse(path, m_metaInfo) == 1;
}

void CDownloadSession::OnComplete()
{
    m_owner.OnSessionComplete(m_nIndex);
}

void CDownloadSession::OnFailed()
{
    m_owner.OnSessionFailed(m_nIndex);
}

void CDownloadSession::StatusCallback(const StorageStatus& status, bool complete)
{
    UpdateStatus(status);
    // The exchange lets just one caller through, even when two reports of completion race.
    // ThreadBody resets the flag, so restarts inside RunSession do not fire completion again.
    if (complete && !m_bCompletionFired.exchange(true))
        OnComplete();
}

uint32_t CDownloadSession::UpnpThread(void* argument)
{
    auto* session = static_cast<CDownloadSession*>(argument);
    if (!session->IsStopRequested())
    {
        session->m_bUpnpDone = false;
        session->m_networkConfig.StartPortForward(session->m_sUpnpAddress, session->m_nUpnpPort,
                                                  session->m_parameters.upnpEnabled, &session->m_nUpnpCancel);
    }
    // Set on both paths and as the last use of the session here, because UpnpRequest polls this
    // flag before it joins.
    session->m_bUpnpDone = true;
    return 0;
}

int32_t CDownloadSession::UpnpRequest(const std::string& address, int32_t port)
{
    // Port -1 is the request to stop: it stops the whole session, not just the mapping, waits for
    // the mapping thread and returns 1. Every other path returns 0, whether or not a mapping was
    // started.
    if (port == -1)
    {
        RequestStop();
        if (m_pUpnpThread != nullptr)
        {
            while (!m_bUpnpDone.load())
                Velmoran::Thread::Sleep(500);
            Velmoran::Thread::Join(m_pUpnpThread);
            Velmoran::Thread::Release(m_pUpnpThread);
            m_pUpnpThread = nullptr;
        }
        return 1;
    }
    if (m_parameters.upnpEnabled == 0)
    {
        ShowMessage("UPnP option is disabled.");
        return 0;
    }
    // A mapping thread that has finished still counts until it is joined, by a request with port
    // -1 or by EndUpnpThread.
    if (m_pUpnpThread != nullptr)
        return 0; // one mapping at a time
    // The thread reads address, port and done flag from the session, so all three are set before
    // it is created. Clearing the flag later could wipe out the mark of a thread that finished at
    // once.
    m_sUpnpAddress = address;
    m_nUpnpPort = port;
    m_bUpnpDone = false;
    if (!Velmoran::Thread::Create(&CDownloadSession::UpnpThread, this, &m_pUpnpThread, "upnp"))
        m_bUpnpDone = true;
    return 0;
}

// A run that ended by itself may leave its mapping still in progress; the mapping is of no use
// once the run is over, and the state must be left to this thread before it is taken away.
void CDownloadSession::EndUpnpThread()
{
    if (m_pUpnpThread == nullptr)
        return;
    m_nUpnpCancel = 1;
    Velmoran::Thread::Join(m_pUpnpThread);
    Velmoran::Thread::Release(m_pUpnpThread);
    m_pUpnpThread = nullptr;
}

int32_t CDownloadSession::FolderCallback(bool multiFile, char* path, uint32_t size)
{
    return m_owner.ChooseFolder(multiFile, path, size);
}

// Each word is changed on its own: passing k_keepWord and 1 leaves the pause setting and sets the
// peer one. With a live object in a running session the values go straight to it; otherwise they
// go into m_parameters, which RunSession hands to the next object.
void CDownloadSession::SetControlWords(int64_t downloadPaused, int64_t peerDownloadDisabled)
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionLock);
    if (m_pObject && m_bRunning.load())
    {
        if (downloadPaused != k_keepWord)
            m_pObject->SetDownloadPaused(static_cast<int32_t>(downloadPaused));
        if (peerDownloadDisabled != k_keepWord)
            m_pObject->SetPeerDownloadDisabled(static_cast<int32_t>(peerDownloadDisabled));
        return;
    }
    if (downloadPaused != k_keepWord)
        m_parameters.downloadPaused = static_cast<int32_t>(downloadPaused);
    if (peerDownloadDisabled != k_keepWord)
        m_parameters.peerDownloadDisabled = static_cast<int32_t>(peerDownloadDisabled);
}

bool CDownloadSession::HasObject()
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionLock);
    return m_pObject != nullptr;
}

void CDownloadSession::RequestStop()
{
    m_nUpnpCancel = 1;
    m_nStopRequest = 1;
}

void CDownloadSession::DestroyObject()
{
    // The manager thread uses the object under this same lock, so it cannot be freed in the middle
    // of a call from there.
    std::lock_guard<std::recursive_mutex> lock(m_sessionLock);
    m_pObject.reset();
}

// Each pass of the loop builds and runs one object; only a needed rehash leads to another pass.
// The last object is left in place on return, for the manager thread to shut down.
int32_t CDownloadSession::RunSession()
{
    for (;;)
    {
        std::unique_ptr<DownloadSessionObject> object = CreateObject();
        if (!object)
            return k_runFailed;
        if (m_bMultiSession)
            object->SetLogPrefix(m_sLogPrefix);
        if (m_bManagerStarted)
            object->SetManagerStarted(true);
        {
            // The object becomes visible to other threads only here, with its log prefix and
            // manager flag already set.
            std::lock_guard<std::recursive_mutex> lock(m_sessionLock);
            m_pObject = std::move(object);
        }
        m_bFinished = false;
        m_nStopRequest = 0;
        m_nUpnpCancel = 0;
        // The setup carries addresses of session members, not copies, so RequestStop reaches a
        // running object through m_nStopRequest. The session must outlive the object's use of
        // them.
        const SessionRunSetup setup{.parameters = &m_parameters,
                                    .stopRequest = &m_nStopRequest,
                                    .spareWord = &m_nSpareWord,
                                    .downloadAllowed = &m_nDownloadAllowed,
                                    .active = &m_nActive,
                                    .metaInfo = &m_metaInfo,
                                    .settings = &m_settings,
                                    .profile = GetProfile(),
                                    .metaCarrierPath =
                                        m_sMetaCarrierPath.empty() ? nullptr : m_sMetaCarrierPath.c_str()};
        // A nonzero result from Initialize skips Run and becomes the result of the pass.
        int32_t result = m_pObject->Initialize(setup);
        if (result == 0)
            result = m_pObject->Run();
        if (m_parameters.restartOnRehash && m_pObject->NeedsRehash())
        {
            {
                // Shutdown runs without the session lock, so this flag is what keeps the manager
                // thread from asking the object for new connections meanwhile.
                std::lock_guard<std::recursive_mutex> lock(m_sessionLock);
                m_bRestarting = true;
            }
            m_pObject->Shutdown();
            DestroyObject();
            {
                std::lock_guard<std::recursive_mutex> lock(m_sessionLock);
                m_bRestarting = false;
            }
            OnRestart();
            continue;
        }
        if (m_parameters.upnpEnabled != 0)
        {
            // The mapping thread works on m_networkConfig, so it has to end before the port
            // forward is taken down.
            EndUpnpThread();
            m_networkConfig.StopPortForward();
        }
        // Copied before OnFailed, so the error can still be read from the session once the object
        // is gone.
        m_nErrorCode = m_pObject->ErrorCode();
        m_nErrorDetail = m_pObject->ErrorDetail();
        m_sErrorText = m_pObject->ErrorText();
        if (result == k_runFailed || result == k_runFatal)
        {
            m_bFinished = true;
            OnFailed();
        }
        return result;
    }
}

uint32_t CDownloadSession::ThreadBody(void* argument)
{
    auto* session = static_cast<CDownloadSession*>(argument);
    session->m_bRunning = true;
    session->m_bCompletionFired = false;
    // Both the manager thread and Stop signal this event. When a stop came first, the run and
    // OnThreadEnd are skipped and the result stays k_runComplete.
    Velmoran::Event::Wait(&session->m_startEvent);
    int32_t result = k_runComplete;
    if (!session->IsStopRequested())
    {
        result = session->RunSession();
        session->OnThreadEnd(result);
    }
    // Last use of the session: once this reads false, the manager thread may delete it.
    session->m_bRunning = false;
    return static_cast<uint32_t>(result);
}

CDownloadManager::CDownloadManager(bool keepSessions) : m_bKeepSessions(keepSessions) {}

CDownloadManager::~CDownloadManager()
{
    Stop();
    // The manager thread is detached and cannot be joined, so its flag is polled until it no
    // longer uses this object.
    while (m_bThreadRunning.load())
        Velmoran::Thread::Sleep(10);
}

size_t CDownloadManager::AddSession(CDownloadSession* session)
{
    std::lock_guard<std::recursive_mutex> lock(m_mapLock);
    // The pointer is its own key, so adding the same session twice leaves one entry and an
    // unchanged count.
    m_sessions.emplace(session, session);
    return m_sessions.size();
}

size_t CDownloadManager::Start()
{
    // Held to the end of Start, so the manager thread cannot signal the sessions before all have
    // an index and session 0 is selected. The mutex is recursive because SelectSession takes it
    // again.
    std::lock_guard<std::recursive_mutex> lock(m_mapLock);
    if (m_sessions.empty() || m_bStarted)
        return 0;
    const size_t count = m_sessions.size();
    int32_t index = 0;
    for (auto& [key, session] : m_sessions)
    {
        session->m_bManagerStarted = true;
        session->m_nIndex = index;
        session->m_bMultiSession = count >= 2;
        if (session->m_bMultiSession)
        {
            char prefix[16];
            // The shown number starts at 1, so index 0 logs as "[1] ". The largest int gives 13
            // characters and the terminator, which fits in 16.
            std::snprintf(prefix, sizeof prefix, "[%d] ", index + 1);
            session->m_sLogPrefix = prefix;
            // The map lock comes first, then the session lock, as in OnSessionComplete and
            // RunManagerThread; the opposite order could deadlock with them.
            std::lock_guard<std::recursive_mutex> sessionLock(session->m_sessionLock);
            if (session->m_pObject)
                session->m_pObject->SetLogPrefix(session->m_sLogPrefix);
        }
        // Running is set here too, so that a stop before the thread is scheduled still waits for it.
        session->m_bRunning = true;
        if (!Velmoran::Thread::CreateDetached(&CDownloadSession::ThreadBody, session, "download session"))
            session->m_bRunning = false;
        ++index;
    }
    // Set before the thread exists, because the thread clears it at its end. Set afterwards, it
    // could overwrite that and leave the destructor waiting for ever.
    m_bThreadRunning = true;
    if (!Velmoran::Thread::CreateDetached(&CDownloadManager::ManagerThread, this, "download manager"))
        m_bThreadRunning = false;
    m_bStarted = true;
    SelectSession(0);
    return count;
}

void CDownloadManager::Stop()
{
    // Only the first call does anything. The flag is raised before the map lock is taken, so the
    // manager loop, which checks it between sessions, soon lets go of the lock.
    if (m_bStopping.exchange(true))
        return;
    OnStopRequested();
    std::lock_guard<std::recursive_mutex> lock(m_mapLock);
    for (auto& [key, session] : m_sessions)
    {
        session->RequestStop();
        // Wakes a session still waiting for its start, which would otherwise never see the request
        // and never end.
        Velmoran::Event::Signal(&session->m_startEvent);
    }
}

bool CDownloadManager::SelectSession(int32_t index)
{
    std::lock_guard<std::recursive_mutex> lock(m_mapLock);
    // With two sessions, 0 and 1 are accepted, while 2 and -1 are refused unless that value is
    // already selected.
    if (index != m_nSelected && (index < 0 || index >= static_cast<int32_t>(m_sessions.size())))
        return false;
    m_nSelected = index;
    OnSelectSession(index);
    return true;
}

void CDownloadManager::OnSessionComplete(int32_t index)
{
    (void)index;
    bool all = true;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mapLock);
        for (auto& [key, session] : m_sessions)
        {
            std::lock_guard<std::recursive_mutex> sessionLock(session->m_sessionLock);
            // A session without an object does not hold back the result.
            if (session->m_pObject && !session->m_pObject->IsComplete())
                all = false;
        }
    }
    // Called after the locks are released, so event and user callback do not run under them.
    if (all)
        OnAllSessionsComplete();
}

uint32_t CDownloadManager::ManagerThread(void* argument)
{
    static_cast<CDownloadManager*>(argument)->RunManagerThread();
    return 0;
}

void CDownloadManager::RunManagerThread()
{
    OnManagerThreadStart();
    OnStartSessions(0);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mapLock);
        for (auto& [key, session] : m_sessions)
            Velmoran::Event::Signal(&session->m_startEvent);
    }
    while (!m_bStopping.load())
    {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mapLock);
            // The limit grows with the number of sessions, and each session's own attempts are
            // measured against the whole of it: with three sessions, each may reach three times
            // the constant.
            const auto limit = static_cast<uint32_t>(k_managerConnectsPerSession * m_sessions.size());
            for (auto& [key, session] : m_sessions)
            {
                if (m_bStopping.load())
                    break;
                std::lock_guard<std::recursive_mutex> sessionLock(session->m_sessionLock);
                DownloadSessionObject* object = session->m_pObject.get();
                if (!m_bStopping.load() && !session->m_bRestarting && object != nullptr &&
                    object->AcceptsConnections() && object->OutgoingAttempts() < limit)
                    object->ConnectPendingPeers();
            }
        }
        Velmoran::Thread::Sleep(50);
    }

    Velmoran::Thread::Sleep(100);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mapLock);
        for (;;)
        {
            CDownloadSession* running = nullptr;
            for (auto& [key, session] : m_sessions)
                if (session->IsRunning())
                {
                    running = session;
                    break;
                }
            if (running == nullptr)
                break;
            // The request is repeated every 50 ms because RunSession clears the stop word at the
            // start of a pass, so one made just before that would be lost.
            running->RequestStop();
            Velmoran::Event::Signal(&running->m_startEvent);
            Velmoran::Thread::Sleep(50);
        }
    }
    Velmoran::Thread::Sleep(10);
    OnBeforeSessionShutdown();
    Velmoran::Thread::Sleep(10);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mapLock);
        // By now no session thread is running, so no object is shut down in the middle of its Run.
        for (auto& [key, session] : m_sessions)
            if (session->m_pObject)
                session->m_pObject->Shutdown();
    }
    if (!m_bKeepSessions)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mapLock);
        std::vector<CDownloadSession*> sessions;
        for (auto& [key, session] : m_sessions)
        {
            session->DestroyObject();
            sessions.push_back(session);
        }
        // The map is emptied before the sessions are destroyed, because DestroySession may erase
        // from it and would upset a loop over it. The copied pointers keep the sessions reachable.
        m_sessions.clear();
        for (CDownloadSession* session : sessions)
            DestroySession(session);
    }
    Velmoran::Thread::Sleep(10);
    OnStopped();
    m_bStopped = true;
    // This has to stay the last access to the manager, since the destructor returns as soon as it
    // sees the flag cleared.
    m_bThreadRunning = false;
}

void CVLDownloadManager::OnAllSessionsComplete()
{
    if (m_pAllCompleteEvent != nullptr)
        Velmoran::Event::Signal(m_pAllCompleteEvent);
    if (m_allCompleteCallback != nullptr)
        m_allCompleteCallback(m_pUserData, nullptr);
    // This runs on the thread of the session that completed. Stop only asks and does not wait, so
    // that thread does not end up waiting for itself.
    if (m_bAutoStop)
        Stop();
}

int32_t CVLDownloadManager::ChooseFolder(bool multiFile, char* path, uint32_t size)
{
    const ManagerFolderCallback callback = multiFile ? m_folderCallbackA : m_folderCallbackB;
    // Without a callback for this kind the answer is 0 and the path is left untouched.
    return callback != nullptr ? callback(path, size) : 0;
}

// The session's thread must have ended before this call, as it works on the session until it
// clears m_bRunning.
void CVLDownloadManager::DestroySession(CDownloadSession* session)
{
    {
        // Left in the map, the session would be stopped and shut down again through a freed
        // pointer by a later stop or the manager's destruction.
        std::lock_guard<std::recursive_mutex> lock(m_mapLock);
        m_sessions.erase(session);
    }
    session->DestroyObject();
    delete session;
}

// Runs on the manager thread before it clears m_bThreadRunning. The callback must not destroy the
// manager, because the destructor would wait for the very thread it is running on.
void CVLDownloadManager::OnStopped()
{
    if (m_pStoppedEvent != nullptr)
        Velmoran::Event::Signal(m_pStoppedEvent);
    if (m_stoppedCallback != nullptr)
        m_stoppedCallback(m_pUserData, nullptr);
}

} // namespace Velmoran::Downloader
