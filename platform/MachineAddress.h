#pragma once
// Facts of this machine that stay the same from run to run: its host name and the hardware
// address of its primary network interface. Tests replace the sources they are read from.
// Threading: any thread; the sources are copied under a lock.

#include <cstddef>
#include <cstdint>
#include <string>

struct ether_addr;

namespace Velmoran::Platform
{

struct MachineIdSources
{
    // The kernel's routing table, where the default route names the primary interface.
    std::string m_routeTable = "/proc/net/route";
    // One folder per interface, each with its "address" file.
    std::string m_interfaceFolder = "/sys/class/net";
    int (*m_getHostName)(char* name, size_t size) = nullptr;         // null: gethostname
    int (*m_etherHostToAddress)(const char*, ether_addr*) = nullptr; // null: ether_hostton
    int (*m_random)() = nullptr;                                     // null: rand
};

// Replaces the sources (tests inject their own); {} restores the system's.
void SetMachineIdSources(const MachineIdSources& sources);

// The host name, or "<unknown>" when it cannot be read.
std::string GetMachineHostName();
// The primary interface's address: the default route's interface, else the first interface (by
// name) other than the loopback with a non-zero address, else the address database's entry for
// "localhost", else six random bytes. Always fills the 6 bytes.
void GetPrimaryMACAddress(uint8_t out[6]);

} // namespace Velmoran::Platform
