// The addresses of the maker's own servers, so that a session can refuse them as peers or accept
// only them. One process-wide table, filled once at downloader start-up: each region's version
// server is looked up, and a region whose name does not resolve gets its built-in groups; the
// further built-in groups join on the first query.
// Threading: Fill runs once before any session asks; IsKnownServer may then be called from any
// thread (its first call adds the further groups once, under a lock); AddRange and AddResolved
// belong to the filling thread.
#pragma once

#include "downloader/ServerTableSettingsInternal.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

class ServerAddressTable
{
public:
    // Addresses in network byte order, by region, then by group.
    using Groups = std::map<std::string, std::vector<uint32_t>>;
    using Regions = std::map<std::string, Groups>;

    explicit ServerAddressTable(ServerTableSettings settings = CurrentServerTableSettings());

    // Once per table: each region's resolved addresses, else its built-in groups.
    void Fill();
    // False when the host name is empty or does not resolve (the group is then left alone).
    bool AddResolved(const std::string& region, const std::string& group, const std::string& hostName);
    // network.host for count hosts from the first (the host number wraps from 255 to 0).
    void AddRange(const std::string& region, const std::string& group, const uint8_t network[3], uint8_t firstHost,
                  uint32_t count);
    bool IsKnownServer(uint32_t address);

    bool IsFilled() const { return m_bFilled; }
    // The table as it stands; for the filling thread and tests.
    const Regions& GetRegions() const { return m_regions; }

private:
    void AddGroups(bool further);

    ServerTableSettings m_settings;
    Regions m_regions;
    bool m_bFilled = false;
    std::once_flag m_furtherAdded;
};

// The process's table, kept in the downloader's context and built empty on first use.
ServerAddressTable& GetServerAddressTable();

} // namespace Velmoran::Downloader
