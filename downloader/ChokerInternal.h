// Uploading to peers. An UploadState per connection keeps whether we choke the peer and whether
// it is interested, queues its block requests and sends the blocks from storage, smallest first.
// The UnchokeScheduler of a session decides every 10 s which peers are unchoked: the best
// downloaders up to a limit, one at a random position, and enough others to reach a minimum;
// the session's rate-limit state can switch uploading off or down to one peer.
// Threading: the session thread, with the connection manager's mutex held.
#pragma once

#include "downloader/PeerSessionInternal.h"
#include "downloader/RateMeasureInternal.h"

#include <cstdint>
#include <set>
#include <vector>

namespace Velmoran::Downloader
{

class PeerConnection;
class UnchokeScheduler;

// Requests a peer may have queued with us: a leecher that keeps seconds of its rate in
// requests reaches hundreds, and each costs only its entry until it is served.
inline constexpr size_t k_maxQueuedUploadRequests = 2000;

class UploadState
{
public:
    UploadState(PeerConnection& connection, UnchokeScheduler& choker, StorageWrapper& storage, uint32_t maxRequest,
                double ratePeriod, double rateFudge);

    void GotInterested();
    void GotNotInterested();
    void Choke();
    void Unchoke();
    void GotRequest(uint32_t piece, uint32_t begin, uint32_t length);
    void GotCancel(uint32_t piece, uint32_t begin, uint32_t length);
    void Flush();

    bool IsChoked() const { return m_bChoked; }
    bool IsInterested() const { return m_bInterested; }
    bool HasRequests() const { return !m_requests.empty(); }
    size_t QueuedCount() const { return m_requests.size(); }
    double Rate() { return m_rate.GetRate(0); }

private:
    PeerConnection& m_connection;
    UnchokeScheduler& m_choker;
    StorageWrapper& m_storage;
    uint32_t m_nMaxRequest;
    bool m_bChoked = true;
    bool m_bInterested = false;
    RateMeasure m_rate;
    std::set<BlockRequest> m_requests;
};

class UnchokeScheduler
{
public:
    UnchokeScheduler(PeerSession& session, uint32_t maxUploads, int32_t minUploads);

    void SetMaxUploads(uint32_t count) { m_nMaxUploads = count; }
    void SetMinUploads(int32_t count) { m_nMinUploads = count; }
    void ConnectionMade(PeerConnection& connection);
    void ConnectionLost(PeerConnection& connection);
    void Interested(PeerConnection& connection);
    void NotInterested(PeerConnection& connection);
    void RoundRobin();

    // Round-robin order, for tests.
    const std::vector<PeerConnection*>& Connections() const { return m_connections; }

private:
    bool IsSnubbed(PeerConnection& connection);
    double RankRate(PeerConnection& connection);
    void Rechoke();

    PeerSession& m_session;
    uint32_t m_nMaxUploads;
    int32_t m_nMinUploads;
    std::vector<PeerConnection*> m_connections;
    uint32_t m_nRound = 0;
};

} // namespace Velmoran::Downloader
