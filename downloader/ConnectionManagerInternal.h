// The peer connections of one download session: it listens on the session's port, accepts
// connections and opens them to peers it is handed, creates a PeerConnection for each that comes
// up, steps them from the session thread, removes closed ones, keeps the list of bad peers,
// accounts and throttles uploading and reports connection lists and counts. It alone receives
// the connection layer's events for peer connections.
// Threading: the network thread delivers events, which only go into the manager's inbound queue
// under that queue's own lock; the session thread applies them at its next step and steps,
// lists, stops and restarts under the manager's recursive mutex, which the network thread never
// takes, so parsing, hashing and writing never hold a receive.
#pragma once

#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderTypes.h"
#include "downloader/PeerSessionInternal.h"
#include "downloader/RateMeasureInternal.h"
#include "downloader/SessionParametersInternal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

class PeerConnection;
class DownloadCoordinator;
class UnchokeScheduler;
class UploadState;
class PeerDownload;

// What the direct HTTP download reports for the connection list.
struct DirectDownloadReport
{
    double rate = 0;
    int64_t downloaded = 0;
    std::string name;
};
using DirectDownloadCallback = std::function<DirectDownloadReport()>;

struct ConnectionManagerSettings
{
    uint32_t pieces = 0;
    int32_t uploadRateLimit = 0; // KiB/s
    uint32_t keepAliveInterval = 40;
    uint32_t receiveTimeout = 60;
    uint32_t idleTimeout = 300;
    int32_t maxMessageLength = 131072;
    double ratePeriod = 20;
    double rateFudge = 5;
    uint32_t allowance = 55;
    uint32_t samePeerAllowance = 1;
};

// The manager's settings as a session's parameters give them, for a download of `pieces` pieces.
ConnectionManagerSettings ConnectionManagerSettingsFrom(const SessionParameters& parameters, uint32_t pieces);

class ConnectionManager
{
public:
    ConnectionManager(PeerSession& session, DownloadCoordinator& coordinator, UnchokeScheduler& choker,
                      StorageWrapper& storage, const ConnectionManagerSettings& settings, const std::string& peerId,
                      const SHA1Hash& infoHash);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Port in host byte order; not exact listens on port + 1.
    bool Listen(uint16_t port, bool exact);
    void Connect(const std::string& address, uint16_t port, const std::string& peerId);
    // False when the storage reports an I/O error or needs a restart.
    bool StepConnections();
    void RoundRobin();
    void Stop();
    // False, with a line of the session's log naming the port and the cause, when the port it
    // listened on cannot be listened on again (another program took it while we were stopped).
    [[nodiscard]] bool Restart();
    std::vector<ConnectionSnapshot> ConnectionList(bool includeHttp, const DirectDownloadCallback& callback);
    void DumpConnectionInfo();

    uint32_t ConnectionCount();
    uint32_t AcceptedCount();
    uint32_t InterestedCount();
    uint32_t HandshakenCount();
    ConnectionKindCounts CountKinds();
    uint32_t CurrentAllowance() const;
    bool HasEnoughPeers(uint32_t count);

    void SetUploadCap(uint32_t bytesPerSecond) { m_nUploadCap = bytesPerSecond; }
    void SetDownloadCap(uint32_t bytesPerSecond) { m_nDownloadCap = bytesPerSecond; }
    void SetAllowance(uint32_t allowance) { m_nAllowance = allowance; }
    // A tracker's key mismatch gives the session a new id; handshakes from then on carry it.
    void SetPeerId(const std::string& peerId);

    uint16_t ListenPort() const { return m_nListenPort; }
    uint32_t KeepAliveInterval() const { return m_settings.keepAliveInterval; }
    uint32_t ReceiveTimeout() const { return m_settings.receiveTimeout; }
    uint32_t IdleTimeout() const { return m_settings.idleTimeout; }
    uint32_t MaxMessage() const;
    uint32_t DownloadCap() const { return m_nDownloadCap; }
    bool IsClosing() const { return m_bClosing; }
    bool ReachedFromOutside() const { return m_bReachedFromOutside; }
    bool IsThrottled() const { return m_bThrottled; }

    PeerSession& Session() { return m_session; }
    StorageWrapper& Storage() { return m_storage; }
    UnchokeScheduler& Choker() { return m_choker; }
    DownloadCoordinator& Coordinator() { return m_coordinator; }
    const std::string& OwnPeerId() const { return m_sPeerId; }
    const SHA1Hash& InfoHash() const { return m_infoHash; }
    uint32_t PieceCount() const { return m_settings.pieces; }
    RateMeasure& LocalUploadRate() { return m_localUploadRate; }
    RateMeasure& UploadRate() { return m_uploadRate; }

    // For PeerConnection.
    std::unique_ptr<UploadState> MakeUpload(PeerConnection& connection);
    PeerDownload* MakeDownload(PeerConnection& connection);
    void DropDownload(PeerDownload* download);
    void AccountUpload(uint32_t bytes);
    uint32_t CountPeerId(const std::string& peerId, const PeerConnection* except);
    void RegisterPeerId(const std::string& peerId);
    void UnregisterPeerId(const std::string& peerId);
    bool IsBadPeer(const std::string& address) const;
    void AddBadPeer(const std::string& address);
    void SetReachedFromOutside() { m_bReachedFromOutside = true; }
    uint32_t SamePeerAllowance() const { return m_settings.samePeerAllowance; }
    void SendHaveToAll(uint32_t piece);
    // Every live connection in handle order.
    std::vector<PeerConnection*> Connections();

    // The connection layer's callback; context is the manager itself, which its destruction
    // releases (ConnReleaseContext) before anything else goes, so no event reaches it after.
    static int OnEvent(ConnHandle handle, const sockaddr_in* remote, int event, void* context, const uint8_t* data,
                       uint32_t* length);

private:
    // What the connection layer said of one connection, kept in order until the session
    // thread's next step; a run of received bytes is one entry.
    struct InboundEvent
    {
        ConnHandle handle = 0;
        int event = 0;
        std::string bytes;
    };

    // Received bytes it does not take leave length at 0.
    int HandleEvent(ConnHandle handle, int event, const uint8_t* data, uint32_t& length);
    // Under m_mutex: takes the queued events and applies them to the connections.
    void ApplyInbound();
    void RemoveConnection(std::map<ConnHandle, std::unique_ptr<PeerConnection>>::iterator it, bool record);
    void RunUploadPump();

    PeerSession& m_session;
    DownloadCoordinator& m_coordinator;
    UnchokeScheduler& m_choker;
    StorageWrapper& m_storage;
    ConnectionManagerSettings m_settings;
    uint32_t m_nUploadCap = 0;
    uint32_t m_nDownloadCap = 0;
    RateMeasure m_uploadRate;
    RateMeasure m_localUploadRate;
    RateMeasure m_fastUploadRate;
    // Set by the session thread while the manager thread may already connect pending peers.
    std::atomic<uint16_t> m_nListenPort{0};
    bool m_bExactPort = true;
    std::string m_sPeerId;
    SHA1Hash m_infoHash;
    bool m_bThrottled = false;
    bool m_bReachedFromOutside = false;
    bool m_bListening = false;
    bool m_bListenerGone = false; // the layer dropped our listener when it failed to listen again
    std::atomic<bool> m_bClosing{false};
    uint32_t m_nThrottleEnd = 0;
    uint32_t m_nHistoryPurge = 0;
    uint32_t m_nAllowance = 55;
    std::recursive_mutex m_mutex;
    std::map<ConnHandle, std::unique_ptr<PeerConnection>> m_connections;
    std::vector<ConnectionSnapshot> m_history;
    ConnectionSnapshot m_httpEntry;
    std::map<std::string, uint32_t> m_peerIds;
    std::vector<std::string> m_badPeers;
    // The only lock the network thread takes here; held just to queue or take the events.
    std::mutex m_inboundMutex;
    std::vector<InboundEvent> m_inbound;
    std::map<ConnHandle, uint32_t> m_inboundBytes; // queued bytes by connection
};

} // namespace Velmoran::Downloader
