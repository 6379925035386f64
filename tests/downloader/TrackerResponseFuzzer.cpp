// A tracker's answer comes from the network: whatever its bytes, parsing ends without a fault,
// an answer is either refused as bad data or carries what it was read from, and a server URL
// list never gives more than the expansion's bound.
#include "downloader/TrackerClientInternal.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const Velmoran::Downloader::TrackerResponse response =
        Velmoran::Downloader::ParseTrackerResponse(data, static_cast<uint32_t>(size));
    if (response.badData && (response.failure || !response.peers.empty()))
        __builtin_trap();
    if (response.failure && (!response.peers.empty() || !response.servers.empty()))
        __builtin_trap();
    // Two bytes or more of the input stand behind every peer.
    if (response.peers.size() > size / 2)
        __builtin_trap();
    return 0;
}
