/*
 * Turns the peer's messages into block requests and gives requests back when the peer chokes or
 * leaves. TakeRequest moves a block from the storage into one peer's m_active; it leaves that set
 * when it arrives, is cancelled, is dropped or is let go. Once the storage reports endgame,
 * RequestMore copies all active blocks into the coordinator's m_allRequests, and FixEndgame then
 * asks several peers for the same ones. Interest changes only in SetInterested. Lost has to run
 * before DropDownload, which gives nothing back.
 */
#include "downloader/PeerDownloadInternal.h"

#include "downloader/DownloaderClockInternal.h"
#include "downloader/PeerConnectionInternal.h"

#include <algorithm>
#include <cstdlib>
#include <random>

namespace Velmoran::Downloader
{

namespace
{

// Shuffles from the C library's generator, which the downloader seeds at start-up.
template <typename T> void Shuffle(std::vector<T>& items)
{
    // The remainder is 0 to i - 1, so an item may stay where it is; a list of none or one is left
    // alone.
    for (size_t i = items.size(); i > 1; --i)
        std::swap(items[i - 1], items[static_cast<size_t>(std::rand()) % i]);
}

} // namespace

PeerDownload::PeerDownload(DownloadCoordinator& coordinator, PeerConnection& connection)
    : m_coordinator(coordinator), m_connection(connection), m_rate(coordinator.m_fRatePeriod, 0),
      m_have(static_cast<int32_t>(coordinator.m_nPieces))
{
}

// Sends a message only on a change, so callers can state the interest they want without testing
// the old one.
void PeerDownload::SetInterested(bool interested)
{
    if (m_bInterested == interested)
        return;
    m_bInterested = interested;
    if (interested)
        m_connection.SendInterested();
    else
        m_connection.SendNotInterested();
}

double PeerDownload::PeerShare() const
{
    // Without pieces the division below would be by zero. With 50 of 200 pieces missing the share
    // is 1 - 50/200 = 0.75.
    if (m_have.Length() == 0)
        return 0;
    return 1.0 - static_cast<double>(m_have.Missing()) / m_have.Length();
}

bool PeerDownload::IsSnubbed() const
{
    // With a snub time of 30, a peer is not yet snubbed at 30 seconds and is at 31. Until the
    // first block the time counts from 0, not from the connect.
    return TickSeconds() - m_nLastPieceTime > m_coordinator.m_nSnubTime;
}

bool PeerDownload::Wants(int32_t piece) const
{
    return m_have.Get(piece) && m_coordinator.m_storage.DoIHaveRequests(static_cast<uint32_t>(piece));
}

// RequestMore passes needRequests as false for pieces whose last request has just been taken, as a
// test for open requests would rule them all out.
bool PeerDownload::HasAnyWith(const std::vector<uint32_t>& pieces, bool needRequests) const
{
    return std::any_of(pieces.begin(), pieces.end(), [&](uint32_t piece) {
        return Has(piece) && (!needRequests || m_coordinator.m_storage.DoIHaveRequests(piece));
    });
}

// The storage must still have a request for the piece, which Wants checks. The block counts as
// active from here on, even while it waits in the connection's queue, so the limits cover queued
// blocks too.
void PeerDownload::TakeRequest(uint32_t piece)
{
    StorageWrapper& storage = m_coordinator.m_storage;
    m_nExampleInterest = static_cast<int32_t>(piece);
    const auto [begin, length] = storage.NewRequest(piece);
    m_coordinator.m_selector.Requested(static_cast<int32_t>(piece), IsSeed());
    m_active.insert({piece, begin, length});
    m_connection.QueueRequest(piece, begin, length);
}

// Fills this peer's pipeline until a limit is reached or nothing wanted is left. The list is a
// copy because it is used up here, while LetGo hands the same one to several peers. m_bChoked is
// not tested, so callers must have an unchoked peer.
void PeerDownload::RequestMore(std::vector<uint32_t> pieces)
{
    DownloadCoordinator& coordinator = m_coordinator;
    StorageWrapper& storage = coordinator.m_storage;
    if (m_connection.IsClosed())
        return;
    if (!coordinator.NotPaused())
    {
        SetInterested(false);
        return;
    }
    // The total is summed anew at each test, so the loop sees the requests it has just added. With
    // a backlog of 5 and 3 blocks active two more fit, unless the total reaches m_nMaxRequests
    // first.
    const auto full = [&] {
        return m_active.size() >= coordinator.m_nBacklog ||
               static_cast<int64_t>(coordinator.TotalOutstanding()) >= coordinator.m_nMaxRequests;
    };
    if (full())
        return;
    if (storage.IsEndgame())
    {
        FixEndgame();
        return;
    }
    std::vector<uint32_t> usedUp;
    while (!full())
    {
        int32_t piece = -1;
        // Given pieces are tried from the back, one block for each wanted one, and the selector
        // chooses once the list is empty. With {7} and room for three, one block of 7 is taken and
        // the selector picks the other two. A list that runs out without a wanted piece leaves -1
        // and ends the loop.
        if (pieces.empty())
        {
            piece = coordinator.m_selector.Next([this](int32_t p) { return Wants(p); }, IsSeed());
        }
        else
        {
            while (!pieces.empty() && piece < 0)
            {
                const uint32_t candidate = pieces.back();
                pieces.pop_back();
                if (Wants(static_cast<int32_t>(candidate)))
                    piece = static_cast<int32_t>(candidate);
            }
        }
        if (piece < 0)
            break;
        SetInterested(true);
        TakeRequest(static_cast<uint32_t>(piece));
        if (!storage.DoIHaveRequests(static_cast<uint32_t>(piece)))
            usedUp.push_back(static_cast<uint32_t>(piece));
    }
    if (m_active.empty() && m_bInterested)
        SetInterested(false);
    // Taking the last request of a piece can leave idle peers interested for nothing. A peer whose
    // m_nExampleInterest still has requests is passed over cheaply; the selector is searched only
    // for the others that have a used-up piece.
    if (!usedUp.empty())
    {
        for (const auto& other : coordinator.m_downloads)
        {
            PeerDownload& download = *other;
            if (&download == this || !download.m_active.empty() || !download.m_bInterested)
                continue;
            if (download.m_nExampleInterest != -1 &&
                storage.DoIHaveRequests(static_cast<uint32_t>(download.m_nExampleInterest)))
                continue;
            if (!download.HasAnyWith(usedUp, false))
                continue;
            const int32_t next = coordinator.m_selector.Next(
                [&download](int32_t p) { return download.Wants(p); }, download.IsSeed());
            if (next < 0)
                download.SetInterested(false);
            else
                download.m_nExampleInterest = next;
        }
    }
    // The requests just taken may have brought on the endgame. The pool must hold the active
    // blocks of all peers before the first FixEndgame runs, or the early peers would be offered
    // only part of them.
    if (storage.IsEndgame())
    {
        for (const auto& download : coordinator.m_downloads)
            coordinator.m_allRequests.insert(download->m_active.begin(), download->m_active.end());
        for (const auto& download : coordinator.m_downloads)
            download->FixEndgame();
    }
}

// Offers this peer the pool's blocks that it has and is not already fetching, and sets its
// interest by whether it has such blocks or active ones.
void PeerDownload::FixEndgame()
{
    DownloadCoordinator& coordinator = m_coordinator;
    std::vector<BlockRequest> want;
    for (const BlockRequest& request : coordinator.m_allRequests)
    {
        if (Has(request.piece) && m_active.find(request) == m_active.end())
            want.push_back(request);
    }
    if (m_bInterested && m_active.empty() && want.empty())
    {
        SetInterested(false);
        return;
    }
    if (!m_bInterested && !want.empty())
        SetInterested(true);
    // A choked peer has its interest corrected but is sent no requests; if it is interested,
    // GotUnchoke comes back here through RequestMore.
    if (m_bChoked)
        return;
    // Shuffled before the cut below, so that peers with the same pieces tend to ask for different
    // blocks.
    Shuffle(want);
    // A limit lowered meanwhile can make the room negative, hence the clamp to 0. With a backlog
    // of 5, 3 blocks active here and 199 of 200 outstanding over all peers, the room is min(2, 1)
    // = 1.
    const int64_t room = std::min<int64_t>(static_cast<int64_t>(coordinator.m_nBacklog) - m_active.size(),
                                           static_cast<int64_t>(coordinator.m_nMaxRequests) -
                                               coordinator.TotalOutstanding());
    want.resize(static_cast<size_t>(std::clamp<int64_t>(room, 0, static_cast<int64_t>(want.size()))));
    for (const BlockRequest& request : want)
    {
        m_active.insert(request);
        m_connection.SendRequest(request.piece, request.begin, request.length);
    }
}

void PeerDownload::LetGo()
{
    DownloadCoordinator& coordinator = m_coordinator;
    StorageWrapper& storage = coordinator.m_storage;
    // Requests not yet sent are among the active ones given back here: kept, each unchoke of a
    // choke/unchoke flood would queue a backlog more behind them.
    m_connection.DropQueuedRequests();
    if (m_active.empty())
        return;
    // In endgame the blocks are still in m_allRequests, where other peers find them, so they are
    // not given back to the storage as well.
    if (storage.IsEndgame())
    {
        m_active.clear();
        return;
    }
    std::vector<uint32_t> pieces;
    for (const BlockRequest& request : m_active)
    {
        storage.RequestLost(request.piece, request.begin, request.length);
        if (std::find(pieces.begin(), pieces.end(), request.piece) == pieces.end())
            pieces.push_back(request.piece);
    }
    // Cleared before the others are asked, since TotalOutstanding would still count these blocks
    // and leave them less room.
    m_active.clear();
    // Lost can lead here while this peer is unchoked, so it is left out by hand; otherwise it
    // would take its own blocks again.
    std::vector<PeerDownload*> unchoked;
    for (PeerDownload* download : coordinator.Unchoked())
    {
        if (download != this)
            unchoked.push_back(download);
    }
    Shuffle(unchoked);
    for (PeerDownload* download : unchoked)
        download->RequestMore(pieces);
    // Choked peers cannot request yet, but one without interest may now have something to wait
    // for.
    for (const auto& other : coordinator.m_downloads)
    {
        PeerDownload& download = *other;
        if (&download == this || !download.m_bChoked || download.m_bInterested)
            continue;
        if (coordinator.NotPaused() && download.HasAnyWith(pieces, true))
            download.SetInterested(true);
    }
}

void PeerDownload::GotChoke()
{
    if (m_bChoked)
        return;
    // Set before LetGo, whose calls on other peers can reach FixEndgame for this one; it must then
    // send no requests.
    m_bChoked = true;
    LetGo();
}

void PeerDownload::GotUnchoke()
{
    if (!m_bChoked)
        return;
    m_bChoked = false;
    if (m_bInterested)
        RequestMore({});
}

void PeerDownload::GotHave(uint32_t piece)
{
    DownloadCoordinator& coordinator = m_coordinator;
    // A repeated have is ignored, so the selector counts this peer once for a piece.
    if (Has(piece))
        return;
    m_have.Set(static_cast<int32_t>(piece), true);
    coordinator.m_selector.GotHave(static_cast<int32_t>(piece));
    // Two complete sides have nothing to give each other.
    if (coordinator.m_selector.AmIComplete() && IsSeed())
    {
        m_connection.Close();
        return;
    }
    if (coordinator.m_storage.IsEndgame())
    {
        FixEndgame();
        return;
    }
    if (!coordinator.m_storage.DoIHaveRequests(piece) || !coordinator.NotPaused())
        return;
    // While choked, interest is all that can be shown; the unchoke then brings the requests.
    if (m_bChoked)
        SetInterested(true);
    else
        RequestMore({piece});
}

// Belongs before the peer's first have: m_have is replaced without a LostHave for its old bits, so
// the selector would count those pieces twice.
void PeerDownload::GotBitfield(const Bitfield& have)
{
    DownloadCoordinator& coordinator = m_coordinator;
    m_have = have;
    for (int32_t i = 0; i < m_have.Length(); ++i)
    {
        if (m_have.Get(i))
            coordinator.m_selector.GotHave(i);
    }
    if (coordinator.m_selector.AmIComplete() && IsSeed())
    {
        m_connection.Log("closing cuz i'm a seed and so is this guy");
        m_connection.Close();
        return;
    }
    if (!coordinator.NotPaused())
        return;
    // In endgame the blocks to ask for are in the pool, so interest is judged by it and not by the
    // storage's open requests.
    if (coordinator.m_storage.IsEndgame())
    {
        const bool wanted = std::any_of(coordinator.m_allRequests.begin(), coordinator.m_allRequests.end(),
                                        [this](const BlockRequest& request) { return Has(request.piece); });
        if (wanted)
            SetInterested(true);
        return;
    }
    for (int32_t i = 0; i < m_have.Length(); ++i)
    {
        if (m_have.Get(i) && coordinator.m_storage.DoIHaveRequests(static_cast<uint32_t>(i)))
        {
            SetInterested(true);
            return;
        }
    }
}

void PeerDownload::DropBlock(uint32_t piece, uint32_t begin, uint32_t length)
{
    StorageWrapper& storage = m_coordinator.m_storage;
    if (m_active.erase(BlockRequest{piece, begin, length}) == 0)
        return;
    // Outside endgame the storage must have the request back before RequestMore runs, or the block
    // could not be chosen again. In endgame it is still in m_allRequests.
    if (!storage.IsEndgame())
        storage.RequestLost(piece, begin, length);
    RequestMore({});
}

bool PeerDownload::GotPiece(uint32_t piece, uint32_t begin, uint32_t length, const uint8_t* data)
{
    DownloadCoordinator& coordinator = m_coordinator;
    StorageWrapper& storage = coordinator.m_storage;
    m_nLastPieceTime = TickSeconds();
    const BlockRequest request{piece, begin, length};
    // The block must match an active request in piece, begin and length. A duplicate, or one
    // already let go, ends here and is not counted in the rates.
    if (m_active.erase(request) == 0)
        return false;
    const int32_t bytes = static_cast<int32_t>(length);
    m_rate.Update(bytes);
    if (coordinator.m_pTransferMeter != nullptr)
        coordinator.m_pTransferMeter->Add(bytes);
    coordinator.m_totalRate.Update(bytes);
    coordinator.m_secondTotalRate.Update(bytes);
    if (m_connection.IsLocalPeer())
        coordinator.m_localRate.Update(bytes);
    if (coordinator.m_session.Profile() == SettingsProfile::k_fast)
        coordinator.m_fastRate.Update(bytes);
    // Read before PieceCameIn, so that the steps below treat the block by the state it arrived in.
    // It leaves the pool before any FixEndgame, or peers would be asked for it again.
    const bool endgame = storage.IsEndgame();
    if (endgame)
        coordinator.m_allRequests.erase(request);

    // True means that the block was taken, not that the piece is finished; DoIHave tells that.
    if (storage.PieceCameIn(piece, begin, data, length, false))
    {
        if (storage.NeedsRestart())
            return false;
        const bool had = storage.DoIHave(piece);
        if (had)
            coordinator.m_selector.Complete(static_cast<int32_t>(piece));
        // Other peers may be fetching the same block. An unchoked one is sent a cancel and its
        // free place is filled from the pool; a choked one has nothing active, so only its
        // interest is looked at again.
        if (endgame)
        {
            for (const auto& other : coordinator.m_downloads)
            {
                PeerDownload& download = *other;
                if (&download == this || !download.m_bInterested)
                    continue;
                if (!download.m_bChoked)
                {
                    if (download.m_active.erase(request) != 0)
                    {
                        download.m_connection.SendCancel(piece, begin, length);
                        download.FixEndgame();
                    }
                }
                else
                {
                    download.FixEndgame();
                }
            }
        }
        RequestMore({});
        if (coordinator.m_selector.AmIComplete())
        {
            for (const auto& download : coordinator.m_downloads)
            {
                if (download->IsSeed())
                    download->m_connection.Close();
            }
        }
        return had;
    }
    if (storage.NeedsRestart())
        return false;
    // An I/O error is not the peer's doing and does not count against it.
    if (!storage.HasIOError())
        ++m_nBadPieces;
    // The piece's blocks have to be fetched again. In endgame they go to the pool, all of them
    // before the first peer is asked, so that each peer chooses from the full set.
    if (endgame)
    {
        while (storage.DoIHaveRequests(piece))
        {
            const auto [b, l] = storage.NewRequest(piece);
            coordinator.m_allRequests.insert({piece, b, l});
        }
        for (const auto& download : coordinator.m_downloads)
            download->FixEndgame();
        return false;
    }
    // Outside endgame the piece goes behind others of equal availability, and the unchoked peers,
    // this one included, are offered it in random order.
    coordinator.m_selector.Bump(static_cast<int32_t>(piece));
    std::vector<PeerDownload*> unchoked = coordinator.Unchoked();
    Shuffle(unchoked);
    for (PeerDownload* download : unchoked)
        download->RequestMore({piece});
    return false;
}

// Call it once for a download: m_have keeps its bits, so a second call would lower the selector's
// counts again. The counts fall before LetGo, so the choices other peers make there no longer
// reckon with this one.
void PeerDownload::Lost()
{
    for (int32_t i = 0; i < m_have.Length(); ++i)
    {
        if (m_have.Get(i))
            m_coordinator.m_selector.LostHave(i);
    }
    LetGo();
}

DownloadCoordinator::DownloadCoordinator(PeerSession& session, StorageWrapper& storage, PieceSelector& selector,
                                         TransferMeter* meter, const DownloadCoordinatorSettings& settings)
    : m_session(session), m_storage(storage), m_selector(selector), m_nBacklog(settings.backlog),
      m_nMaxRequests(settings.maxRequests), m_fRatePeriod(settings.ratePeriod), m_nPieces(settings.pieces),
      m_totalRate(settings.ratePeriod, 0), m_secondTotalRate(settings.ratePeriod, 0),
      m_localRate(settings.ratePeriod, 0), m_fastRate(settings.ratePeriod, 0), m_nSnubTime(settings.snubTime),
      m_pTransferMeter(meter)
{
}

// The pointer stays good as m_downloads grows, since only the owning pointers move; DropDownload
// ends it.
PeerDownload* DownloadCoordinator::MakeDownload(PeerConnection& connection)
{
    m_downloads.push_back(std::make_unique<PeerDownload>(*this, connection));
    return m_downloads.back().get();
}

// Destroys the download with whatever is in m_active, so blocks not let go before would stay
// requested in the storage.
void DownloadCoordinator::DropDownload(PeerDownload* download)
{
    std::erase_if(m_downloads, [download](const auto& entry) { return entry.get() == download; });
}

// A separate list, which callers can shuffle without changing the order of m_downloads.
std::vector<PeerDownload*> DownloadCoordinator::Unchoked() const
{
    std::vector<PeerDownload*> result;
    for (const auto& download : m_downloads)
    {
        if (!download->m_bChoked)
            result.push_back(download.get());
    }
    return result;
}

// Summed from the active sets, so there is no counter to keep in step with them.
uint32_t DownloadCoordinator::TotalOutstanding() const
{
    uint32_t total = 0;
    for (const auto& download : m_downloads)
        total += download->Outstanding();
    return total;
}

void DownloadCoordinator::AddDownloaded(int32_t bytes)
{
    if (m_pTransferMeter != nullptr)
        m_pTransferMeter->Add(bytes);
}

bool DownloadCoordinator::NotPaused() const
{
    return m_session.Parameters().peerDownloadDisabled == 0;
}

// Moves the open requests of all pieces from the storage to the endgame pool. Nothing is sent
// here; the blocks go out when FixEndgame next runs for a peer. The inner loop relies on
// NewRequest using up a request each time.
void DownloadCoordinator::RequeueAll()
{
    for (uint32_t piece = 0; piece < m_nPieces; ++piece)
    {
        while (m_storage.DoIHaveRequests(piece))
        {
            const auto [begin, length] = m_storage.NewRequest(piece);
            m_allRequests.insert({piece, begin, length});
        }
    }
}

void DownloadCoordinator::RefetchPiece(uint32_t piece)
{
    for (const auto& entry : m_downloads)
    {
        PeerDownload& download = *entry;
        m_selector.Uncomplete(static_cast<int32_t>(piece));
        while (m_storage.DoIHaveRequests(piece))
        {
            const auto [begin, length] = m_storage.NewRequest(piece);
            m_selector.Requested(static_cast<int32_t>(piece), download.IsSeed());
            download.m_active.insert({piece, begin, length});
            download.m_connection.QueueRequest(piece, begin, length);
        }
    }
}

} // namespace Velmoran::Downloader
