// Everything one download can be tuned by, with its compiled defaults, and the three settings
// profiles (normal, background, fast) that set its limits and read optional overrides from a
// settings map. A record belongs to the thread that holds it; a session copies it when it starts.
#pragma once

#include "downloader/ServerAddressTableInternal.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace Velmoran::Downloader
{

// Keys are a bracketed section name followed by a value name ("[Downloader]maxUploads").
using SettingsMap = std::map<std::string, std::string>;

enum class SettingsProfile : int32_t
{
    k_downloader = 0,
    k_background = 1,
    k_fast = 2,
};

// One entry of the address-range table: base <= address <= base + 2^bits - 1, both compared in
// host order; the base is kept in network byte order like every address. Base 0 ends the table.
struct AddressRange
{
    uint32_t base = 0;
    int32_t bits = 0;
};

struct SessionParameters
{
    int32_t listenPort = 3724; // 0 skips it
    int32_t portRangeFirst = 6881;
    int32_t portRangeLast = 6999; // inclusive
    int32_t uploadRateLimit = 0;  // KiB/s; nonzero also turns the adaptive limits off
    int32_t minUploads = 4;
    int32_t maxUploads = 20;
    int32_t maxAllowIn = 55;
    int32_t maxRequests = 200;
    int32_t requestBlockSize = 16384;
    int32_t maxMessageLength = 131072;
    int32_t initiatePerTick = 1;
    int32_t maxPendingPeers = 3000; // peers heard of and not yet tried; past it the oldest go
    int32_t maxPieceFailures = 3;
    int32_t maxRatePeriod = 20; // seconds
    int32_t rateFudge = 5;
    int32_t rarestFirstCutoff = 4;
    int32_t snubTime = 30; // seconds
    int32_t requestBacklog = 5;
    int32_t statusIntervalMs = 1000;
    int32_t idleTimeout = 300;      // seconds
    int32_t receiveTimeout = 60;    // seconds
    int32_t keepAliveInterval = 40; // seconds
    int32_t fixedDirectDownloadThreshold = 0; // bytes/s, when nonzero
    int32_t testMode = 0;
    int32_t resolveLocalAddress = 1;
    int32_t listenFlag = 1;
    int32_t markPiecesChecked = 1;
    int32_t choosePath = -1;
    int32_t trackerRequired = 0;
    int32_t streamingStorage = 0;
    int32_t dumpConnections = 0;
    std::string announceOverride{}; // '|'-separated tracker URLs
    int32_t suppressAnnounce = 0;
    int32_t refuseServerPeers = 0;
    int32_t onlyServerPeers = 0;
    int32_t refuseRangePeers = 0;
    int32_t onlyRangePeers = 0;
    int32_t peerConnectionFlag = 0;
    int32_t downloadPaused = 0;
    int32_t chunkedStorage = 0;
    int32_t requireDiskSpace = 0;
    int32_t useResumeData = 1;
    int32_t restartOnRehash = 0;
    std::string savePath{};
    std::string subfolder{};
    std::string httpCookieName{};
    std::string httpCookieValue{};
    int32_t streamingMode = 0;
    int32_t pauseMessageStyle = 0;
    int32_t capacityFlagA = 0;
    int32_t capacityFlagB = 0;
    int32_t upnpEnabled = 10;
    int32_t disableTracker = 0;
    int32_t disableLocalDiscovery = 0;
    int32_t adaptiveThreshold = 1;
    int32_t keepHttpWhenInactive = 0;
    int32_t peerDownloadDisabled = 0;
    // Empty in this system: no address matches.
    std::array<AddressRange, 4> addressRanges{};

    // Set the profile's limits, then each of its section's five limit keys the map holds.
    void ReadDownloaderProfile(const SettingsMap& settings);
    void ReadBackgroundProfile(const SettingsMap& settings);
    void ReadFastProfile(const SettingsMap& settings);

    bool IsInAddressRange(uint32_t address) const; // network byte order
    bool UsesCapacityMode() const;
};

// What applying a profile changes beyond the parameters: the session's direct-download threshold
// (when set) and the connection layer's buffer sizes.
struct ProfileEffects
{
    bool thresholdSet = false;
    int32_t directDownloadThreshold = 0;
    int32_t sendBufferSize = 0;
    int32_t receiveBufferSize = 0;
};

// Reads the profile into the parameters, then takes the threshold from
// fixedDirectDownloadThreshold and the map's threshold key, and the buffer sizes from the
// profile, replaced only when the map holds both buffer keys.
ProfileEffects ApplySettingsProfile(SessionParameters& parameters, SettingsProfile profile,
                                    const SettingsMap& settings);

// True when a peer at the address (network byte order) must be refused under the parameters'
// four filters; the server filters ask the table.
bool IsPeerFiltered(const SessionParameters& parameters, ServerAddressTable& servers, uint32_t address);

} // namespace Velmoran::Downloader
