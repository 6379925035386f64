/*
 * Decides which peers get uploads and serves their block requests. A peer's messages change its
 * UploadState, which tells the scheduler when interest changes; the scheduler reads interest,
 * choke state and rates back from the connections and chokes or unchokes them. Accepted requests
 * wait in a set and leave through Flush as the connection can take them. The scheduler keeps plain
 * pointers, so ConnectionLost has to run before a connection is destroyed.
 */
#include "downloader/ChokerInternal.h"

#include "downloader/PeerConnectionInternal.h"
#include "downloader/PeerDownloadInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <algorithm>
#include <cstdlib>

namespace Velmoran::Downloader
{

UploadState::UploadState(PeerConnection& connection, UnchokeScheduler& choker, StorageWrapper& storage,
                         uint32_t maxRequest, double ratePeriod, double rateFudge)
    : m_connection(connection), m_choker(choker), m_storage(storage), m_nMaxRequest(maxRequest),
      m_rate(ratePeriod, rateFudge)
{
}

void UploadState::GotInterested()
{
    if (m_bInterested)
        return;
    // Set before the scheduler is told, because Rechoke reads this flag back.
    m_bInterested = true;
    m_choker.Interested(m_connection);
}

void UploadState::GotNotInterested()
{
    if (!m_bInterested)
        return;
    m_bInterested = false;
    m_requests.clear();
    m_choker.NotInterested(m_connection);
}

void UploadState::Choke()
{
    if (m_bChoked)
        return;
    m_bChoked = true;
    m_requests.clear();
    m_connection.SendChoke();
}

void UploadState::Unchoke()
{
    if (!m_bChoked)
        return;
    m_bChoked = false;
    m_connection.SendUnchoke();
}

void UploadState::GotRequest(uint32_t piece, uint32_t begin, uint32_t length)
{
    // Unsigned: a length of 2^31 or more is too long, not negative.
    if (!m_bInterested || length > m_nMaxRequest || m_requests.size() >= k_maxQueuedUploadRequests)
    {
        m_connection.Close();
        return;
    }
    // A request can cross our choke message on the wire, so it is ignored here and the connection
    // stays open.
    if (m_bChoked)
        return;
    // A block outside its piece could never be served; dropped before anything is allocated.
    const uint64_t end = static_cast<uint64_t>(begin) + length;
    // The sum is 64 bits wide: begin 0xFFFFC000 with length 0x4000 would wrap to 0 in 32 bits and
    // pass this test.
    if (end > m_storage.GetPieceLength(piece))
        return;
    m_requests.insert({piece, begin, length});
    Flush();
}

void UploadState::GotCancel(uint32_t piece, uint32_t begin, uint32_t length)
{
    m_requests.erase({piece, begin, length});
}

void UploadState::Flush()
{
    std::vector<uint8_t> buffer;
    while (!m_requests.empty() && m_connection.CanSend())
    {
        const BlockRequest request = *m_requests.begin();
        // Removed before the read, so a block that storage fails to give is dropped and the loop
        // moves on instead of trying it again.
        m_requests.erase(m_requests.begin());
        buffer.resize(request.length);
        if (!m_storage.GetPiece(request.piece, request.begin, request.length, buffer.data()))
            continue;
        m_rate.Update(static_cast<int32_t>(request.length));
        m_connection.SendPiece(request.piece, request.begin, buffer.data(), request.length);
    }
}

UnchokeScheduler::UnchokeScheduler(PeerSession& session, uint32_t maxUploads, int32_t minUploads)
    : m_session(session), m_nMaxUploads(maxUploads), m_nMinUploads(minUploads)
{
}

void UnchokeScheduler::ConnectionMade(PeerConnection& connection)
{
    const int32_t count = static_cast<int32_t>(m_connections.size());
    // Draws below zero are raised to 0, which gives the front of the list extra weight.
    const int32_t position = std::max(RandomInRange(-2, count + 1), 0);
    m_connections.insert(m_connections.begin() + position, &connection);
    Rechoke();
}

void UnchokeScheduler::ConnectionLost(PeerConnection& connection)
{
    const auto it = std::find(m_connections.begin(), m_connections.end(), &connection);
    if (it == m_connections.end())
        return;
    m_connections.erase(it);
    if (connection.Upload().IsInterested() && !connection.Upload().IsChoked())
        Rechoke();
}

void UnchokeScheduler::Interested(PeerConnection& connection)
{
    // A choked peer that becomes interested gets no slot at once; it waits for a later Rechoke,
    // such as the one each RoundRobin ends with.
    if (!connection.Upload().IsChoked())
        Rechoke();
}

void UnchokeScheduler::NotInterested(PeerConnection& connection)
{
    if (!connection.Upload().IsChoked())
        Rechoke();
}

void UnchokeScheduler::RoundRobin()
{
    ++m_nRound;
    if (m_nRound % 3 == 0)
    {
        // Every third round the first choked, interested peer moves to the front: with C the first
        // such peer, A B C D becomes C D A B. Rechoke fills the minimum in list order, so this
        // passes the spare slots around.
        const auto first = std::find_if(m_connections.begin(), m_connections.end(), [](PeerConnection* connection) {
            return connection->Upload().IsChoked() && connection->Upload().IsInterested();
        });
        if (first != m_connections.end())
            std::rotate(m_connections.begin(), first, m_connections.end());
    }
    Rechoke();
}

bool UnchokeScheduler::IsSnubbed(PeerConnection& connection)
{
    if (m_session.IsComplete())
        return false;
    return connection.Download().IsSnubbed();
}

double UnchokeScheduler::RankRate(PeerConnection& connection)
{
    // While pieces are missing, peers rank by what they send us; once complete, by how fast we
    // send to them.
    if (!m_session.IsComplete())
        return static_cast<double>(connection.Download().Rate());
    return connection.Upload().Rate();
}

void UnchokeScheduler::Rechoke()
{
    std::vector<std::pair<double, PeerConnection*>> candidates;
    for (PeerConnection* connection : m_connections)
    {
        if (!IsSnubbed(*connection) && connection->Upload().IsInterested())
            candidates.emplace_back(-RankRate(*connection), connection);
    }
    // The rates were negated, so ascending order puts the fastest first, and the stable sort
    // leaves equal rates in round-robin order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // One slot is held back for the random peer: a limit of 4 keeps 3 of 4 or more candidates, and
    // a limit of 1 keeps none. Zero means no limit.
    if (m_nMaxUploads > 0 && candidates.size() >= m_nMaxUploads)
        candidates.resize(m_nMaxUploads - 1);
    std::vector<PeerConnection*> preferred;
    for (const auto& candidate : candidates)
        preferred.push_back(candidate.second);
    int32_t count = static_cast<int32_t>(preferred.size());

    const int32_t mode = m_session.RateLimitState();
    size_t random = 0;
    if (!m_connections.empty())
        random = static_cast<size_t>(std::rand()) % m_connections.size();
    bool hit = false;
    for (size_t i = 0; i < m_connections.size(); ++i)
    {
        PeerConnection* connection = m_connections[i];
        UploadState& upload = connection->Upload();
        if (mode == k_rateLimitNormal)
        {
            if (std::find(preferred.begin(), preferred.end(), connection) != preferred.end())
            {
                upload.Unchoke();
            }
            else if (count < m_nMinUploads || (!hit && i == random))
            {
                // Reached to fill the minimum, or at the random position if no interested peer got
                // such a slot earlier in the pass. An uninterested peer is unchoked without being
                // counted, so it uses up no slot.
                upload.Unchoke();
                if (upload.IsInterested())
                {
                    ++count;
                    hit = true;
                }
            }
            else
            {
                upload.Choke();
            }
        }
        else if (mode == k_rateLimitJudging && !hit && i == random)
        {
            upload.Unchoke();
            hit = true;
        }
        else
        {
            upload.Choke();
        }
    }
}

} // namespace Velmoran::Downloader
