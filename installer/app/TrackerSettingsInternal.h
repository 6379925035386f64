// Build settings of the statistics reports: the host of each regional tracker and the info-hash
// token sent with every announce. A release build names its trackers with the compile definitions
// below; without them every host is empty, so no region has a tracker and no report leaves the
// machine (test, demo and CI builds stay that way unless a test points the reports at its own
// server).
// Plain constant data, safe from any thread.
#pragma once

#include <cstdint>

#ifndef VELMORAN_TRACKER_HOST_US
#define VELMORAN_TRACKER_HOST_US ""
#endif
#ifndef VELMORAN_TRACKER_HOST_EU
#define VELMORAN_TRACKER_HOST_EU ""
#endif
#ifndef VELMORAN_TRACKER_HOST_KR
#define VELMORAN_TRACKER_HOST_KR ""
#endif
#ifndef VELMORAN_TRACKER_HOST_CN
#define VELMORAN_TRACKER_HOST_CN ""
#endif
#ifndef VELMORAN_TRACKER_HOST_TW
#define VELMORAN_TRACKER_HOST_TW ""
#endif

namespace Tracker
{

inline constexpr const char* k_hostUS = VELMORAN_TRACKER_HOST_US;
inline constexpr const char* k_hostEU = VELMORAN_TRACKER_HOST_EU;
inline constexpr const char* k_hostKR = VELMORAN_TRACKER_HOST_KR;
inline constexpr const char* k_hostCN = VELMORAN_TRACKER_HOST_CN;
inline constexpr const char* k_hostTW = VELMORAN_TRACKER_HOST_TW;

// Every tracker listens here, at the path "/announce".
inline constexpr uint16_t k_trackerPort = 3724;

// Twenty upper-case letters, sent as the announce's info hash.
inline constexpr const char k_infoHashToken[] = "VELMORANSTATSREPORTS";
static_assert(sizeof k_infoHashToken == 21, "the info hash is 20 bytes");

} // namespace Tracker
