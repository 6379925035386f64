/*
 * Speaks the BitTorrent peer protocol over one TCP connection. OnData only appends incoming bytes
 * to m_sReceived; Step later cuts that buffer into a handshake and length-prefixed messages, and
 * ParseMessage hands each message to the upload or download half of the connection. The Send
 * methods build the outgoing messages and pass them through SendBytes, which goes quiet once the
 * connection is closed. Step also applies the time-outs and limits that end a connection. The
 * handshake must be accepted before a message is parsed, and Close may be called from any depth,
 * because Step tests m_bClosed at the top of its loop.
 */
#include "downloader/PeerConnectionInternal.h"

#include "downloader/BitfieldInternal.h"
#include "downloader/ChokerInternal.h"
#include "downloader/ConnectionManagerInternal.h"
#include "downloader/DownloaderClockInternal.h"
#include "downloader/PeerDownloadInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Velmoran::Downloader
{

namespace
{

constexpr char k_protocolName[] = "BitTorrent protocol";
// Compared with a strict greater-than on whole seconds: an age of 29 still waits, an age of 30
// closes.
constexpr uint32_t k_handshakeTimeout = 29; // seconds; more than this closes
// The floor of the per-connection upload limit, in bytes, so that small downloads do not get a
// tiny one.
constexpr int64_t k_minUploadLimit = 2097152;
constexpr uint32_t k_maxId = k_messageCancel;

// Reads a big-endian word, the byte order of the protocol: 00 00 40 00 gives 16384. The casts keep
// a first byte of 0x80 or more from being shifted into the sign bit of an int.
uint32_t ReadWord(const uint8_t* bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

// The inverse of ReadWord: 16384 is written as 00 00 40 00, whatever the byte order of the
// machine.
void WriteWord(uint8_t* bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

std::string Triple(uint32_t piece, uint32_t begin, uint32_t length)
{
    return std::to_string(piece) + "," + std::to_string(begin) + "," + std::to_string(length);
}

} // namespace

bool IsPrivateAddress(uint32_t address)
{
    const uint32_t host = ntohl(address);
    const uint32_t first = host >> 24;
    const uint32_t second = (host >> 16) & 0xFF;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

PeerConnection::PeerConnection(ConnectionManager& manager, ConnHandle handle)
    : m_manager(manager), m_session(manager.Session()), m_hNetConn(handle)
{
    // Slot 0 is the remote end and slot 1 the local end. m_nAddress stays in network byte order,
    // as IsPrivateAddress expects, while m_nPort is converted to host order.
    sockaddr_in addresses[2]{};
    NetGetAddresses(handle, addresses);
    m_nAddress = addresses[0].sin_addr.s_addr;
    m_nPort = ntohs(addresses[0].sin_port);
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addresses[0].sin_addr, dotted, sizeof dotted);
    char text[32];
    std::snprintf(text, sizeof text, "%s:%u", dotted, static_cast<unsigned>(m_nPort));
    m_sAddress = text;
    const uint16_t localPort = ntohs(addresses[1].sin_port);
    // An accepted connection has our listening port as its local port, while an outgoing one gets
    // another port from the system. That difference is the only sign of direction used here.
    m_bLocallyInitiated = localPort != manager.ListenPort();

    const uint32_t now = TickSeconds();
    // All the timers start at the connect time, so a peer that has sent nothing yet gets the full
    // time-outs and not an immediate close.
    m_nConnectTime = m_nLastPieceTime = m_nLastReceiveTime = m_nLastKeepAliveTime = now;
    // A tenth of the download, but at least k_minUploadLimit: a total of 100,000,000 bytes gives
    // 10,000,000, a total of 5,000,000 gives 2,097,152. Step applies it only in capacity mode with
    // peers pending.
    m_nUploadLimit = std::max<int64_t>(static_cast<int64_t>(m_manager.Storage().GetTotalLength() / 10),
                                       k_minUploadLimit);
    m_pUpload = manager.MakeUpload(*this);
    m_pDownload = manager.MakeDownload(*this);

    std::string fileName = m_sAddress;
    std::replace(fileName.begin(), fileName.end(), ':', '-');
    m_log.Open(PrintableString(manager.OwnPeerId(), true), fileName + ".log");
    Log("Local port is " + std::to_string(localPort));
    m_session.LogLine("connected to: " + m_sAddress);
}

PeerConnection::~PeerConnection()
{
    // m_sPeerId is filled only where TakeHandshake also registers the id, so a connection refused
    // earlier has nothing to unregister.
    if (!m_sPeerId.empty())
        m_manager.UnregisterPeerId(m_sPeerId);
    m_manager.DropDownload(m_pDownload);
    m_pUpload.reset();
    // Close has already given the handle back when m_bClosed is set; the test keeps it from being
    // released twice.
    if (!m_bClosed)
        NetCloseConnection(m_hNetConn);
}

uint32_t PeerConnection::Age() const
{
    return TickSeconds() - m_nConnectTime;
}

bool PeerConnection::IsPrivateNetwork() const
{
    return IsPrivateAddress(m_nAddress);
}

void PeerConnection::Log(const std::string& text) const
{
    m_log.Write(text);
}

// True only when the send queue is completely empty and the manager does not throttle, so a caller
// that asks first adds data only after the earlier data has left.
bool PeerConnection::CanSend() const
{
    if (m_manager.IsThrottled())
        return false;
    return ConnQueuedBytes(m_hNetConn) == 0;
}

// Nothing is parsed here: a message may arrive in several parts, and Step waits until it is whole.
// Any bytes, even part of a message, restart the receive time-out.
void PeerConnection::OnData(const uint8_t* bytes, uint32_t count)
{
    m_sReceived.append(reinterpret_cast<const char*>(bytes), count);
    m_nLastReceiveTime = TickSeconds();
}

// The request is only queued. Step sends it once the download cap, the disk and the send queue
// allow it.
void PeerConnection::QueueRequest(uint32_t piece, uint32_t begin, uint32_t length)
{
    m_requestQueue.push_back({piece, begin, length});
}

void PeerConnection::SendBytes(const uint8_t* data, uint32_t length)
{
    if (!m_bClosed)
        NetSend(m_hNetConn, data, length);
}

// For messages without a payload: the length word is 1 and counts just the id byte.
void PeerConnection::SendSimple(uint8_t id, const char* line)
{
    Log(line);
    uint8_t message[5] = {0, 0, 0, 1, id};
    SendBytes(message, sizeof message);
}

// Request and cancel share this layout. The length word of 13 covers the id and three words (1 +
// 12) but not itself, which makes 17 bytes on the wire.
void PeerConnection::SendTriple(uint8_t id, uint32_t piece, uint32_t begin, uint32_t length, const char* line)
{
    Log(line + Triple(piece, begin, length));
    uint8_t message[17];
    WriteWord(message, 13);
    message[4] = id;
    WriteWord(message + 5, piece);
    WriteWord(message + 9, begin);
    WriteWord(message + 13, length);
    SendBytes(message, sizeof message);
}

void PeerConnection::SendChoke() { SendSimple(k_messageChoke, "sent choke"); }
void PeerConnection::SendUnchoke() { SendSimple(k_messageUnchoke, "sent unchoke"); }
void PeerConnection::SendInterested() { SendSimple(k_messageInterested, "sent interested"); }
void PeerConnection::SendNotInterested() { SendSimple(k_messageNotInterested, "sent not interested"); }

// A keep-alive is a bare length word of zero, with no id; ParseMessage ignores the same message
// coming in.
void PeerConnection::SendKeepAlive()
{
    Log("sent keepalive");
    const uint8_t message[4] = {0, 0, 0, 0};
    SendBytes(message, sizeof message);
}

void PeerConnection::SendBitfield(const std::string& bits)
{
    Log("sent bitfield");
    uint8_t header[5];
    // The length counts the id byte too: a bitfield of 13 bytes is announced as 14.
    WriteWord(header, static_cast<uint32_t>(bits.size() + 1));
    header[4] = k_messageBitfield;
    SendBytes(header, sizeof header);
    SendBytes(reinterpret_cast<const uint8_t*>(bits.data()), static_cast<uint32_t>(bits.size()));
}

void PeerConnection::SendRequest(uint32_t piece, uint32_t begin, uint32_t length)
{
    SendTriple(k_messageRequest, piece, begin, length, "sent request: ");
}

void PeerConnection::SendCancel(uint32_t piece, uint32_t begin, uint32_t length)
{
    SendTriple(k_messageCancel, piece, begin, length, "sent cancel: ");
}

void PeerConnection::SendPiece(uint32_t piece, uint32_t begin, const uint8_t* data, uint32_t length)
{
    Log("sent piece: " + Triple(piece, begin, length));
    m_nUploaded += length;
    uint8_t header[13];
    // The 9 is the id byte plus the piece and begin words: a block of 16384 bytes is announced as
    // 16393. The header must go out directly before the data, since the peer reads both as one
    // message.
    WriteWord(header, length + 9);
    header[4] = k_messagePiece;
    WriteWord(header + 5, piece);
    WriteWord(header + 9, begin);
    SendBytes(header, sizeof header);
    SendBytes(data, length);
    m_manager.AccountUpload(length);
    if (m_bLocalPeer)
        m_manager.LocalUploadRate().Update(static_cast<int32_t>(length));
    m_session.LogLine("sent piece " + Triple(piece, begin, length) + " to " + m_sAddress);
}

void PeerConnection::SendHave(uint32_t piece)
{
    Log("sent have: " + std::to_string(piece));
    uint8_t message[9];
    WriteWord(message, 5);
    message[4] = k_messageHave;
    WriteWord(message + 5, piece);
    SendBytes(message, sizeof message);
}

// The layout is fixed: the length byte 19, the protocol name, 8 reserved bytes, the info hash at
// offset 28 and the peer id at 48. The reserved bytes stay zero from the initialiser, and so does
// the tail of an id shorter than 20 bytes.
void PeerConnection::SendHandshake()
{
    Log("sent handshake");
    uint8_t message[k_handshakeLength] = {};
    message[0] = 19;
    std::memcpy(message + 1, k_protocolName, 19);
    const SHA1Hash& hash = m_manager.InfoHash();
    std::memcpy(message + 28, hash.data(), hash.size());
    const std::string& id = m_manager.OwnPeerId();
    std::memcpy(message + 48, id.data(), std::min<size_t>(id.size(), 20));
    SendBytes(message, sizeof message);
}

// May be called repeatedly; only the first call acts. This matters because ParseMessage can close
// the connection while Step is still running and may reach another Close. The handle must not be
// used after this.
void PeerConnection::Close()
{
    if (m_bClosed)
        return;
    m_bClosed = true;
    Log("closing connection...");
    if (!NetIsClosed(m_hNetConn))
    {
        Log("closed m_hNetConn");
        NetClose(m_hNetConn);
    }
    else
    {
        Log("connection was already closed");
    }
    NetCloseConnection(m_hNetConn);
}

// Needs at least k_handshakeLength bytes in m_sReceived, which Step checks first, because the
// offsets are read without another test. It leaves the bytes in the buffer for Step to erase. On
// false, no id has been stored or registered, and Step closes the connection.
bool PeerConnection::TakeHandshake()
{
    Log("processing handshake");
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(m_sReceived.data());
    if (bytes[0] != 19)
        return false;
    const SHA1Hash& hash = m_manager.InfoHash();
    if (std::memcmp(bytes + 28, hash.data(), hash.size()) != 0)
        return false;
    const std::string id(m_sReceived, 48, 20);
    Log("PeerID: " + PrintableString(id, false));
    // Our own id comes back from trackers that list every requester to itself, and from a host
    // name that does not resolve to the listening address: such a connection is to ourselves.
    if (id == m_manager.OwnPeerId() || m_manager.CountPeerId(id, this) >= m_manager.SamePeerAllowance())
    {
        Log("already connected to this peer");
        return false;
    }
    // The key is the address with its port, the same string that Step passes to AddBadPeer after
    // too many bad pieces.
    if (m_manager.IsBadPeer(m_sAddress))
    {
        Log("dirty peer! peer sent bad data before");
        return false;
    }
    m_sPeerId = id;
    m_bLocalPeer = m_session.IsLocalPeer(id);
    m_manager.RegisterPeerId(id);
    // Only a connection the peer opened, and not one from a local peer, counts as evidence that
    // our listening port can be reached from outside.
    if (!m_bLocallyInitiated && !m_bLocalPeer)
        m_manager.SetReachedFromOutside();
    return true;
}

bool PeerConnection::CheckPieceIndex(uint32_t piece, const char* line)
{
    if (piece < m_manager.PieceCount())
        return true;
    Log(line);
    Close();
    return false;
}

// Takes one message without its length word; length counts the id and the payload. The pointer
// leads into m_sReceived, so the buffer must not change until this returns. A malformed message
// closes the connection, which the caller notices through m_bClosed, as there is no return value.
void PeerConnection::ParseMessage(const uint8_t* message, uint32_t length)
{
    // A keep-alive has no id byte, so message[0] must not be read.
    if (length == 0)
        return;
    const uint8_t id = message[0];
    if (id > k_maxId)
    {
        Log("got unknown message");
        Close();
        return;
    }
    const auto invalidSize = [&](const char* line) {
        Log(line + std::to_string(length));
        Close();
    };
    switch (id)
    {
    case k_messageChoke:
        Log("recv choke");
        m_pDownload->GotChoke();
        break;
    case k_messageUnchoke:
        Log("recv unchoke");
        m_pDownload->GotUnchoke();
        break;
    case k_messageInterested:
        Log("recv interested");
        m_pUpload->GotInterested();
        m_session.MarkFirstPiece();
        break;
    case k_messageNotInterested:
        Log("recv not interested");
        m_pUpload->GotNotInterested();
        break;
    case k_messageHave: {
        if (length != 5)
            return invalidSize("Invalid size for a have msg:");
        const uint32_t piece = ReadWord(message + 1);
        if (piece >= m_manager.PieceCount())
        {
            Log("peer sent a HAVE for a piece > numPieces!");
            Close();
            return;
        }
        Log("recv have " + std::to_string(piece));
        m_pDownload->GotHave(piece);
        break;
    }
    case k_messageBitfield: {
        // Trailing spare bits are accepted, too few are not: 100 pieces need 13 bytes (104 bits),
        // and 12 bytes (96 bits) close the connection. The 64-bit product cannot wrap.
        const uint64_t bits = static_cast<uint64_t>(length - 1) * 8;
        if (bits < m_manager.PieceCount())
        {
            Log("bitfield received was too small!");
            Close();
            return;
        }
        Bitfield have = Bitfield::FromBytes(static_cast<int32_t>(m_manager.PieceCount()), message + 1, length - 1);
        Log("recv bitfield");
        Log("peer missing total: " + std::to_string(have.Missing()) + " of " +
            std::to_string(m_manager.PieceCount()));
        m_pDownload->GotBitfield(have);
        break;
    }
    case k_messageRequest:
    case k_messageCancel: {
        const bool request = id == k_messageRequest;
        if (length != 13)
            return invalidSize(request ? "Invalid size for a request msg:" : "Invalid size for a cancel msg:");
        const uint32_t piece = ReadWord(message + 1);
        const uint32_t begin = ReadWord(message + 5);
        const uint32_t blockLength = ReadWord(message + 9);
        if (piece >= m_manager.PieceCount())
        {
            Log((request ? "Request asked for piece > numPieces:" : "Cancel index > numPieces:") +
                std::to_string(piece));
            Close();
            return;
        }
        Log((request ? "recv request: " : "recv cancel: ") + Triple(piece, begin, blockLength));
        if (request)
            m_pUpload->GotRequest(piece, begin, blockLength);
        else
            m_pUpload->GotCancel(piece, begin, blockLength);
        break;
    }
    case k_messagePiece: {
        // Exactly 9 would be a block without data; from 10 on, blockLength is at least 1, and the
        // subtraction below cannot wrap.
        if (length <= 9)
            return invalidSize("Invalid size for a piece msg:");
        const uint32_t piece = ReadWord(message + 1);
        const uint32_t begin = ReadWord(message + 5);
        const uint32_t blockLength = length - 9;
        Log("recv piece: " + Triple(piece, begin, blockLength));
        m_session.LogLine("recv piece: " + Triple(piece, begin, blockLength));
        m_nLastPieceTime = TickSeconds();
        m_nDownloaded += blockLength;
        if (piece >= m_manager.PieceCount())
        {
            Log("Piece msg index > numPieces:" + std::to_string(piece));
            Close();
            return;
        }
        // With a full disk the block goes to DropBlock in place of GotPiece, and no have is
        // announced. The connection stays open.
        if (m_session.IsDiskFull())
        {
            m_pDownload->DropBlock(piece, begin, blockLength);
            return;
        }
        // The other peers are told of the piece only when GotPiece returns true, not for each
        // block.
        if (m_pDownload->GotPiece(piece, begin, blockLength, message + 9))
            m_manager.SendHaveToAll(piece);
        break;
    }
    default:
        break;
    }
}

// Runs the connection as far as the buffered bytes allow, with at most one queued request sent and
// one message parsed per pass. False means that the storage has an I/O error or needs a restart;
// every other outcome, a closed connection included, returns true.
bool PeerConnection::Step()
{
    StorageWrapper& storage = m_manager.Storage();
    bool first = true;
    for (;;)
    {
        if (m_bClosed || m_session.IsStopping())
            return true;
        // Looked up again on each pass while discovery is active, because a peer may become known
        // as local after its handshake.
        if (m_session.IsLocalDiscoveryActive())
            m_bLocalPeer = m_session.IsLocalPeer(m_sPeerId);
        m_pUpload->Flush();
        if (NetIsClosed(m_hNetConn))
        {
            Log("Connection handle was closed.");
            Close();
            return true;
        }
        // We greet without waiting for the other side's handshake, whichever side opened the
        // connection.
        if (first && !m_bGreeted)
        {
            SendHandshake();
            m_bGreeted = true;
        }
        first = false;
        const uint32_t now = TickSeconds();
        if (!m_bHandshakeReceived)
        {
            if (now - m_nConnectTime > k_handshakeTimeout)
            {
                Close();
                return true;
            }
            if (m_sReceived.size() < k_handshakeLength)
                return true;
            m_bHandshakeReceived = true;
            if (!TakeHandshake())
            {
                Log("Invalid handshake");
                Close();
                return true;
            }
            // Our bitfield goes out only now: a peer that reads its first bytes late and finds
            // more than a handshake there drops the connection.
            if (storage.DoIHaveAnything())
                SendBitfield(storage.GetHaveList().ToString());
            m_manager.Choker().ConnectionMade(*this);
            // Bytes after the handshake already belong to the next message and must stay. They are
            // parsed by the next call of Step.
            m_sReceived.erase(0, k_handshakeLength);
            return true;
        }
        if (now - m_nLastKeepAliveTime >= m_manager.KeepAliveInterval())
        {
            SendKeepAlive();
            m_nLastKeepAliveTime = now;
        }
        // The signed difference keeps the test right when the tick counter wraps, and makes a
        // deadline still ahead negative and not huge. With a last receipt at 100 and a time-out of
        // 300, a now of 400 stays and 401 closes.
        if (static_cast<int32_t>(now - (m_nLastReceiveTime + m_manager.ReceiveTimeout())) > 0)
        {
            Close();
            return true;
        }
        // A peer that sends no pieces is dropped only while we still need data and its slot is
        // wanted, that is, when at least three quarters of the allowance is in use. With an
        // allowance of 10 that means 7 connections (30 / 4, rounded down).
        if (storage.GetAmountLeft() != 0 &&
            m_manager.HandshakenCount() >= 3 * m_manager.CurrentAllowance() / 4 &&
            static_cast<int32_t>(now - (m_nLastPieceTime + m_manager.IdleTimeout())) > 0)
        {
            Close();
            return true;
        }
        // A seed wants nothing from us, so the connection has no use once we are complete or do
        // not download from peers.
        if (m_pDownload->IsSeed())
        {
            const SessionParameters& parameters = m_session.Parameters();
            if (parameters.peerConnectionFlag != 0 || storage.GetAmountLeft() == 0 ||
                parameters.peerDownloadDisabled != 0)
            {
                Close();
                return true;
            }
        }
        // A cap of 0 means no cap.
        const uint32_t cap = m_manager.DownloadCap();
        // A peer that reads less than it makes us send (a choke/unchoke flood answered with
        // requests) would otherwise grow our send queue without bound.
        if (!m_requestQueue.empty() && (cap == 0 || m_session.DownloadRate() < cap) && !m_session.IsDiskFull() &&
            ConnQueuedBytes(m_hNetConn) < k_maxQueuedBytesForRequests)
        {
            // One request per pass: the loop goes round again only after a whole message was taken
            // from the buffer, so a long queue drains over several passes and calls.
            const BlockRequest request = m_requestQueue.front();
            m_requestQueue.pop_front();
            SendRequest(request.piece, request.begin, request.length);
        }
        if (m_sReceived.size() < 4)
            return true;
        const uint32_t length = ReadWord(reinterpret_cast<const uint8_t*>(m_sReceived.data()));
        // Unsigned: a length of 2^31 or more would otherwise wait for ever while the buffer grows.
        if (length > m_manager.MaxMessage())
        {
            Log("peer trying to send too much data:" + std::to_string(length));
            Close();
            return true;
        }
        // The message is not complete yet; its length word stays in the buffer and is read again
        // next time. The subtraction cannot wrap, as at least 4 bytes are there.
        if (m_sReceived.size() - 4 < length)
            return true;
        ParseMessage(reinterpret_cast<const uint8_t*>(m_sReceived.data()) + 4, length);
        // Erased only after parsing, since ParseMessage reads straight from this buffer. A
        // keep-alive removes just its 4 bytes.
        m_sReceived.erase(0, static_cast<size_t>(length) + 4);
        if (storage.HasIOError() || storage.NeedsRestart())
            return false;
        if (m_pDownload->BadPieces() > k_maxBadPieces)
        {
            Log("Peer sent too many bad pieces");
            m_session.LogLine("Peer sent too many bad pieces");
            m_manager.AddBadPeer(m_sAddress);
            Close();
            return true;
        }
        const SessionParameters& parameters = m_session.Parameters();
        const size_t pending = m_session.PendingPeerCount();
        // While other peers wait for a slot, a connection has a limited life, shorter the longer
        // the queue is. Without waiting peers neither limit applies.
        if (parameters.UsesCapacityMode() && pending != 0)
        {
            // At least 1, because it is the divisor below.
            const uint32_t allowance = std::max<uint32_t>(m_manager.CurrentAllowance(), 1);
            // The division is between integers: 10 pending with an allowance of 4 gives 2, hence
            // (6 - 2) * 30 = 120 seconds. Fewer pending than the allowance gives 0 and 180
            // seconds; five times the allowance or more gives the minimum of 30.
            const float ratio = std::min(static_cast<float>(pending / allowance), 5.0f);
            const uint32_t limit = static_cast<uint32_t>((6.0f - ratio) * 30.0f);
            if (m_nUploaded > m_nUploadLimit || now - m_nConnectTime > limit)
            {
                Log("Peer got too many bytes or too long duration: bytes=" +
                    std::to_string(static_cast<uint32_t>(m_nUploadLimit)) + ", time=" + std::to_string(limit));
                Close();
                return true;
            }
        }
    }
}

void PeerConnection::Snapshot(ConnectionSnapshot& snapshot) const
{
    snapshot.address = m_sAddress;
    snapshot.peerId = m_sPeerId;
    snapshot.locallyInitiated = m_bLocallyInitiated;
    snapshot.chokedByPeer = m_pDownload->IsChoked();
    snapshot.chokingPeer = m_pUpload->IsChoked();
    snapshot.interested = m_pDownload->IsInterested();
    snapshot.peerInterested = m_pUpload->IsInterested();
    snapshot.closed = m_bClosed;
    snapshot.uploaded = m_nUploaded;
    snapshot.uploadRate = m_pUpload->Rate();
    snapshot.downloaded = m_nDownloaded;
    snapshot.downloadRate = m_pDownload->Rate();
    snapshot.peerShare = m_pDownload->PeerShare();
    snapshot.age = Age();
    snapshot.connectTime = m_nConnectTime;
    // After Close the handle has been given back and must not be asked for its queue.
    snapshot.queuedBytes = m_bClosed ? 0 : ConnQueuedBytes(m_hNetConn);
    snapshot.uploadRequests = static_cast<uint32_t>(m_pUpload->QueuedCount());
    snapshot.downloadRequests = m_pDownload->Outstanding();
    snapshot.badPieces = m_pDownload->BadPieces();
    snapshot.localPeer = m_bLocalPeer;
}

} // namespace Velmoran::Downloader
