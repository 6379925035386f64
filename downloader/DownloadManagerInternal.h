// The download manager and its sessions: the manager owns the sessions of the process, gives
// each a thread that runs its download session object (one run after another while a rehash asks
// for a restart), a manager thread that lets the objects connect to their pending peers, and
// relays completion and stop to the caller. A UPnP thread per session maps its listening port.
//
// Threading: AddSession, Start, Stop and SelectSession come from the caller's threads; the
// manager thread, the session threads and the UPnP threads run the rest. The map lock comes
// before a session lock. Flags polled across threads are atomic words.
#pragma once

#include "core/Event.h"
#include "core/Thread.h"
#include "downloader/DownloaderTypes.h"
#include "downloader/MetaInfoInternal.h"
#include "downloader/NetworkConfigInternal.h"
#include "downloader/SessionParametersInternal.h"
#include "downloader/StorageWrapperInternal.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Velmoran::Downloader
{

constexpr uint32_t k_managerConnectsPerSession = 5;

class CDownloadSession;

// What a download session object (the peer-to-peer session of one download) is initialised with.
struct SessionRunSetup
{
    const SessionParameters* parameters = nullptr;
    const std::atomic<int32_t>* stopRequest = nullptr;
    const std::atomic<int32_t>* spareWord = nullptr;
    const std::atomic<int32_t>* downloadAllowed = nullptr;
    const std::atomic<int32_t>* active = nullptr;
    const MetaInfo* metaInfo = nullptr;
    const SettingsMap* settings = nullptr;
    SettingsProfile profile = SettingsProfile::k_downloader;
    const char* metaCarrierPath = nullptr; // null: none
};

// The object a session runs. Initialize and Run come from the session thread; AcceptsConnections,
// OutgoingAttempts and ConnectPendingPeers from the manager thread under the session lock;
// Shutdown and IsComplete once no session thread runs it, or under the map lock.
class DownloadSessionObject
{
public:
    virtual ~DownloadSessionObject() = default;
    virtual void SetLogPrefix(const std::string& prefix) = 0;
    virtual void SetManagerStarted(bool started) = 0;
    // 0 when initialised; otherwise the run's result.
    virtual int32_t Initialize(const SessionRunSetup& setup) = 0;
    virtual int32_t Run() = 0;
    virtual bool NeedsRehash() = 0;
    virtual void Shutdown() = 0;
    virtual bool IsComplete() = 0;
    virtual bool AcceptsConnections() = 0;
    virtual uint32_t OutgoingAttempts() = 0;
    virtual void ConnectPendingPeers() = 0;
    virtual int32_t ErrorCode() = 0;
    virtual int64_t ErrorDetail() = 0;
    // The line that says what went wrong, naming the path or server where one is known; empty
    // when the object keeps none.
    virtual std::string ErrorText() { return {}; }
    // The final status, pushed once more when a run ended with an error.
    virtual void PublishStatus() {}
    // From the caller's threads while the run goes on; applied by the object's next step.
    virtual void SetDownloadPaused(int32_t value) { (void)value; }
    virtual void SetPeerDownloadDisabled(int32_t value) { (void)value; }
};

class CDownloadManager;

class CDownloadSession
{
public:
    explicit CDownloadSession(CDownloadManager& owner);
    virtual ~CDownloadSession();
    CDownloadSession(const CDownloadSession&) = delete;
    CDownloadSession& operator=(const CDownloadSession&) = delete;

    virtual bool LoadMetaInfo(const std::string& path);
    virtual void UpdateStatus(const StorageStatus& status) { (void)status; }
    virtual void ShowMessage(const std::string& text) { (void)text; }
    virtual bool Validate() { return true; }
    virtual void OnRestart() {}
    virtual void OnComplete();
    virtual void OnFailed();
    virtual void OnThreadEnd(int32_t result) { (void)result; }
    virtual SettingsProfile GetProfile() { return SettingsProfile::k_downloader; }
    // A new download session object for the next run.
    virtual std::unique_ptr<DownloadSessionObject> CreateObject() = 0;

    // The object's callbacks.
    void StatusCallback(const StorageStatus& status, bool complete);
    void MessageHook(const std::string& text) { ShowMessage(text); }
    // Port -1 cancels the mapping and waits for the UPnP thread; 1 then.
    int32_t UpnpRequest(const std::string& address, int32_t port);
    // Asks the owner's folder callback for a multi-file or a single-file download; 0 refused.
    int32_t FolderCallback(bool multiFile, char* path, uint32_t size);

    // Writes downloadPaused and peerDownloadDisabled (k_keepWord leaves one as it is): into the
    // live object while the session thread runs one, else into the parameters the next run copies.
    static constexpr int64_t k_keepWord = INT64_MIN;
    void SetControlWords(int64_t downloadPaused, int64_t peerDownloadDisabled);
    bool HasObject();
    void DestroyObject();

    MetaInfo m_metaInfo;
    SessionParameters m_parameters;
    SettingsMap m_settings;
    std::string m_sMetaCarrierPath;

    int32_t Index() const { return m_nIndex; }
    const std::string& LogPrefix() const { return m_sLogPrefix; }
    bool IsRunning() const { return m_bRunning.load(); }
    bool IsStopRequested() const { return m_nStopRequest.load() != 0; }
    bool IsFinished() const { return m_bFinished.load(); }
    bool WasStarted() const { return m_nIndex >= 0; }
    bool UpnpThreadStarted() const { return m_pUpnpThread != nullptr; }
    // The run's mapping has ended, made or not (false until its UPnP thread started).
    bool UpnpMappingEnded() const { return m_bUpnpDone.load(); }
    // The UPnP outcome of the last run: read once the run has ended.
    const CNetworkConfig& NetworkConfig() const { return m_networkConfig; }
    int32_t ErrorCode() const { return m_nErrorCode; }
    int64_t ErrorDetail() const { return m_nErrorDetail; }
    const std::string& ErrorText() const { return m_sErrorText; }
    std::atomic<int32_t>& ActiveWord() { return m_nActive; }
    DownloadSessionObject* Object() { return m_pObject.get(); }

private:
    friend class CDownloadManager;

    static uint32_t ThreadBody(void* argument);
    static uint32_t UpnpThread(void* argument);
    int32_t RunSession();
    void RequestStop();
    void EndUpnpThread();

    CDownloadManager& m_owner;
    std::unique_ptr<DownloadSessionObject> m_pObject;
    CNetworkConfig m_networkConfig;
    std::atomic<int32_t> m_nStopRequest{0};
    std::atomic<int32_t> m_nUpnpCancel{0};
    std::atomic<int32_t> m_nSpareWord{0};
    std::atomic<bool> m_bFinished{false};
    std::atomic<int32_t> m_nDownloadAllowed{1};
    std::atomic<int32_t> m_nActive{1};
    int32_t m_nIndex = -1;
    std::string m_sLogPrefix;
    int32_t m_nErrorCode = 0;
    int64_t m_nErrorDetail = 0;
    std::string m_sErrorText;
    REvent m_startEvent{};
    std::atomic<bool> m_bRunning{false};
    std::string m_sUpnpAddress;
    int32_t m_nUpnpPort = 0;
    bool m_bRestarting = false;
    std::recursive_mutex m_sessionLock;
    std::atomic<bool> m_bCompletionFired{false};
    bool m_bMultiSession = true;
    bool m_bManagerStarted = true;
    std::atomic<bool> m_bUpnpDone{false};
    ThreadRecord* m_pUpnpThread = nullptr;
};

class CDownloadManager
{
public:
    explicit CDownloadManager(bool keepSessions);
    virtual ~CDownloadManager();
    CDownloadManager(const CDownloadManager&) = delete;
    CDownloadManager& operator=(const CDownloadManager&) = delete;

    size_t AddSession(CDownloadSession* session);
    size_t Start();
    void Stop();
    bool SelectSession(int32_t index);
    // True once the manager thread has called OnStopped.
    bool IsStopped() const { return m_bStopped.load(); }
    bool IsStopping() const { return m_bStopping.load(); }

    virtual void OnManagerThreadStart() {}
    virtual void OnStartSessions(uint32_t word) { (void)word; }
    virtual void OnSessionComplete(int32_t index);
    virtual void OnSessionFailed(int32_t index) { (void)index; }
    virtual void OnAllSessionsComplete() {}
    virtual void OnStopRequested() {}
    virtual void OnBeforeSessionShutdown() {}
    virtual void OnStopped() {}
    virtual void OnSelectSession(int32_t index) { (void)index; }
    // 0: no folder was chosen.
    virtual int32_t ChooseFolder(bool multiFile, char* path, uint32_t size)
    {
        (void)multiFile;
        (void)path;
        (void)size;
        return 0;
    }
    virtual void DestroySession(CDownloadSession* session) = 0;

protected:
    // Ordered by pointer, as the sessions' indexes and prefixes are.
    std::map<CDownloadSession*, CDownloadSession*> m_sessions;
    std::recursive_mutex m_mapLock;

private:
    static uint32_t ManagerThread(void* argument);
    void RunManagerThread();

    bool m_bKeepSessions;
    bool m_bStarted = false;
    int32_t m_nSelected = -1;
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bStopped{false};
    std::atomic<bool> m_bThreadRunning{false};
};

using ManagerFolderCallback = int32_t (*)(char* path, uint32_t size);

class CVLDownloadManager : public CDownloadManager
{
public:
    explicit CVLDownloadManager(bool keepSessions) : CDownloadManager(keepSessions) {}

    REvent* m_pStoppedEvent = nullptr;
    REvent* m_pAllCompleteEvent = nullptr;
    ManagerCallback m_stoppedCallback = nullptr;
    ManagerCallback m_allCompleteCallback = nullptr;
    void* m_pUserData = nullptr;
    ManagerFolderCallback m_folderCallbackA = nullptr; // multi-file downloads
    ManagerFolderCallback m_folderCallbackB = nullptr; // single-file downloads
    bool m_bAutoStop = true;

    void OnAllSessionsComplete() override;
    void OnStopped() override;
    int32_t ChooseFolder(bool multiFile, char* path, uint32_t size) override;
    // A new installer session owned by this manager, not yet added.
    CDownloadSession* CreateSession();
    // Takes the session out of the map, then destroys its object and the session.
    void DestroySession(CDownloadSession* session) override;
};

} // namespace Velmoran::Downloader
