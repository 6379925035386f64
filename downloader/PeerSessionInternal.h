// What the peer engine (connections, their manager, the choker and the download side) needs of
// its download session beyond what the storage needs: the stop flag, the address filter, the
// rate-limit state, the parameters, the full-disk pause, the waiting-peer queue, local
// discovery, the session's rates, profile and completion. The session implements it; tests use
// a driver of their own.
// Threading: called on the session thread with the connection manager's mutex held, except
// IsPeerFiltered, which the network thread also calls under that mutex.
#pragma once

#include "downloader/SessionParametersInternal.h"
#include "downloader/StorageWrapperInternal.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmoran::Downloader
{

// Rate-limit states of the session's slow start.
inline constexpr int32_t k_rateLimitNormal = 0;
inline constexpr int32_t k_rateLimitSlowStart = 1;
inline constexpr int32_t k_rateLimitJudging = 2;

class PeerSession : public StorageSession
{
public:
    virtual bool IsStopping() = 0;
    // Address in network byte order; true refuses the peer.
    virtual bool IsPeerFiltered(uint32_t address) = 0;
    virtual int32_t RateLimitState() = 0;
    virtual const SessionParameters& Parameters() = 0;
    virtual bool IsDiskFull() = 0;
    virtual size_t PendingPeerCount() = 0;
    virtual bool IsLocalDiscoveryActive() = 0;
    virtual bool IsLocalPeer(const std::string& peerId) = 0;
    // The first interested peer ends the slow start's first stage.
    virtual void MarkFirstPiece() = 0;
    virtual double DownloadRate() = 0;
    virtual SettingsProfile Profile() = 0;
    virtual bool IsComplete() = 0;
};

// A block request: piece, begin, length, ordered in that order.
struct BlockRequest
{
    uint32_t piece = 0;
    uint32_t begin = 0;
    uint32_t length = 0;

    auto operator<=>(const BlockRequest&) const = default;
};

} // namespace Velmoran::Downloader
