// Build settings of the server address table: the version-server host name of each region and
// the networks of the built-in groups. A release build names the hosts with the compile
// definitions below; without them every host is empty, so nothing is looked up and the built-in
// groups are used. The built-in networks lie in 198.18.0.0/15, a range kept for network
// benchmarks, so they never name a real machine.
// Plain constant data, safe from any thread; tests replace it with
// SetServerTableSettingsForTesting before the table they test is filled.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef VELMORAN_VERSION_SERVER_NA
#define VELMORAN_VERSION_SERVER_NA ""
#endif
#ifndef VELMORAN_VERSION_SERVER_EU
#define VELMORAN_VERSION_SERVER_EU ""
#endif
#ifndef VELMORAN_VERSION_SERVER_KR
#define VELMORAN_VERSION_SERVER_KR ""
#endif
#ifndef VELMORAN_VERSION_SERVER_CN
#define VELMORAN_VERSION_SERVER_CN ""
#endif
#ifndef VELMORAN_VERSION_SERVER_TW
#define VELMORAN_VERSION_SERVER_TW ""
#endif

namespace Velmoran::Downloader
{

// One built-in group: a /24 network and a run of host numbers in it.
struct ServerGroup
{
    std::string region{};
    std::string group{};
    uint8_t network[3] = {};
    uint8_t firstHost = 125;
    uint32_t count = 8;
    // False: used when the region's name cannot be resolved; true: added on the first query.
    bool further = false;
};

struct ResolvedRegion
{
    std::string region{};
    std::string group{}; // receives the resolved addresses
    std::string hostName{}; // empty: not looked up
};

struct ServerTableSettings
{
    std::vector<ResolvedRegion> regions; // in the order they are filled
    std::vector<ServerGroup> groups;
};

// The compiled settings.
ServerTableSettings DefaultServerTableSettings();
// What tables filled from now on use; nullopt restores the compiled settings.
void SetServerTableSettingsForTesting(std::optional<ServerTableSettings> settings);
ServerTableSettings CurrentServerTableSettings();

// A test's settings, kept in the downloader's context.
struct ServerTableTestSettings
{
    std::mutex mutex;
    std::optional<ServerTableSettings> settings; // mutex
};
ServerTableTestSettings& ProcessServerTableTestSettings();

} // namespace Velmoran::Downloader
