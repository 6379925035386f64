// The peer-to-peer session of one download: it owns the piece storage, the peer connections, the
// direct HTTP pieces and the tracker client of one metainfo file, steps them every 10 ms on its
// download session's thread, and publishes its status to that session. A download session makes
// one per run (CreateObject), initialises it, runs it and shuts it down.
//
// Threading: Initialize, Run (and so every step) run on the download session's thread, the step
// under the step lock; the manager thread calls AcceptsConnections, OutgoingAttempts and
// ConnectPendingPeers, which take the connection lock that also guards the pending-peer queue;
// Shutdown comes once no step runs. The connection manager's network thread reaches the
// peer-session answers under that manager's own mutex. Local discovery (registration, browse
// answers and the handler) runs on the session's thread; the set of local peers it fills is also
// read by the network thread, under a lock of its own.
#pragma once

#include "downloader/ChokerInternal.h"
#include "downloader/ConnectionInternal.h"
#include "downloader/ConnectionManagerInternal.h"
#include "downloader/DnsSdPeerDiscoveryInternal.h"
#include "downloader/DownloadManagerInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "downloader/DownloaderTypes.h"
#include "downloader/FileStorageInternal.h"
#include "downloader/HttpPieceDownloaderInternal.h"
#include "downloader/MetaInfoInternal.h"
#include "downloader/PeerDownloadInternal.h"
#include "downloader/PeerSessionInternal.h"
#include "downloader/PendingPeerQueueInternal.h"
#include "downloader/PieceSelectorInternal.h"
#include "downloader/RateMeasureInternal.h"
#include "downloader/SessionParametersInternal.h"
#include "downloader/StorageWrapperInternal.h"
#include "downloader/StreamingRequestService.h"
#include "downloader/ThresholdAdaptationInternal.h"
#include "downloader/TrackerClientInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

// Message codes the session itself adds (the tracker's and the storage's are in their headers).
inline constexpr uint32_t k_messageNoPeers = 1;
inline constexpr uint32_t k_messageNoListenPort = 4;
inline constexpr uint32_t k_messagePaused = 6;
inline constexpr uint32_t k_messagePausedStyled = 7;
inline constexpr uint32_t k_messageActiveStyled = 8;
inline constexpr uint32_t k_messageForbidden = 12;
inline constexpr uint32_t k_messageStalled = 15;
inline constexpr uint32_t k_messageLowDiskSpace = 16;
inline constexpr uint32_t k_messageDiskFullPaused = 17;

// A storage error that means the disk is full: the old full-disk code 6 and the POSIX layer's
// 100 + ENOSPC or EDQUOT.
bool IsDiskFullError(int32_t code);

// The service type local sessions register and browse.
inline constexpr const char* k_localServiceType = "_vldn._tcp";

// The name a session registers for local discovery: "VLDN", the download's checksum and the
// session's peer id (its bytes outside 0x20..0x7E as hexadecimal digits), both in Base64.
std::string LocalServiceName(uint32_t checksum, const std::string& peerId);
// Reads a name another session registered; false when it is not one (no "VLDN", no '-', or an
// empty peer id).
bool DecodeLocalServiceName(const std::string& name, uint32_t& checksum, std::string& peerIdText);

class BTSession : public DownloadSessionObject,
                  public PeerSession,
                  public TrackerSession,
                  public StreamingRequestSession
{
public:
    // The owner receives status, messages and the UPnP request; null in tests of the object alone.
    explicit BTSession(CDownloadSession* owner);
    ~BTSession() override;
    BTSession(const BTSession&) = delete;
    BTSession& operator=(const BTSession&) = delete;

    // DownloadSessionObject
    void SetLogPrefix(const std::string& prefix) override { m_sLogPrefix = prefix; }
    void SetManagerStarted(bool started) override { m_bManagerStarted = started; }
    int32_t Initialize(const SessionRunSetup& setup) override;
    int32_t Run() override;
    bool NeedsRehash() override { return m_pWrapper && m_pWrapper->NeedsRestart(); }
    void Shutdown() override;
    bool IsComplete() override { return m_bComplete.load(); }
    bool AcceptsConnections() override;
    uint32_t OutgoingAttempts() override { return m_nOutgoingAttempts.load(); }
    void ConnectPendingPeers() override;
    int32_t ErrorCode() override { return m_nErrorCode; }
    int64_t ErrorDetail() override { return m_nErrorDetail; }
    std::string ErrorText() override { return m_sErrorText; }
    void SetDownloadPaused(int32_t value) override { m_nPendingPaused = value; }
    void SetPeerDownloadDisabled(int32_t value) override { m_nPendingPeerDisabled = value; }

    // PeerSession
    bool IsStopping() override { return IsStopRequested(); }
    bool IsPeerFiltered(uint32_t address) override;
    int32_t RateLimitState() override { return m_nRateLimitState; }
    const SessionParameters& Parameters() override { return m_parameters; }
    bool IsDiskFull() override { return m_bDiskFull; }
    size_t PendingPeerCount() override;
    bool IsLocalDiscoveryActive() override { return m_bDiscoveryActive.load(); }
    bool IsLocalPeer(const std::string& peerId) override;
    void MarkFirstPiece() override;
    double DownloadRate() override;
    SettingsProfile Profile() override { return m_profile; }

    // StorageSession
    StorageStatus& Status() override { return m_status; }
    void PublishStatus() override;
    void AddMessage(uint32_t code) override;
    void RemoveMessage(uint32_t code) override;
    void OnDownloadComplete() override;
    void MarkCompleted() override;
    void CheckDiskSpace() override;
    void LogLine(const std::string& line, uint32_t log = 0, const char* fileName = nullptr) override;
    SHA1Hash GetInfoHash() override { return m_infoHash; }
    std::string MetaTempName() override;
    std::string LogFolder() override;
    void RefetchPiece(uint32_t piece) override;
    void Unaccount(uint64_t bytes) override;

    // TrackerSession
    bool IsStopRequested() override;
    void ShowMessage(const std::string& text) override;
    void WriteLogLine(const std::string& text) override { LogLine(text); }
    const DownloaderLog& Log() override { return m_log; }
    AnnounceValues TakeAnnounceValues() override;
    bool IsActive() override;
    uint32_t ConnectionCount() override;
    uint32_t InterestedCount() override;
    void AddMessageCode(int32_t code) override { AddMessage(static_cast<uint32_t>(code)); }
    void RemoveMessageCode(int32_t code) override { RemoveMessage(static_cast<uint32_t>(code)); }
    void AddPendingPeers(const std::vector<PeerAddress>& peers) override;
    void SetDirectServers(const std::vector<DirectServer>& servers) override;
    void SetTrackerThreshold(int32_t threshold) override;
    void SetExternalAddress(const std::string& address) override { m_status.externalAddressText = address; }
    void RequestExit() override { ExitRun(); }
    void MakePeerId() override;
    bool CompletedAnnounced() override { return m_bCompletedAnnounced; }
    void ClearCompletedAnnounced() override { m_bCompletedAnnounced = false; }
    void ClearHttpCompleted() override { m_bHttpCompleted = false; }

    // StreamingRequestSession (the streaming request worker's thread)
    int32_t StreamingState() override { return m_nPublishedState.load(); }
    uint32_t StreamingDownloadRate() override { return m_nPublishedRate.load(); }
    std::vector<uint32_t> PiecesForStreamRange(void* file, int64_t offset, uint32_t length) override;
    void CommitStreamPriorities() override;
    void HandleStreamPieces(uint32_t kind, const std::vector<uint32_t>& pieces) override;

    bool IsFastProfile() const { return m_profile == SettingsProfile::k_fast; }
    bool HasEnoughDiskSpace();
    bool IsStalled();
    void ExitRun();
    bool HasMessage(uint32_t code) const;
    // Registers this session's service and makes it the active discovery; false when local
    // discovery is off or no DNS-SD daemon answers.
    bool RegisterLocalService();
    bool LocalPeersChanged() const { return m_bLocalPeersChanged.load(); }
    uint32_t Checksum() const { return m_nChecksum; }

    const DownloadStatus& CurrentStatus() const { return m_status; }
    int32_t Threshold() const { return m_nThreshold; }
    const std::string& PeerId() const { return m_sPeerId; }
    const std::string& TrackerKey() const { return m_sTrackerKey; }
    uint16_t ListenPort() const { return static_cast<uint16_t>(m_status.listenPort); }
    // The run's data files, in metainfo order.
    const std::vector<FileEntry>& Files() const { return m_files; }

private:
    // Sleeps the storage's throttle pauses once the step lock is released.
    void HonourOwedPause();
    void Step();
    // The sections of a step, in order.
    void TakePendingChanges();
    bool StepDirectDownload(uint32_t now);
    bool FollowActivity();
    bool StepPeers();
    void RechokeAndAnnounce(uint32_t now, bool active);
    void UpdateStepMessages(bool active);
    void PeriodicSection(uint32_t now);
    void UpdateMessageFields();
    void AdaptThreshold(uint32_t now);
    void UpdateConnectionStatistics();
    // The named steps of Initialize (s_startSteps): 0 goes on, anything else is the result.
    struct StartStep
    {
        const char* name;
        int32_t (BTSession::*run)(const SessionRunSetup& setup);
    };
    static const StartStep s_startSteps[];
    int32_t TakeSetup(const SessionRunSetup& setup);
    int32_t ApplyProfile(const SessionRunSetup& setup);
    int32_t ClaimTheFiles(const SessionRunSetup& setup);
    int32_t NameTheSessionAndTrackers(const SessionRunSetup& setup);
    int32_t StartTheStorage(const SessionRunSetup& setup);
    int32_t CheckTheFreeSpace(const SessionRunSetup& setup);
    int32_t MakeThePeerEngine(const SessionRunSetup& setup);
    int32_t StartTheTrackerAndPort(const SessionRunSetup& setup);
    bool ChooseFolder();
    void BuildFileList();
    std::string DownloadFolder() const;
    void UseChunkFiles();
    bool StartListening();
    int32_t Fail(int32_t code, const std::string& line, int64_t detail = 0);
    // The line followed by the storage's own line of why it failed (the path, and a refused
    // link), when it has one: the user reads the reason where the error is reported.
    std::string WithStorageFailure(const std::string& line) const;
    static void OnLocalService(const LocalService& service, const std::string& host, uint16_t port, bool added,
                               void* argument);
    void HandleLocalService(const LocalService& service, const std::string& host, uint16_t port, bool added);

    // The direct HTTP pieces' view of the session: its rate there is a 32-bit count.
    class HttpBridge;

    CDownloadSession* m_pOwner;
    DownloadStatus m_status;
    std::vector<uint32_t> m_messages;
    std::atomic<bool> m_bComplete{false};
    std::atomic<bool> m_bExitRequest{false};
    int32_t m_nRunResult = k_runStopped;
    const std::atomic<int32_t>* m_pStopRequest = nullptr;
    const std::atomic<int32_t>* m_pDownloadAllowed = nullptr;
    const std::atomic<int32_t>* m_pActive = nullptr;
    std::atomic<int32_t> m_nLocalDownloadAllowed{1};
    // Control words from the caller's threads, taken into the parameters by the next step so
    // that the peer engine reads its parameters on the session thread alone.
    static constexpr int64_t k_noChange = INT64_MIN;
    std::atomic<int64_t> m_nPendingPaused{k_noChange};
    std::atomic<int64_t> m_nPendingPeerDisabled{k_noChange};
    int64_t m_nTotalSize = 0;
    std::string m_sPeerId;
    std::string m_sTrackerKey;
    SHA1Hash m_infoHash{};
    uint32_t m_nChecksum = 0;
    DownloaderLog m_log;
    int32_t m_nErrorCode = 0;
    int64_t m_nErrorDetail = 0;
    std::string m_sErrorText; // the line logged with the error
    bool m_bHttpCompleted = false;
    bool m_bCompletedAnnounced = false;
    SessionParameters m_parameters;
    MetaInfo m_metaInfo;
    SettingsProfile m_profile = SettingsProfile::k_downloader;
    std::vector<FileEntry> m_files;
    std::vector<SHA1Hash> m_hashes;
    std::string m_sDiskCheckPath;
    std::string m_sMetaCarrier;

    std::unique_ptr<FileStorage> m_pStorage;
    std::unique_ptr<StorageWrapper> m_pWrapper;
    std::unique_ptr<PieceSelector> m_pSelector;
    std::unique_ptr<TransferMeter> m_pMeter;
    std::unique_ptr<DownloadCoordinator> m_pCoordinator;
    std::unique_ptr<UnchokeScheduler> m_pChoker;
    std::unique_ptr<ConnectionManager> m_pManager;
    std::unique_ptr<HttpBridge> m_pHttpBridge;
    std::unique_ptr<HttpPieceDownloader> m_pHttp;
    std::unique_ptr<TrackerClient> m_pTracker;
    std::unique_ptr<RateMeasure> m_pHttpMeasure;
    std::mutex m_httpMeasureLock;
    SingleInstanceClaim* m_pInstance = nullptr;

    std::atomic<int32_t> m_nRateLimitState{k_rateLimitJudging};
    // When the wait to judge the start began (seconds). The run's start stays in the status: the
    // no-peers message counts from it, and a wait begun again must not put that message off.
    uint32_t m_nJudgeStart = 0;
    uint32_t m_nNextRechoke = 0;
    uint32_t m_nNextStatus = 0;
    bool m_bNoPeers = false;
    int32_t m_nThreshold = 5000;
    bool m_bThresholdFromRegistry = false;
    // The session's own rather than the process's: a later session measures afresh.
    ThresholdAdaptation m_thresholdAdaptation;
    // While a deferral runs the direct download is off (measured from its start, 0: none).
    uint32_t m_nDeferralStart = 0;
    uint32_t m_nDeferralLength = 0;
    std::atomic<bool> m_bDiskFull{false};
    bool m_bManagerStopped = false;
    bool m_bListenLostAtRestart = false; // message 4 came from a restart, not from the start
    std::atomic<uint32_t> m_nOutgoingAttempts{0};

    std::recursive_mutex m_connectionLock; // the pending-peer queue and the accept flag
    PendingPeerQueue m_pendingPeers{static_cast<size_t>(SessionParameters{}.maxPendingPeers)};
    std::atomic<size_t> m_nPendingCount{0};
    bool m_bAcceptConnections = false;
    std::recursive_mutex m_stepLock;
    std::mutex m_logMutex;
    std::string m_sLogPrefix;
    bool m_bManagerStarted = false;
    bool m_bShutDown = false;
    // The status words the streaming request worker reads, as last published.
    std::atomic<int32_t> m_nPublishedState{0};
    std::atomic<uint32_t> m_nPublishedRate{0};

    std::unique_ptr<DnsSdPeerDiscovery> m_pDiscovery;
    std::atomic<bool> m_bDiscoveryActive{false};
    std::atomic<bool> m_bLocalPeersChanged{false};
    std::mutex m_localPeerLock; // taken last: the network thread asks with the manager's mutex held
    std::set<std::string> m_localPeers; // peer ids as the service names carry them
};

} // namespace Velmoran::Downloader
