/*
 * Collects server addresses by region and group and tests whether a given address is among them.
 * Fill tries a lookup for each configured region and falls back on its built-in ranges, and the
 * first IsKnownServer call appends the further ranges. Fill has to finish before queries start,
 * because they read the map without a lock.
 */
#include "downloader/ServerAddressTableInternal.h"

#include "core/Socket.h"

#include <algorithm>
#include <netinet/in.h>

namespace Velmoran::Downloader
{

ServerAddressTable::ServerAddressTable(ServerTableSettings settings) : m_settings(std::move(settings)) {}

void ServerAddressTable::Fill()
{
    // The add methods append without looking for duplicates, so a second pass would store the
    // addresses twice.
    if (m_bFilled)
        return;
    for (const ResolvedRegion& region : m_settings.regions)
    {
        if (AddResolved(region.region, region.group, region.hostName))
            continue;
        for (const ServerGroup& group : m_settings.groups)
        {
            if (!group.further && group.region == region.region)
                AddRange(group.region, group.group, group.network, group.firstHost, group.count);
        }
    }
    m_bFilled = true;
}

bool ServerAddressTable::AddResolved(const std::string& region, const std::string& group, const std::string& hostName)
{
    // An empty name would ask for this machine's own addresses.
    if (hostName.empty())
        return false;
    sockaddr_in records[30] = {};
    int32_t count = 30;
    // The count goes in as the array's capacity and comes back as the number of records to read.
    // Failure returns before the map is indexed, which would create an empty group.
    if (!Velmoran::Net::ResolveHostAddresses(hostName.c_str(), records, &count))
        return false;
    auto& addresses = m_regions[region][group];
    for (int32_t i = 0; i < count; ++i)
        addresses.push_back(records[i].sin_addr.s_addr);
    return true;
}

void ServerAddressTable::AddRange(const std::string& region, const std::string& group, const uint8_t network[3],
                                  uint8_t firstHost, uint32_t count)
{
    auto& addresses = m_regions[region][group];
    uint8_t host = firstHost;
    for (uint32_t i = 0; i < count; ++i, ++host)
    {
        const uint8_t bytes[4] = {network[0], network[1], network[2], host};
        uint32_t address;
        // Copying the bytes in written order gives network byte order on any machine, matching
        // s_addr from the lookup.
        std::copy(bytes, bytes + 4, reinterpret_cast<uint8_t*>(&address));
        addresses.push_back(address);
    }
}

bool ServerAddressTable::IsKnownServer(uint32_t address)
{
    // Concurrent first callers wait here until the ranges are in, so the search below runs on a
    // map that queries no longer change.
    std::call_once(m_furtherAdded, [this] {
        for (const ServerGroup& group : m_settings.groups)
        {
            if (group.further)
                AddRange(group.region, group.group, group.network, group.firstHost, group.count);
        }
    });
    for (const auto& [region, groups] : m_regions)
    {
        for (const auto& [group, addresses] : groups)
        {
            if (std::find(addresses.begin(), addresses.end(), address) != addresses.end())
                return true;
        }
    }
    return false;
}

} // namespace Velmoran::Downloader
