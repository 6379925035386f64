// The 16-byte machine identifier behind the statistics reports' peer id: the first 16 bytes of
// the SHA-1 digest of facts that stay the same from run to run (host name, the MAC address of the
// primary interface, the processor record, the memory size and the creation date of the volume
// that holds the working folder). Nothing is stored; every call computes it anew.
//
// The digested record: the host name and a zero byte, the 6 address bytes, the four processor
// words, the memory size and the volume date, every number little-endian.
//
// Threading: any thread. The host name and the address come from platform/MachineAddress.h, whose
// sources tests replace.
#pragma once

#include <cstdint>

// False when the processor record cannot be had (the bytes are then untouched).
bool ComputeMachineId(uint8_t out[16]);
// The birth time, in seconds, of the root folder of the mount that holds the working folder;
// 0 when it cannot be had.
uint64_t GetVolumeCreationDate();
