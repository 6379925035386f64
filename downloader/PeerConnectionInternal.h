// One TCP connection with another peer of a download, speaking the peer wire protocol: the
// 68-byte handshake, then length-prefixed messages 0 to 8 and keep-alives, no extensions. The
// manager feeds it received bytes and steps it; it parses, hands each message to its upload
// side (UploadState) or download side (PeerDownload), sends what they ask for and closes itself
// on a protocol fault, a limit or a time-out.
// Threading: every call runs with the connection manager's mutex held (the session thread steps
// and sends, the network thread constructs, feeds and closes); never two threads at once.
#pragma once

#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "downloader/PeerSessionInternal.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace Velmoran::Downloader
{

class ConnectionManager;
class UploadState;
class PeerDownload;
struct ConnectionSnapshot;

inline constexpr uint32_t k_handshakeLength = 68;
// A queued request waits while more than this is waiting to be sent on the connection: more
// than a block served and the small messages beside it.
inline constexpr uint64_t k_maxQueuedBytesForRequests = 65536;
inline constexpr uint8_t k_messageChoke = 0;
inline constexpr uint8_t k_messageUnchoke = 1;
inline constexpr uint8_t k_messageInterested = 2;
inline constexpr uint8_t k_messageNotInterested = 3;
inline constexpr uint8_t k_messageHave = 4;
inline constexpr uint8_t k_messageBitfield = 5;
inline constexpr uint8_t k_messageRequest = 6;
inline constexpr uint8_t k_messagePiece = 7;
inline constexpr uint8_t k_messageCancel = 8;

// Bad pieces after which a peer is closed and banned for the manager's life.
inline constexpr uint32_t k_maxBadPieces = 5;

class PeerConnection
{
public:
    PeerConnection(ConnectionManager& manager, ConnHandle handle);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    const std::string& Address() const { return m_sAddress; }
    uint32_t RemoteAddress() const { return m_nAddress; }
    uint16_t RemotePort() const { return m_nPort; }
    const std::string& PeerId() const { return m_sPeerId; }
    ConnHandle Handle() const { return m_hNetConn; }
    UploadState& Upload() { return *m_pUpload; }
    const UploadState& Upload() const { return *m_pUpload; }
    PeerDownload& Download() { return *m_pDownload; }
    const PeerDownload& Download() const { return *m_pDownload; }
    ConnectionManager& Manager() { return m_manager; }
    bool IsClosed() const { return m_bClosed; }
    bool IsLocallyInitiated() const { return m_bLocallyInitiated; }
    bool IsLocalPeer() const { return m_bLocalPeer; }
    bool HandshakeReceived() const { return m_bHandshakeReceived; }
    int64_t Uploaded() const { return m_nUploaded; }
    int64_t Downloaded() const { return m_nDownloaded; }
    uint32_t Age() const;
    uint32_t ConnectTime() const { return m_nConnectTime; }
    bool IsPrivateNetwork() const;
    size_t QueuedRequests() const { return m_requestQueue.size(); }

    bool CanSend() const;
    void OnData(const uint8_t* bytes, uint32_t count);
    void QueueRequest(uint32_t piece, uint32_t begin, uint32_t length);
    void DropQueuedRequests() { m_requestQueue.clear(); }

    void SendChoke();
    void SendUnchoke();
    void SendInterested();
    void SendNotInterested();
    void SendKeepAlive();
    void SendBitfield(const std::string& bits);
    void SendRequest(uint32_t piece, uint32_t begin, uint32_t length);
    void SendCancel(uint32_t piece, uint32_t begin, uint32_t length);
    void SendPiece(uint32_t piece, uint32_t begin, const uint8_t* data, uint32_t length);
    void SendHave(uint32_t piece);
    void SendHandshake();

    // False when the storage reports an I/O error or needs a restart; the connection stays.
    bool Step();
    void Close();
    void Snapshot(ConnectionSnapshot& snapshot) const;

    // The connection's own log.
    void Log(const std::string& text) const;

private:
    void SendBytes(const uint8_t* data, uint32_t length);
    void SendSimple(uint8_t id, const char* line);
    void SendTriple(uint8_t id, uint32_t piece, uint32_t begin, uint32_t length, const char* line);
    bool TakeHandshake();
    void ParseMessage(const uint8_t* message, uint32_t length);
    bool CheckPieceIndex(uint32_t piece, const char* line);

    ConnectionManager& m_manager;
    PeerSession& m_session;
    DownloaderLog m_log;
    std::string m_sAddress;
    uint32_t m_nAddress = 0; // network byte order
    uint16_t m_nPort = 0;    // host byte order
    std::string m_sPeerId;
    ConnHandle m_hNetConn;
    std::string m_sReceived;
    std::deque<BlockRequest> m_requestQueue;
    bool m_bLocallyInitiated = false;
    std::unique_ptr<UploadState> m_pUpload;
    PeerDownload* m_pDownload = nullptr; // owned by the coordinator
    bool m_bGreeted = false;
    bool m_bHandshakeReceived = false;
    bool m_bClosed = false;
    uint32_t m_nConnectTime = 0;
    uint32_t m_nLastPieceTime = 0;
    uint32_t m_nLastReceiveTime = 0;
    uint32_t m_nLastKeepAliveTime = 0;
    int64_t m_nUploadLimit = 0;
    int64_t m_nUploaded = 0;
    int64_t m_nDownloaded = 0;
    bool m_bLocalPeer = false;
};

// Whether an address (network byte order) lies in a private IPv4 range.
bool IsPrivateAddress(uint32_t address);

} // namespace Velmoran::Downloader
