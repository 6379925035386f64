/*
 * Each query works on its own copy of the replaceable sources, so the lock is not held while files
 * are read or functions called. GetPrimaryMACAddress tries its candidates in turn through small
 * helpers that report failure as false or an empty string, and the first success ends the search.
 */
#include "platform/MachineAddress.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <netinet/ether.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace Velmoran::Platform
{
namespace
{

std::mutex s_sourcesMutex;
MachineIdSources s_sources;

MachineIdSources Sources()
{
    std::lock_guard lock(s_sourcesMutex);
    MachineIdSources sources = s_sources;
    // The defaults go into the copy only; s_sources keeps its nulls.
    if (!sources.m_getHostName)
        sources.m_getHostName = gethostname;
    if (!sources.m_etherHostToAddress)
        sources.m_etherHostToAddress = ether_hostton;
    if (!sources.m_random)
        sources.m_random = rand;
    return sources;
}

// "aa:bb:cc:dd:ee:ff" from an interface's address file; false unless it is six non-zero-in-total
// bytes.
bool ReadInterfaceAddress(const std::string& folder, const std::string& name, uint8_t out[6])
{
    std::ifstream file(folder + "/" + name + "/address");
    std::string text;
    if (!std::getline(file, text))
        return false;
    unsigned int bytes[6];
    char end;
    // The final "%c" catches trailing text: "00:11:22:33:44:55" makes six conversions, but a
    // longer hardware address makes a seventh and is refused. The line break is already gone, as
    // getline drops it.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
                    &bytes[4], &bytes[5], &end) != 6)
        return false;
    if (std::all_of(bytes, bytes + 6, [](unsigned int b) { return b == 0; }))
        return false;
    // Written only after every check, so a refused interface leaves out untouched for the next
    // candidate.
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<uint8_t>(bytes[i]);
    return true;
}

// The interface of the first default route that is up, "" when there is none.
std::string DefaultRouteInterface(const std::string& routeTable)
{
    std::ifstream file(routeTable);
    std::string line;
    std::getline(file, line); // the column titles
    while (std::getline(file, line))
    {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, references, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> references >> use >> metric >> mask))
            continue;
        // The flags are hexadecimal and their lowest bit means the route is up: "0003" gives 1,
        // "0002" gives 0.
        const unsigned long up = std::strtoul(flags.c_str(), nullptr, 16) & 1;
        if (up && destination == "00000000" && mask == "00000000")
            return name;
    }
    return {};
}

std::vector<std::string> InterfaceNames(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (const dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != "lo")
                names.push_back(name);
        }
        closedir(dir);
    }
    // readdir promises no order; sorting keeps the choice the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

void SetMachineIdSources(const MachineIdSources& sources)
{
    std::lock_guard lock(s_sourcesMutex);
    s_sources = sources;
}

std::string GetMachineHostName()
{
    char name[256] = {};
    // The last byte stays zero, because gethostname may cut a long name without ending it.
    if (Sources().m_getHostName(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "<unknown>";
    return name;
}

void GetPrimaryMACAddress(uint8_t out[6])
{
    const MachineIdSources sources = Sources();
    const std::string primary = DefaultRouteInterface(sources.m_routeTable);
    // A default route through an interface with no usable address falls through to the search
    // below.
    if (!primary.empty() && ReadInterfaceAddress(sources.m_interfaceFolder, primary, out))
        return;
    for (const std::string& name : InterfaceNames(sources.m_interfaceFolder))
    {
        if (ReadInterfaceAddress(sources.m_interfaceFolder, name, out))
            return;
    }
    ether_addr address{};
    // ether_hostton returns 0 when it finds an entry.
    if (sources.m_etherHostToAddress("localhost", &address) == 0)
    {
        std::copy(address.ether_addr_octet, address.ether_addr_octet + 6, out);
        return;
    }
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<uint8_t>(sources.m_random());
}

} // namespace Velmoran::Platform
