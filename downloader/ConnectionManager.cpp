/*
 * Keeps the peer connections of one download: it starts outgoing connects, listens for incoming
 * ones, and steps, counts and reports on the live peers. The layer's events reach HandleEvent,
 * which queues them under m_inboundMutex; StepConnections later takes the queue over under
 * m_mutex, applies it to the PeerConnection objects, steps each one and removes those that closed.
 * Upload accounting can set a throttle, and the same step runs the upload pump once that has
 * expired. Stop drops connections and queue but keeps the listen port, so that Restart can open it
 * again.
 */
#include "downloader/ConnectionManagerInternal.h"

#include "downloader/ChokerInternal.h"
#include "downloader/DownloaderClockInternal.h"
#include "downloader/PeerConnectionInternal.h"
#include "downloader/PeerDownloadInternal.h"
#include "downloader/StringTableInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>

namespace Velmoran::Downloader
{

namespace
{

// Deadline of the ordinary connect. The extra connect that Connect may start before it has no
// deadline.
constexpr uint32_t k_connectTimeoutMilliseconds = 12500;
constexpr uint32_t k_connectingBlock = 60000;   // ms a connect in progress blocks another
constexpr uint32_t k_failedBlock = 600000;      // ms a failed connect blocks another
constexpr uint32_t k_historyPurgeSeconds = 15;
// Once peers have reached us from outside, this share of the allowance is what we aim for: 80
// gives 20.
constexpr float k_reachedAllowanceShare = 0.25f;
constexpr double k_fastUploadFactor = 5.0;
// Received bytes of one connection the session has not taken yet, beyond which it takes no more:
// far above what a step's pace lets in, and a bound on a peer that floods us.
constexpr uint32_t k_inboundLimit = 256 * 1024;

// Gives this machine's own address in network byte order, or 0 when its name cannot be read. The
// buffer is zeroed and one byte is held back, so a name cut short still ends in a null. Connect
// has turned down address 0 before it compares, so a failure here matches no peer.
uint32_t LocalHostAddress()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return 0;
    return NetResolve(name);
}

} // namespace

// The upload limit arrives in units of 1024 bytes and is kept in bytes: 100 becomes 102400. A
// negative limit becomes 0, which AccountUpload takes as no limit.
ConnectionManager::ConnectionManager(PeerSession& session, DownloadCoordinator& coordinator,
                                     UnchokeScheduler& choker, StorageWrapper& storage,
                                     const ConnectionManagerSettings& settings, const std::string& peerId,
                                     const SHA1Hash& infoHash)
    : m_session(session), m_coordinator(coordinator), m_choker(choker), m_storage(storage), m_settings(settings),
      m_nUploadCap(static_cast<uint32_t>(std::max(settings.uploadRateLimit, 0)) * 1024),
      m_uploadRate(settings.ratePeriod, settings.rateFudge), m_localUploadRate(settings.ratePeriod, settings.rateFudge),
      m_fastUploadRate(settings.ratePeriod, settings.rateFudge), m_sPeerId(peerId), m_infoHash(infoHash),
      m_nAllowance(settings.allowance)
{
    // The address of the HTTP entry is fixed here; ConnectionList fills in the figures each time
    // it reports the entry.
    m_httpEntry.address = GetDownloaderString("HTTPDirectDownload");
}

ConnectionManager::~ConnectionManager()
{
    // Waits for a handler running on the network thread, and leaves no record that could call
    // this address again: a manager made later at it hears only its own events.
    ConnReleaseContext(this);
    // Runs after the release, so no handler can add to the queue that Stop empties or touch the
    // members about to be destroyed.
    Stop();
}

// A negative setting gives 0; a plain cast would turn -1 into 4294967295.
uint32_t ConnectionManager::MaxMessage() const
{
    return static_cast<uint32_t>(std::max(m_settings.maxMessageLength, 0));
}

void ConnectionManager::SetPeerId(const std::string& peerId)
{
    std::lock_guard lock(m_mutex);
    m_sPeerId = peerId;
}

// Without exact, the port above the given one is used: 3724 listens on 3725. The flag is kept for
// Restart, which then tries one port further. The port is stored only on success, so m_nListenPort
// stays 0 until a listener has been made, and Restart relies on that.
bool ConnectionManager::Listen(uint16_t port, bool exact)
{
    m_bExactPort = exact;
    const uint16_t target = exact ? port : static_cast<uint16_t>(port + 1);
    if (NetListen(target, &ConnectionManager::OnEvent, this, 1) == 0)
        return false;
    m_nListenPort = target;
    m_bListening = true;
    return true;
}

// Starts up to two connects to one peer, or none when we are closing, the name does not resolve,
// the address is our own listener or the session filters it. A connection object is not made here:
// that waits for the connected event in ApplyInbound.
void ConnectionManager::Connect(const std::string& address, uint16_t port, const std::string&)
{
    if (m_bClosing)
        return;
    const uint32_t ip = NetResolve(address.c_str());
    if (ip == 0)
        return;
    // Both ports are still in host byte order here; htons comes further down, for the layer.
    if (ip == LocalHostAddress() && port == m_nListenPort)
        return;
    if (m_session.IsPeerFiltered(ip))
        return;
    in_addr dotted{};
    dotted.s_addr = ip;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &dotted, text, sizeof text);
    const std::string name = std::string(text) + ":" + std::to_string(port);
    const uint16_t networkPort = htons(port);
    // The history is read before the extra connect: that connect records itself as started,
    // and must not be what keeps the ordinary one from being made.
    uint32_t event = 0;
    uint32_t tick = 0;
    const bool known = ConnGetAddressHistory(ip, networkPort, &event, &tick) != 0;
    // An allowance above 1 buys a connect that ignores the address history. Its default pacing
    // means no deadline and priority 0, so it waits its paced turn. If the layer refuses it, the
    // ordinary connect is not tried either.
    if (m_settings.samePeerAllowance > 1)
    {
        if (NetConnect(ip, networkPort, &ConnectionManager::OnEvent, this, nullptr, 0, ConnectPacing{}) == 0)
        {
            m_session.LogLine(" - could not start a connection to " + name);
            return;
        }
        m_session.LogLine("attempting to connect to " + name);
    }
    if (known)
    {
        // Unsigned subtraction stays right when the millisecond tick wraps: a start noted at
        // 4294967000 and read at 704 is 1000 ms old. Of the history codes, a recent start and a
        // recent failure hold the connect back; an address that was connected or accepted does
        // not.
        const uint32_t age = TickMilliseconds() - tick;
        if (event == k_addressConnectStarted && age < k_connectingBlock)
        {
            m_session.LogLine(" - already trying to connect to " + name);
            return;
        }
        if (event == k_addressConnectFailed && age < k_failedBlock)
        {
            m_session.LogLine(" - previously failed to connect to " + name);
            return;
        }
    }
    if (NetConnect(ip, networkPort, &ConnectionManager::OnEvent, this, nullptr, 0,
                   ConnectPacing{.timeoutMilliseconds = k_connectTimeoutMilliseconds}) == 0)
    {
        // The layer has stopped or has no free slot: nothing was started, so nothing will report.
        m_session.LogLine(" - could not start a connection to " + name);
        return;
    }
    m_session.LogLine("attempting to connect to " + name);
}

// The layer's entry point, with the manager as its context. Length is null for events without a
// count, so a local zero takes its place and HandleEvent can work on a reference; a failed
// connect's error number is passed on but not used.
int ConnectionManager::OnEvent(ConnHandle handle, const sockaddr_in*, int event, void* context, const uint8_t* data,
                               uint32_t* length)
{
    uint32_t none = 0;
    return static_cast<ConnectionManager*>(context)->HandleEvent(handle, event, data,
                                                                 length != nullptr ? *length : none);
}

int ConnectionManager::HandleEvent(ConnHandle handle, int event, const uint8_t* data, uint32_t& length)
{
    // The network thread only queues: the session thread holds m_mutex while it parses, hashes
    // and writes, and a receive that waited for it would hold every other connection's too.
    int result = 0;
    {
        std::lock_guard inbound(m_inboundMutex);
        // While closing, events are dropped and length is left as it was, which tells the layer
        // that all offered bytes were consumed.
        if (!m_bClosing)
        {
            switch (event)
            {
            case k_connEventConnected:
            case k_connEventClosed:
            case k_connEventFailed:
                result = 1;
                m_inbound.push_back({.handle = handle, .event = event, .bytes = {}});
                break;
            case k_connEventData: {
                result = 1;
                if (data == nullptr || length == 0)
                    break;
                // A connection whose bytes the session has not taken yet takes no more: the
                // layer keeps them, and stops reading the socket once it holds enough.
                uint32_t& queued = m_inboundBytes[handle];
                // The limit is tested before the new bytes are added, so the last offer taken may
                // pass it: with 262143 bytes queued, an offer of 8192 is still taken whole and
                // makes 270335.
                if (queued >= k_inboundLimit)
                {
                    length = 0;
                    break;
                }
                queued += length;
                // Bytes join the newest entry only when it is data of the same connection. Looking
                // further back would move them ahead of other events, such as a close. Data from
                // A, then B, then A again stays three entries.
                if (!m_inbound.empty() && m_inbound.back().handle == handle && m_inbound.back().event == event)
                    m_inbound.back().bytes.append(reinterpret_cast<const char*>(data), length);
                else
                    m_inbound.push_back({.handle = handle,
                                         .event = event,
                                         .bytes = std::string(reinterpret_cast<const char*>(data), length)});
                break;
            }
            default:
                break;
            }
        }
    }
    return result;
}

// Applies the queued events in the order they came; the caller holds m_mutex. The queue is swapped
// out so that the network thread can go on queueing while peers parse. Clearing the byte counts at
// the same time lets each connection queue up to the limit again.
void ConnectionManager::ApplyInbound()
{
    std::vector<InboundEvent> events;
    {
        std::lock_guard inbound(m_inboundMutex);
        events.swap(m_inbound);
        m_inboundBytes.clear();
    }
    for (const InboundEvent& inbound : events)
    {
        // Tested before each event, so that closing part way through drops the rest of the batch.
        if (m_bClosing)
            return;
        const ConnHandle handle = inbound.handle;
        // Looked up anew for each event, because a connected event earlier in the batch may have
        // added the handle.
        const auto it = m_connections.find(handle);
        switch (inbound.event)
        {
        // Covers our own connects and accepted ones alike. If the record has lost its socket by
        // now, the addresses stay zero. The limit here is the full allowance, not the reduced
        // share of CurrentAllowance. A handle that already has an entry is left alone.
        case k_connEventConnected: {
            sockaddr_in addresses[2]{};
            NetGetAddresses(handle, addresses);
            if (!m_session.IsPeerFiltered(addresses[0].sin_addr.s_addr) && m_connections.size() < m_nAllowance &&
                it == m_connections.end())
            {
                m_connections.emplace(handle, std::make_unique<PeerConnection>(*this, handle));
            }
            else if (it == m_connections.end() && !NetIsClosed(handle))
            {
                // The peer is filtered or there is no room. No entry was made, so later events of
                // this handle find nothing and are ignored.
                NetCloseConnection(handle);
            }
            break;
        }
        // The entry stays in the map for StepConnections to remove in the pass that follows. A
        // connect that failed outright never got an entry, so nothing happens for it.
        case k_connEventClosed:
        case k_connEventFailed:
            if (it != m_connections.end())
                it->second->Close();
            break;
        case k_connEventData:
            if (it != m_connections.end())
                it->second->OnData(reinterpret_cast<const uint8_t*>(inbound.bytes.data()),
                                   static_cast<uint32_t>(inbound.bytes.size()));
            break;
        default:
            break;
        }
    }
}

// Ends one connection and invalidates the iterator. The object is moved out of the map first, so
// it outlives its entry: the choker is told after the erase, while the object it is handed still
// exists.
void ConnectionManager::RemoveConnection(std::map<ConnHandle, std::unique_ptr<PeerConnection>>::iterator it,
                                         bool record)
{
    std::unique_ptr<PeerConnection> connection = std::move(it->second);
    if (record)
    {
        // Taken before Close and Lost run, so the record shows the connection as it was ahead of
        // the teardown; the closed flag is therefore set by hand.
        ConnectionSnapshot snapshot;
        connection->Snapshot(snapshot);
        snapshot.closed = true;
        m_history.push_back(snapshot);
    }
    connection->Close();
    connection->Download().Lost();
    m_connections.erase(it);
    // The choker hears of the loss only if the peer's handshake had come in.
    if (connection->HandshakeReceived())
        m_choker.ConnectionLost(*connection);
    connection.reset();
}

// One pass over the peers: apply queued events, step each connection, remove the closed ones.
// False means that a step failed while the storage reports an I/O error or asks for a restart;
// other failed steps do not end the pass.
bool ConnectionManager::StepConnections()
{
    std::lock_guard lock(m_mutex);
    ApplyInbound();
    auto it = m_connections.begin();
    while (it != m_connections.end())
    {
        if (m_session.IsStopping())
            break;
        PeerConnection& connection = *it->second;
        if (!connection.Step() && (m_storage.HasIOError() || m_storage.NeedsRestart()))
            return false;
        if (connection.IsClosed())
        {
            RemoveConnection(it, true);
            // The removal invalidated the iterator, so the walk starts over and earlier peers are
            // stepped again. With A, B and C, and B closed, the steps run A, B, A, C.
            it = m_connections.begin();
            continue;
        }
        ++it;
    }
    // The signed difference keeps the comparison right when the second counter wraps.
    if (m_bThrottled && static_cast<int32_t>(TickSeconds() - m_nThrottleEnd) >= 0)
        RunUploadPump();
    return true;
}

void ConnectionManager::RoundRobin()
{
    std::lock_guard lock(m_mutex);
    m_choker.RoundRobin();
}

// Books sent bytes and sets the throttle once the measured rate passes the threshold. With a cap
// of 102400 bytes the threshold is that cap, or 512000 under the fast profile. A threshold of 0
// means no limit.
void ConnectionManager::AccountUpload(uint32_t bytes)
{
    m_uploadRate.Update(static_cast<int32_t>(bytes));
    const bool fast = m_session.Profile() == SettingsProfile::k_fast;
    if (fast)
        m_fastUploadRate.Update(static_cast<int32_t>(bytes));
    uint32_t threshold = m_nUploadCap;
    if (fast)
        threshold = static_cast<uint32_t>(k_fastUploadFactor * m_nUploadCap);
    if (threshold == 0)
        return;
    if (m_uploadRate.GetRate(0) > threshold)
    {
        const uint32_t delay = m_uploadRate.ThrottleDelay(threshold);
        // A delay of 0 seconds leaves the throttle off. Otherwise StepConnections restarts the
        // uploads once the end time is reached.
        if (delay != 0)
        {
            m_bThrottled = true;
            m_nThrottleEnd = TickSeconds() + delay;
        }
    }
}

// Flushes the slowest ready upload again and again until nothing is ready, the rate is over the
// cap or AccountUpload throttles once more. The caller holds m_mutex. The peers are compared
// afresh each round, since a flush can change rates and leave a peer with no requests.
void ConnectionManager::RunUploadPump()
{
    m_bThrottled = false;
    while (!m_bThrottled)
    {
        PeerConnection* slowest = nullptr;
        int64_t slowestRate = 0;
        for (const auto& [handle, connection] : m_connections)
        {
            UploadState& upload = connection->Upload();
            if (connection->IsClosed() || upload.IsChoked() || !upload.HasRequests() || !connection->CanSend())
                continue;
            const int64_t rate = static_cast<int64_t>(upload.Rate());
            // The strict comparison lets the first in handle order win a tie: of the rates 900,
            // 300 and 300, the second connection is chosen.
            if (slowest == nullptr || rate < slowestRate)
            {
                slowest = connection.get();
                slowestRate = rate;
            }
        }
        if (slowest == nullptr)
            break;
        slowest->Upload().Flush();
        if (m_uploadRate.CurrentRate() > m_nUploadCap)
            break;
    }
}

// Safe to call again: the listener is switched off only if it was on, and the rest finds empty
// containers. m_nListenPort is kept for Restart.
void ConnectionManager::Stop()
{
    std::lock_guard lock(m_mutex);
    m_bClosing = true;
    if (m_bListening)
    {
        // Switching off fails only when the layer has stopped, which closed the listener already.
        (void)NetSetListening(m_nListenPort, 0, 1);
        m_bListening = false;
    }
    // A handler queues only under m_inboundMutex with m_bClosing clear: one under way now is
    // cleared here, and one after sees m_bClosing.
    {
        std::lock_guard inbound(m_inboundMutex);
        m_inbound.clear();
        m_inboundBytes.clear();
    }
    // RemoveConnection erases the entry it is given, so taking the first one each time empties the
    // map. These connections leave no history.
    while (!m_connections.empty())
        RemoveConnection(m_connections.begin(), false);
}

// Opens the listener again after Stop and allows events and connects once more. The result speaks
// of listening only; it is true when no port was ever opened and an exact one was asked for.
bool ConnectionManager::Restart()
{
    std::lock_guard lock(m_mutex);
    bool listening = true;
    const uint16_t port = m_nListenPort;
    if (port != 0)
    {
        // Another program may have taken the port while we were stopped. The layer then drops the
        // listener, so the next restart makes a new one, with our callback.
        listening = m_bListenerGone ? NetListen(port, &ConnectionManager::OnEvent, this, 1) != 0
                                    : NetSetListening(port, 1, 1) != 0;
        if (!listening)
        {
            m_session.LogLine("Unable to listen on port " + std::to_string(port) + " again: " + std::strerror(errno));
        }
        // Remembers which call the next restart needs: a lost listener must be made anew, a
        // disabled one is just switched on.
        m_bListenerGone = !listening;
        m_bListening = listening;
    }
    // Without an exact port the next one up is tried as well: 3725 becomes 3726 if that can be
    // opened, and the result is then true even if 3725 was refused. If it cannot, the port and the
    // result stay as they were.
    if (!m_bExactPort)
    {
        const uint16_t next = static_cast<uint16_t>(m_nListenPort + 1);
        if (NetListen(next, &ConnectionManager::OnEvent, this, 1) != 0)
        {
            m_nListenPort = next;
            m_bListenerGone = false;
            m_bListening = true;
            listening = true;
        }
    }
    // Cleared even when no port could be opened, since outgoing connects do not need a listener.
    m_bClosing = false;
    return listening;
}

// Lists recently closed connections and live ones by connect time, with the HTTP download last if
// asked for and the session is not complete.
std::vector<ConnectionSnapshot> ConnectionManager::ConnectionList(bool includeHttp,
                                                                  const DirectDownloadCallback& callback)
{
    std::lock_guard lock(m_mutex);
    const uint32_t now = TickSeconds();
    // The closed ones are dropped all together, not each by its own age. If the next purge is due
    // at second 115, a peer closed at 101 can be listed until 114, and one closed at 114 is gone
    // at 115 too.
    if (static_cast<int32_t>(now - m_nHistoryPurge) >= 0)
    {
        m_nHistoryPurge = now + k_historyPurgeSeconds;
        m_history.clear();
    }
    std::vector<ConnectionSnapshot> result = m_history;
    for (const auto& [handle, connection] : m_connections)
    {
        ConnectionSnapshot snapshot;
        connection->Snapshot(snapshot);
        result.push_back(snapshot);
    }
    // Being stable, the sort keeps closed connections ahead of live ones with the same connect
    // time.
    std::stable_sort(result.begin(), result.end(), [](const ConnectionSnapshot& a, const ConnectionSnapshot& b) {
        return a.connectTime < b.connectTime;
    });
    if (includeHttp && !m_session.IsComplete() && callback)
    {
        // The callback runs with m_mutex held.
        const DirectDownloadReport report = callback();
        m_httpEntry.downloadRate = report.rate;
        m_httpEntry.downloaded = report.downloaded;
        m_httpEntry.peerId = report.name;
        m_httpEntry.localPeer = false;
        result.push_back(m_httpEntry);
    }
    return result;
}

void ConnectionManager::DumpConnectionInfo()
{
    std::lock_guard lock(m_mutex);
    std::cout << "DumpConnectionInfo --> " << m_connections.size() << " peers\n";
    for (const auto& [handle, connection] : m_connections)
    {
        PeerDownload& download = connection->Download();
        UploadState& upload = connection->Upload();
        // Flags per peer: L opened by us, C closed, DC or DU download choked or not, UC or UU the
        // same for upload. After u: and d: come total and rate, then the peer's share in whole
        // percent, cut off rather than rounded.
        std::cout << connection->Address() << " " << PrintableString(connection->PeerId(), false)
                  << (connection->IsLocallyInitiated() ? " L" : "  ") << (connection->IsClosed() ? "C" : " ")
                  << (download.IsChoked() ? "DC" : "DU") << "-" << (upload.IsChoked() ? "UC" : "UU")
                  << " u:" << connection->Uploaded() << " " << upload.Rate() << " d:" << connection->Downloaded()
                  << " " << download.Rate() << " " << static_cast<int>(download.PeerShare() * 100) << "\n";
    }
    if (m_connections.empty())
        std::cout << "Not connected to any peers\n";
    std::cout << "\n";
}

// Counts every entry, including peers whose handshake is outstanding and closed ones not removed
// yet.
uint32_t ConnectionManager::ConnectionCount()
{
    std::lock_guard lock(m_mutex);
    return static_cast<uint32_t>(m_connections.size());
}

uint32_t ConnectionManager::AcceptedCount()
{
    std::lock_guard lock(m_mutex);
    return static_cast<uint32_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                               [](const auto& entry) { return !entry.second->IsLocallyInitiated(); }));
}

uint32_t ConnectionManager::InterestedCount()
{
    std::lock_guard lock(m_mutex);
    return static_cast<uint32_t>(std::count_if(m_connections.begin(), m_connections.end(),
                                               [](const auto& entry) { return entry.second->Download().IsInterested(); }));
}

// Counts distinct registered peer ids, not connections: two connections registered under one id
// count once.
uint32_t ConnectionManager::HandshakenCount()
{
    std::lock_guard lock(m_mutex);
    return static_cast<uint32_t>(m_peerIds.size());
}

// Each connection is counted in two groups, once by handshake and once by kind of network, so the
// four counts of either group add up to the number of connections.
ConnectionKindCounts ConnectionManager::CountKinds()
{
    ConnectionKindCounts counts;
    std::lock_guard lock(m_mutex);
    for (const auto& [handle, connection] : m_connections)
    {
        const bool opened = connection->IsLocallyInitiated();
        if (connection->HandshakeReceived())
            ++(opened ? counts.handshakenOpened : counts.handshakenAccepted);
        else
            ++(opened ? counts.waitingOpened : counts.waitingAccepted);
        if (connection->IsPrivateNetwork())
            ++(opened ? counts.openedPrivate : counts.acceptedPrivate);
        else
            ++(opened ? counts.openedOther : counts.acceptedOther);
    }
    return counts;
}

// The reduced allowance is cut to a whole number: 10 gives 2.
uint32_t ConnectionManager::CurrentAllowance() const
{
    if (m_bReachedFromOutside)
        return static_cast<uint32_t>(static_cast<float>(m_nAllowance) * k_reachedAllowanceShare);
    return m_nAllowance;
}

// The two cases differ. Once reached from outside, the caller's count is ignored and our own must
// exceed the share: with an allowance of 40, 11 connections are enough and 10 are not. Otherwise
// the caller's count must reach the full 40.
bool ConnectionManager::HasEnoughPeers(uint32_t count)
{
    if (m_bReachedFromOutside)
        return ConnectionCount() > static_cast<uint32_t>(static_cast<float>(m_nAllowance) * k_reachedAllowanceShare);
    return count >= m_nAllowance;
}

// The caller owns the upload it gets. The download from MakeDownload is a plain pointer that the
// coordinator hands out and takes back through DropDownload.
std::unique_ptr<UploadState> ConnectionManager::MakeUpload(PeerConnection& connection)
{
    return std::make_unique<UploadState>(connection, m_choker, m_storage, MaxMessage(), m_settings.ratePeriod,
                                         m_settings.rateFudge);
}

PeerDownload* ConnectionManager::MakeDownload(PeerConnection& connection)
{
    return m_coordinator.MakeDownload(connection);
}

void ConnectionManager::DropDownload(PeerDownload* download)
{
    m_coordinator.DropDownload(download);
}

// Counts the other connections with this id; a connection passes itself as except so as not to be
// counted. Takes no lock, so the caller must hold m_mutex while the map is walked.
uint32_t ConnectionManager::CountPeerId(const std::string& peerId, const PeerConnection* except)
{
    return static_cast<uint32_t>(
        std::count_if(m_connections.begin(), m_connections.end(), [&](const auto& entry) {
            return entry.second.get() != except && entry.second->PeerId() == peerId;
        }));
}

void ConnectionManager::RegisterPeerId(const std::string& peerId)
{
    ++m_peerIds[peerId];
}

// An id goes away with its last registration, because HandshakenCount relies on the map's size. An
// unknown id is ignored.
void ConnectionManager::UnregisterPeerId(const std::string& peerId)
{
    const auto it = m_peerIds.find(peerId);
    if (it != m_peerIds.end() && --it->second == 0)
        m_peerIds.erase(it);
}

bool ConnectionManager::IsBadPeer(const std::string& address) const
{
    return std::find(m_badPeers.begin(), m_badPeers.end(), address) != m_badPeers.end();
}

// The search keeps each address in the list once.
void ConnectionManager::AddBadPeer(const std::string& address)
{
    if (!IsBadPeer(address))
        m_badPeers.push_back(address);
}

// Takes no lock itself; the map must not change during the walk, so the caller holds m_mutex.
void ConnectionManager::SendHaveToAll(uint32_t piece)
{
    // A connection still waiting for the peer's handshake learns the piece from the bitfield it
    // sends once the handshake is in.
    for (const auto& [handle, connection] : m_connections)
    {
        if (connection->HandshakeReceived())
            connection->SendHave(piece);
    }
}

// The lock ends with the return, and the manager still owns the objects: a pointer is good only
// until StepConnections or Stop removes its connection.
std::vector<PeerConnection*> ConnectionManager::Connections()
{
    std::lock_guard lock(m_mutex);
    std::vector<PeerConnection*> result;
    for (const auto& [handle, connection] : m_connections)
        result.push_back(connection.get());
    return result;
}

// The upload limit and the message length stay signed here; the constructor and MaxMessage turn
// negative values into 0. An initiatePerTick above 1 is what makes Connect start its extra
// connect.
ConnectionManagerSettings ConnectionManagerSettingsFrom(const SessionParameters& parameters, uint32_t pieces)
{
    return {.pieces = pieces,
            .uploadRateLimit = parameters.uploadRateLimit,
            .keepAliveInterval = static_cast<uint32_t>(parameters.keepAliveInterval),
            .receiveTimeout = static_cast<uint32_t>(parameters.receiveTimeout),
            .idleTimeout = static_cast<uint32_t>(parameters.idleTimeout),
            .maxMessageLength = parameters.maxMessageLength,
            .ratePeriod = static_cast<double>(parameters.maxRatePeriod),
            .rateFudge = static_cast<double>(parameters.rateFudge),
            .allowance = static_cast<uint32_t>(parameters.maxAllowIn),
            .samePeerAllowance = static_cast<uint32_t>(parameters.initiatePerTick)};
}

} // namespace Velmoran::Downloader
