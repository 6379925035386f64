/*
 * Maps a file's path to its sidecar's path, recognises fork paths and sidecar names, and writes
 * and checks the sidecar header. The header functions use pread and pwrite at fixed offsets, so
 * the descriptor's own file position does not move.
 */
#include "platform/ResourceFork.h"

#include "platform/ByteOrder.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmoran::Platform
{

bool ResourceForkSidecarPath(const char* path, char* out, size_t outSize)
{
    if (!path || !out || outSize == 0)
        return false;
    size_t length = std::strlen(path);
    while (length > 0 && path[length - 1] == '/')
        --length; // "dir/name/" names the same object as "dir/name"
    size_t nameStart = length;
    while (nameStart > 0 && path[nameStart - 1] != '/')
        --nameStart;
    // "dir/name/" is trimmed to 8 characters and becomes "dir/._name", which needs 8 + 3 = 11
    // bytes: two for the prefix and one for the terminator. An empty path or "/" has no name and
    // fails.
    if (nameStart == length || length + 3 > outSize)
        return false;
    std::memcpy(out, path, nameStart);
    std::memcpy(out + nameStart, "._", 2);
    std::memcpy(out + nameStart + 2, path + nameStart, length - nameStart);
    out[length + 2] = 0;
    return true;
}

namespace
{

constexpr char k_forkSuffix[] = "/..namedfork/rsrc";
constexpr uint32_t k_magic = 0x00051607;
constexpr uint32_t k_version = 0x00020000;
constexpr uint32_t k_resourceForkEntry = 2;
// The entry count fills the last two bytes, 24 and 25. One 12-byte entry after these 26 gives 38,
// which is k_sidecarDataOffset.
constexpr size_t k_headerSize = 26;
constexpr size_t k_entrySize = 12;

// Continues after short reads; end of file before size bytes counts as failure.
bool ReadFully(int descriptor, uint8_t* buffer, size_t size, off_t offset)
{
    while (size > 0)
    {
        ssize_t got = pread(descriptor, buffer, size, offset);
        if (got <= 0)
            return false;
        buffer += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

} // namespace

size_t ResourceForkBaseLength(const char* path)
{
    if (!path)
        return 0;
    size_t length = std::strlen(path);
    size_t suffix = sizeof k_forkSuffix - 1;
    // A path that is nothing but the suffix names no file and gives 0.
    if (length <= suffix || std::strcmp(path + length - suffix, k_forkSuffix) != 0)
        return 0;
    return length - suffix;
}

// forkLength must match the bytes that follow: a fork of 100 needs a file of 138 bytes, or
// ReadSidecarHeader refuses it.
bool WriteSidecarHeader(int descriptor, uint32_t forkLength)
{
    uint8_t header[k_sidecarDataOffset] = {};
    StoreBig32(header, k_magic);
    StoreBig32(header + 4, k_version);
    header[24] = 0;
    header[25] = 1; // one entry
    StoreBig32(header + k_headerSize, k_resourceForkEntry);
    StoreBig32(header + k_headerSize + 4, k_sidecarDataOffset);
    StoreBig32(header + k_headerSize + 8, forkLength);
    return pwrite(descriptor, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
}

bool ReadSidecarHeader(int descriptor, uint32_t* dataOffset)
{
    uint8_t header[k_headerSize];
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !ReadFully(descriptor, header, sizeof header, 0) ||
        LoadBig32(header) != k_magic || LoadBig32(header + 4) != k_version)
        return false;
    uint32_t entries = (uint32_t{header[24]} << 8) | header[25];
    for (uint32_t i = 0; i < entries; ++i)
    {
        uint8_t entry[k_entrySize];
        if (!ReadFully(descriptor, entry, sizeof entry, static_cast<off_t>(k_headerSize + i * k_entrySize)))
            return false;
        if (LoadBig32(entry) != k_resourceForkEntry)
            continue;
        // Held in 64 bits so that the sum of two 32-bit values cannot wrap round and match the
        // file size.
        uint64_t offset = LoadBig32(entry + 4);
        uint64_t length = LoadBig32(entry + 8);
        // The fork must end exactly at the end of the file and begin after the entry table, at 26
        // + 2 * 12 = 50 or later with two entries.
        if (offset + length != static_cast<uint64_t>(status.st_size) ||
            offset < k_headerSize + entries * k_entrySize)
            return false;
        *dataOffset = static_cast<uint32_t>(offset);
        return true;
    }
    return false;
}

bool IsResourceForkSidecarName(const char* name)
{
    // Testing in this order stops at the terminator of an empty name or ".".
    return name && name[0] == '.' && name[1] == '_';
}

} // namespace Velmoran::Platform
