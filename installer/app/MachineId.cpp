/*
 * Derives a 16-byte machine id by hashing the host name, network address, processor data, memory
 * size and a volume's creation time as one byte record. Only missing processor data makes it fail;
 * an unknown creation time counts as 0. The volume is the one holding the current directory, so
 * running from another volume can give another id.
 */
#include "installer/app/MachineIdInternal.h"

#include "core/Digest.h"
#include "core/System.h"
#include "platform/ByteOrder.h"
#include "platform/MachineAddress.h"
#include "platform/Volumes.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

uint64_t GetVolumeCreationDate()
{
    char folder[PATH_MAX];
    if (!::realpath(".", folder))
        return 0;
    const std::string root = Velmoran::Platform::FindMountPointOf(folder);
    if (root.empty())
        return 0;
    struct statx info
    {
    };
    // The call can succeed on a file system that gives no creation time, so the mask is checked
    // too.
    if (statx(AT_FDCWD, root.c_str(), 0, STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME))
        return 0;
    return info.stx_btime.tv_sec > 0 ? static_cast<uint64_t>(info.stx_btime.tv_sec) : 0;
}

bool ComputeMachineId(uint8_t out[16])
{
    Velmoran::System::ProcessorInfo processor{};
    if (!Velmoran::System::GetProcessorInfo(&processor))
        return false;
    const std::string host = Velmoran::Platform::GetMachineHostName();
    std::vector<uint8_t> record(host.begin(), host.end());
    record.push_back(0);
    // 6 address bytes, four 32-bit values and two 64-bit ones make 38 bytes; a host name "mac" and
    // its zero bring the record to 42. Changing an offset, width or byte order changes the ids.
    uint8_t tail[6 + 4 * 4 + 8 + 8];
    Velmoran::Platform::GetPrimaryMACAddress(tail);
    Velmoran::StoreLittle32(tail + 6, processor.m_kind);
    Velmoran::StoreLittle32(tail + 10, processor.m_features);
    Velmoran::StoreLittle32(tail + 14, processor.m_physicalCount);
    Velmoran::StoreLittle32(tail + 18, processor.m_logicalCount);
    Velmoran::StoreLittle64(tail + 22, Velmoran::System::GetPhysicalMemory());
    Velmoran::StoreLittle64(tail + 30, GetVolumeCreationDate());
    record.insert(record.end(), tail, tail + sizeof tail);
    uint8_t digest[20];
    Velmoran::SHA1Digest(digest, record.data(), record.size());
    std::copy(digest, digest + 16, out);
    return true;
}
