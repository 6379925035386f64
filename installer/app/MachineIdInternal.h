// The 16-byte machine identifier behind the statistics reports' peer id: the first 16 bytes of
// the SHA-1 digest of facts that stay the same from run to run (host name, the MAC address of the
// primary interface, the processor record, the memory size and the creation date of the volume
// that holds the working folder). Nothing is stored; every call computes it anew.
//
// The digested record: the host name and a zero byte, the 6 address bytes, the four processor
// words, the memory size and the volume date, every number little-endian.
//
// Threading: any thread; the sources are copied under a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ether_addr;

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

// False when the processor record cannot be had (the bytes are then untouched).
bool ComputeMachineId(uint8_t out[16]);
// The host name, or "<unknown>" when it cannot be read.
std::string GetMachineHostName();
// The primary interface's address: the default route's interface, else the first interface (by
// name) other than the loopback with a non-zero address, else the address database's entry for
// "localhost", else six random bytes. Always fills the 6 bytes.
void GetPrimaryMACAddress(uint8_t out[6]);
// The birth time, in seconds, of the root folder of the mount that holds the working folder;
// 0 when it cannot be had.
uint64_t GetVolumeCreationDate();
