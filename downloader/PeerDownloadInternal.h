// The download side of the peer wire protocol. A PeerDownload per connection keeps the peer's
// pieces, whether it chokes us and whether we are interested, and the block requests we have
// outstanding with it. The session's DownloadCoordinator holds them all, with the pipelining
// limits (outstanding requests per peer and over all peers) and the endgame pool, in which the
// last blocks may be outstanding with several peers at once.
// Threading: the session thread, with the connection manager's mutex held.
#pragma once

#include "downloader/BitfieldInternal.h"
#include "downloader/PeerSessionInternal.h"
#include "downloader/PieceSelectorInternal.h"
#include "downloader/RateMeasureInternal.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace Velmoran::Downloader
{

class PeerConnection;
class DownloadCoordinator;

class PeerDownload
{
public:
    PeerDownload(DownloadCoordinator& coordinator, PeerConnection& connection);

    void GotChoke();
    void GotUnchoke();
    void GotHave(uint32_t piece);
    void GotBitfield(const Bitfield& have);
    // True when the piece is now had.
    bool GotPiece(uint32_t piece, uint32_t begin, uint32_t length, const uint8_t* data);
    // A block that arrived while the disk was full: its request is given back and asked again,
    // to go out once there is room.
    void DropBlock(uint32_t piece, uint32_t begin, uint32_t length);
    void Lost();

    void RequestMore(std::vector<uint32_t> pieces);
    void FixEndgame();
    void LetGo();

    bool IsChoked() const { return m_bChoked; }
    bool IsInterested() const { return m_bInterested; }
    uint32_t Outstanding() const { return static_cast<uint32_t>(m_active.size()); }
    uint32_t BadPieces() const { return m_nBadPieces; }
    uint32_t Rate() { return static_cast<uint32_t>(m_rate.GetRate(0)); }
    double PeerShare() const;
    bool IsSnubbed() const;
    bool IsSeed() const { return m_have.Missing() == 0; }
    bool Wants(int32_t piece) const;
    bool Has(uint32_t piece) const { return m_have.Get(static_cast<int32_t>(piece)); }
    const std::set<BlockRequest>& Active() const { return m_active; }
    PeerConnection& Connection() { return m_connection; }

private:
    friend class DownloadCoordinator;

    void SetInterested(bool interested);
    void TakeRequest(uint32_t piece);
    bool HasAnyWith(const std::vector<uint32_t>& pieces, bool needRequests) const;

    DownloadCoordinator& m_coordinator;
    PeerConnection& m_connection;
    bool m_bChoked = true;
    bool m_bInterested = false;
    std::set<BlockRequest> m_active;
    RateMeasure m_rate;
    Bitfield m_have;
    uint32_t m_nLastPieceTime = 0;
    int32_t m_nExampleInterest = -1;
    uint32_t m_nBadPieces = 0;
};

struct DownloadCoordinatorSettings
{
    uint32_t backlog = 5;
    int32_t maxRequests = 200;
    double ratePeriod = 20;
    uint32_t pieces = 0;
    uint32_t snubTime = 30;
};

class DownloadCoordinator
{
public:
    DownloadCoordinator(PeerSession& session, StorageWrapper& storage, PieceSelector& selector,
                        TransferMeter* meter, const DownloadCoordinatorSettings& settings);

    PeerDownload* MakeDownload(PeerConnection& connection);
    void DropDownload(PeerDownload* download);
    std::vector<PeerDownload*> Unchoked() const;
    uint32_t TotalOutstanding() const;
    void SetBacklog(uint32_t backlog) { m_nBacklog = backlog; }
    void SetMaxRequests(int32_t maxRequests) { m_nMaxRequests = maxRequests; }
    void AddDownloaded(int32_t bytes);
    bool NotPaused() const;
    void RequeueAll();
    void RefetchPiece(uint32_t piece);

    RateMeasure& TotalRate() { return m_totalRate; }
    RateMeasure& LocalRate() { return m_localRate; }
    RateMeasure& FastRate() { return m_fastRate; }
    const std::set<BlockRequest>& EndgamePool() const { return m_allRequests; }
    const std::vector<std::unique_ptr<PeerDownload>>& Downloads() const { return m_downloads; }

private:
    friend class PeerDownload;

    PeerSession& m_session;
    StorageWrapper& m_storage;
    PieceSelector& m_selector;
    uint32_t m_nBacklog;
    int32_t m_nMaxRequests;
    double m_fRatePeriod;
    uint32_t m_nPieces;
    RateMeasure m_totalRate;
    RateMeasure m_secondTotalRate;
    RateMeasure m_localRate;
    RateMeasure m_fastRate;
    uint32_t m_nSnubTime;
    TransferMeter* m_pTransferMeter;
    // In creation order, which is the order every "each download" pass walks them in.
    std::vector<std::unique_ptr<PeerDownload>> m_downloads;
    std::set<BlockRequest> m_allRequests;
};

} // namespace Velmoran::Downloader
