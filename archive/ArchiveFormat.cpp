#include "archive/ArchiveFormat.h"

namespace Velmoran::Darqa
{

UserDataHeader ParseUserDataHeader(const std::uint8_t* bytes)
{
    return UserDataHeader{ReadLE32(bytes), ReadLE32(bytes + 4), ReadLE32(bytes + 8)};
}

void StoreUserDataHeader(const UserDataHeader& header, std::uint8_t* bytes)
{
    WriteLE32(bytes, header.m_magic);
    WriteLE32(bytes + 4, header.m_userDataSize);
    WriteLE32(bytes + 8, header.m_headerOffset);
}

ArchiveHeader ParseArchiveHeader(const std::uint8_t* bytes)
{
    ArchiveHeader header{};
    header.m_magic = ReadLE32(bytes);
    header.m_headerSize = ReadLE32(bytes + 4);
    header.m_archiveSize = ReadLE32(bytes + 8);
    header.m_version = ReadLE16(bytes + 12);
    header.m_sectorShift = ReadLE16(bytes + 14);
    header.m_hashTableOffset = ReadLE32(bytes + 16);
    header.m_blockTableOffset = ReadLE32(bytes + 20);
    header.m_hashCount = ReadLE32(bytes + 24);
    header.m_blockCount = ReadLE32(bytes + 28);
    if (header.m_version != 0)
    {
        header.m_extendedBlockTableOffset = ReadLE64(bytes + 32);
        header.m_hashTableOffsetHigh = ReadLE16(bytes + 40);
        header.m_blockTableOffsetHigh = ReadLE16(bytes + 42);
    }
    return header;
}

std::uint32_t StoreArchiveHeader(const ArchiveHeader& header, std::uint8_t* bytes)
{
    WriteLE32(bytes, header.m_magic);
    WriteLE32(bytes + 4, header.m_headerSize);
    WriteLE32(bytes + 8, header.m_archiveSize);
    WriteLE16(bytes + 12, header.m_version);
    WriteLE16(bytes + 14, header.m_sectorShift);
    WriteLE32(bytes + 16, header.m_hashTableOffset);
    WriteLE32(bytes + 20, header.m_blockTableOffset);
    WriteLE32(bytes + 24, header.m_hashCount);
    WriteLE32(bytes + 28, header.m_blockCount);
    if (header.m_version == 0)
    {
        return k_archiveHeaderSizeV0;
    }
    WriteLE64(bytes + 32, header.m_extendedBlockTableOffset);
    WriteLE16(bytes + 40, header.m_hashTableOffsetHigh);
    WriteLE16(bytes + 42, header.m_blockTableOffsetHigh);
    return k_archiveHeaderSizeV1;
}

HashEntry ParseHashEntry(const std::uint8_t* bytes)
{
    HashEntry entry{};
    entry.m_nameHashA = ReadLE32(bytes);
    entry.m_nameHashB = ReadLE32(bytes + 4);
    entry.m_locale = ReadLE16(bytes + 8);
    entry.m_platform = bytes[10];
    entry.m_reserved = bytes[11];
    entry.m_blockIndex = ReadLE32(bytes + 12);
    return entry;
}

void StoreHashEntry(const HashEntry& entry, std::uint8_t* bytes)
{
    WriteLE32(bytes, entry.m_nameHashA);
    WriteLE32(bytes + 4, entry.m_nameHashB);
    WriteLE16(bytes + 8, entry.m_locale);
    bytes[10] = entry.m_platform;
    bytes[11] = entry.m_reserved;
    WriteLE32(bytes + 12, entry.m_blockIndex);
}

BlockEntry ParseBlockEntry(const std::uint8_t* bytes)
{
    return BlockEntry{ReadLE32(bytes), ReadLE32(bytes + 4), ReadLE32(bytes + 8), ReadLE32(bytes + 12)};
}

void StoreBlockEntry(const BlockEntry& entry, std::uint8_t* bytes)
{
    WriteLE32(bytes, entry.m_offset);
    WriteLE32(bytes + 4, entry.m_storedSize);
    WriteLE32(bytes + 8, entry.m_fileSize);
    WriteLE32(bytes + 12, entry.m_flags);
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
        return 0;
    }
    return k_baseSectorSize << header.m_sectorShift;
}

} // namespace Velmoran::Darqa
