/*
 * Applies a settings profile to one download's parameters and answers which peers its address
 * filters refuse. Limits are layered: the profile's compiled row comes first, then the capacity
 * flags for the normal profile, then the values in the settings map. ApplySettingsProfile runs
 * that step and returns what lies outside the parameters, the threshold and buffer sizes, for its
 * caller to put into effect.
 */
#include "downloader/SessionParametersInternal.h"

#include "downloader/UtilitiesInternal.h"

#include <arpa/inet.h>

namespace Velmoran::Downloader
{
namespace
{

struct ProfileLimits
{
    const char* section;
    int32_t minUploads;
    int32_t maxUploads;
    int32_t maxAllowIn;
    int32_t maxRequests;
    int32_t requestBacklog;
    int32_t sendBufferSize;
    int32_t receiveBufferSize;
};

// The rows stand in the order of the SettingsProfile values, because Limits uses the enum value as
// the index without a range check. A new profile needs its row at the matching position.
constexpr ProfileLimits k_profiles[] = {
    {"[Downloader]", 4, 20, 55, 200, 5, 8192, 32768},
    {"[BackgroundDownloader]", 2, 2, 20, 8, 2, 3072, 3072},
    {"[DownloaderFast]", 4, 100, 100, 200, 10, 8192, 32768},
};

const ProfileLimits& Limits(SettingsProfile profile)
{
    return k_profiles[static_cast<int32_t>(profile)];
}

int32_t Lookup(const SettingsMap& settings, const ProfileLimits& limits, const char* name)
{
    // The section already carries its brackets, so the key is plain joining: "[DownloaderFast]"
    // and "maxUploads" give "[DownloaderFast]maxUploads".
    return GetSettingInt(settings, (std::string(limits.section) + name).c_str());
}

void ReadProfile(SessionParameters& parameters, SettingsProfile profile, const SettingsMap& settings)
{
    const ProfileLimits& limits = Limits(profile);
    parameters.minUploads = limits.minUploads;
    parameters.maxUploads = limits.maxUploads;
    parameters.maxAllowIn = limits.maxAllowIn;
    parameters.maxRequests = limits.maxRequests;
    parameters.requestBacklog = limits.requestBacklog;
    if (profile == SettingsProfile::k_downloader)
    {
        if (parameters.capacityFlagA)
        {
            parameters.maxUploads = 100;
            parameters.uploadRateLimit = 10000;
            parameters.maxAllowIn = 1000;
        }
        // Tested after flag A so that it wins where both set a field: with both flags on,
        // maxAllowIn ends at 100 and not 1000, while A's uploadRateLimit of 10000 stays.
        if (parameters.capacityFlagB)
        {
            parameters.maxAllowIn = 100;
            parameters.initiatePerTick = 75;
            parameters.maxUploads = 100;
        }
    }
    const struct
    {
        const char* name;
        int32_t SessionParameters::*field;
    } keys[] = {
        {"minUploads", &SessionParameters::minUploads}, {"maxUploads", &SessionParameters::maxUploads},
        {"maxRequests", &SessionParameters::maxRequests}, {"maxAllowIn", &SessionParameters::maxAllowIn},
        {"requestBacklog", &SessionParameters::requestBacklog},
    };
    for (const auto& key : keys)
    {
        // -1 stands for no override. Any other value, 0 included, is taken as it is and replaces
        // both the profile's limit and a capacity flag's.
        if (const int32_t value = Lookup(settings, limits, key.name); value != -1)
            parameters.*key.field = value;
    }
}

} // namespace

void SessionParameters::ReadDownloaderProfile(const SettingsMap& settings)
{
    ReadProfile(*this, SettingsProfile::k_downloader, settings);
}

void SessionParameters::ReadBackgroundProfile(const SettingsMap& settings)
{
    ReadProfile(*this, SettingsProfile::k_background, settings);
}

void SessionParameters::ReadFastProfile(const SettingsMap& settings)
{
    ReadProfile(*this, SettingsProfile::k_fast, settings);
}

bool SessionParameters::IsInAddressRange(uint32_t address) const
{
    const uint64_t host = ntohl(address);
    for (const AddressRange& range : addressRanges)
    {
        if (range.base == 0)
            break;
        const uint64_t base = ntohl(range.base);
        // Counted in 64 bits: a 32-bit range reaches past the last address.
        const uint64_t span = range.bits >= 32 ? (uint64_t{1} << 32) : range.bits <= 0 ? 1 : (uint64_t{1} << range.bits);
        if (base <= host && host <= base + span - 1)
            return true;
    }
    return false;
}

bool SessionParameters::UsesCapacityMode() const
{
    return capacityFlagA || capacityFlagB || chunkedStorage;
}

ProfileEffects ApplySettingsProfile(SessionParameters& parameters, SettingsProfile profile, const SettingsMap& settings)
{
    ReadProfile(parameters, profile, settings);
    const ProfileLimits& limits = Limits(profile);
    ProfileEffects effects{.sendBufferSize = limits.sendBufferSize, .receiveBufferSize = limits.receiveBufferSize};
    if (parameters.fixedDirectDownloadThreshold != 0)
    {
        effects.thresholdSet = true;
        effects.directDownloadThreshold = parameters.fixedDirectDownloadThreshold;
    }
    // Looked up after the fixed threshold, so a value in the map replaces it.
    if (const int32_t threshold = Lookup(settings, limits, "directDownloadThreshold"); threshold != -1)
    {
        effects.thresholdSet = true;
        effects.directDownloadThreshold = threshold;
    }
    const int32_t send = Lookup(settings, limits, "SendBufSize");
    const int32_t receive = Lookup(settings, limits, "RcvBufSize");
    if (send != -1 && receive != -1)
    {
        effects.sendBufferSize = send;
        effects.receiveBufferSize = receive;
    }
    return effects;
}

// One matching filter is enough to refuse. With an empty range table onlyRangePeers refuses every
// address, and so does setting both range flags.
bool IsPeerFiltered(const SessionParameters& parameters, ServerAddressTable& servers, uint32_t address)
{
    if (parameters.refuseServerPeers && servers.IsKnownServer(address))
        return true;
    if (parameters.onlyServerPeers && !servers.IsKnownServer(address))
        return true;
    if (parameters.refuseRangePeers && parameters.IsInAddressRange(address))
        return true;
    return parameters.onlyRangePeers && !parameters.IsInAddressRange(address);
}

} // namespace Velmoran::Downloader
