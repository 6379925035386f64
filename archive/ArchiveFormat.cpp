/*
 * Converts archive records between their stored little-endian bytes and host-order structs, field
 * by field at fixed offsets, so neither struct padding nor the host's byte order reaches the
 * stored form. Each Parse function has a Store twin that must keep the same offsets. None of them
 * checks a buffer's length or judges a value: the caller supplies room for the whole record, and a
 * parsed header is judged afterwards by IsValidHeaderSize and SectorSizeOf.
 */
#include "archive/ArchiveFormatInternal.h"

#include "platform/ByteOrder.h"

namespace Velmoran::Darqa
{

UserDataHeader ParseUserDataHeader(const std::uint8_t* bytes)
{
    // The values fill the members by position, so the loads must stay in the struct's declaration
    // order.
    return UserDataHeader{LoadLittle32(bytes), LoadLittle32(bytes + 4), LoadLittle32(bytes + 8)};
}

void StoreUserDataHeader(const UserDataHeader& header, std::uint8_t* bytes)
{
    StoreLittle32(bytes, header.m_magic);
    StoreLittle32(bytes + 4, header.m_userDataSize);
    StoreLittle32(bytes + 8, header.m_headerOffset);
}

ArchiveHeader ParseArchiveHeader(const std::uint8_t* bytes)
{
    // Zeroed first, so a version 0 header has zero high halves and its table positions equal the
    // plain 32-bit offsets.
    ArchiveHeader header{};
    header.m_magic = LoadLittle32(bytes);
    header.m_headerSize = LoadLittle32(bytes + 4);
    header.m_archiveSize = LoadLittle32(bytes + 8);
    header.m_version = LoadLittle16(bytes + 12);
    header.m_sectorShift = LoadLittle16(bytes + 14);
    header.m_hashTableOffset = LoadLittle32(bytes + 16);
    header.m_blockTableOffset = LoadLittle32(bytes + 20);
    header.m_hashCount = LoadLittle32(bytes + 24);
    header.m_blockCount = LoadLittle32(bytes + 28);
    if (header.m_version != 0)
    {
        header.m_extendedBlockTableOffset = LoadLittle64(bytes + 32);
        header.m_hashTableOffsetHigh = LoadLittle16(bytes + 40);
        header.m_blockTableOffsetHigh = LoadLittle16(bytes + 42);
    }
    return header;
}

std::uint32_t StoreArchiveHeader(const ArchiveHeader& header, std::uint8_t* bytes)
{
    StoreLittle32(bytes, header.m_magic);
    StoreLittle32(bytes + 4, header.m_headerSize);
    StoreLittle32(bytes + 8, header.m_archiveSize);
    StoreLittle16(bytes + 12, header.m_version);
    StoreLittle16(bytes + 14, header.m_sectorShift);
    StoreLittle32(bytes + 16, header.m_hashTableOffset);
    StoreLittle32(bytes + 20, header.m_blockTableOffset);
    StoreLittle32(bytes + 24, header.m_hashCount);
    StoreLittle32(bytes + 28, header.m_blockCount);
    // The version decides the length, not m_headerSize: a later version claiming 64 bytes is still
    // stored as 44. For version 0, bytes 32 to 43 of the buffer keep what they held.
    if (header.m_version == 0)
    {
        return k_archiveHeaderSizeV0;
    }
    StoreLittle64(bytes + 32, header.m_extendedBlockTableOffset);
    StoreLittle16(bytes + 40, header.m_hashTableOffsetHigh);
    StoreLittle16(bytes + 42, header.m_blockTableOffsetHigh);
    return k_archiveHeaderSizeV1;
}

HashEntry ParseHashEntry(const std::uint8_t* bytes)
{
    HashEntry entry{};
    entry.m_nameHashA = LoadLittle32(bytes);
    entry.m_nameHashB = LoadLittle32(bytes + 4);
    entry.m_locale = LoadLittle16(bytes + 8);
    entry.m_platform = bytes[10];
    entry.m_reserved = bytes[11];
    // May be an empty or deleted marker instead of an index; it passes through unchanged.
    entry.m_blockIndex = LoadLittle32(bytes + 12);
    return entry;
}

void StoreHashEntry(const HashEntry& entry, std::uint8_t* bytes)
{
    StoreLittle32(bytes, entry.m_nameHashA);
    StoreLittle32(bytes + 4, entry.m_nameHashB);
    StoreLittle16(bytes + 8, entry.m_locale);
    bytes[10] = entry.m_platform;
    bytes[11] = entry.m_reserved;
    StoreLittle32(bytes + 12, entry.m_blockIndex);
}

BlockEntry ParseBlockEntry(const std::uint8_t* bytes)
{
    // Filled by position too: reordering BlockEntry's members would silently swap offset, sizes
    // and flags.
    return BlockEntry{LoadLittle32(bytes), LoadLittle32(bytes + 4), LoadLittle32(bytes + 8),
                      LoadLittle32(bytes + 12)};
}

void StoreBlockEntry(const BlockEntry& entry, std::uint8_t* bytes)
{
    StoreLittle32(bytes, entry.m_offset);
    StoreLittle32(bytes + 4, entry.m_storedSize);
    StoreLittle32(bytes + 8, entry.m_fileSize);
    StoreLittle32(bytes + 12, entry.m_flags);
}

bool IsValidHeaderSize(const ArchiveHeader& header)
{
    switch (header.m_version)
    {
    case 0:
        return header.m_headerSize == k_archiveHeaderSizeV0;
    case 1:
        return header.m_headerSize == k_archiveHeaderSizeV1;
    default:
        return header.m_headerSize >= k_archiveHeaderSizeV1;
    }
}

std::uint32_t SectorSizeOf(const ArchiveHeader& header)
{
    // 512 is 2^9: shifts of 23 and above leave nothing of it in 32 bits.
    if (header.m_sectorShift > 22)
    {
        // Zero means unusable, so test for it before dividing by the result. The check also keeps
        // shifts of 32 and more, undefined in C++, from the line below.
        return 0;
    }
    // A shift of 3 gives 512 << 3 = 4096; the largest accepted, 22, gives 2^31.
    return k_baseSectorSize << header.m_sectorShift;
}

} // namespace Velmoran::Darqa
