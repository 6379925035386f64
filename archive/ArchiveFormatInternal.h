// The on-disk records of a DRQ archive and their little-endian encoding: the user-data header,
// the archive header, hash and block table entries, and the block flags the reader tests.
// Records here are in host order; Parse and Store convert from and to the stored bytes, so the
// rest of the library never touches raw table bytes. Plain data and pure functions: any thread.
#pragma once

#include <cstdint>

namespace Velmoran::Darqa
{

// "DRQ" followed by 0x1A (archive header) or 0x1B (user-data header), read as little-endian words.
inline constexpr std::uint32_t k_archiveMagic = 0x1A515244U;
inline constexpr std::uint32_t k_userDataMagic = 0x1B515244U;

inline constexpr std::uint32_t k_userDataHeaderSize = 12;
inline constexpr std::uint32_t k_archiveHeaderSizeV0 = 32;
inline constexpr std::uint32_t k_archiveHeaderSizeV1 = 44;
// Bytes a reader takes from any header, whatever its version says beyond them.
inline constexpr std::uint32_t k_archiveHeaderReadSize = 44;
inline constexpr std::uint32_t k_hashEntrySize = 16;
inline constexpr std::uint32_t k_blockEntrySize = 16;
// Sector size = k_baseSectorSize << sector shift.
inline constexpr std::uint32_t k_baseSectorSize = 512;
// Header search step and the alignment of a header behind user data.
inline constexpr std::uint32_t k_headerAlignment = 512;

// Block index values of a hash slot that holds no file.
inline constexpr std::uint32_t k_hashEntryEmpty = 0xFFFFFFFFU;
inline constexpr std::uint32_t k_hashEntryDeleted = 0xFFFFFFFEU;

// Block flags; other bits are carried along unchanged.
inline constexpr std::uint32_t k_blockImploded = 0x00000100U;
inline constexpr std::uint32_t k_blockCompressed = 0x00000200U;
inline constexpr std::uint32_t k_blockEncrypted = 0x00010000U;
inline constexpr std::uint32_t k_blockEncryptedAny = 0x000F0000U; // any of these means enciphered
inline constexpr std::uint32_t k_blockKeyAdjusted = 0x00020000U;
inline constexpr std::uint32_t k_blockSingleUnit = 0x01000000U;
inline constexpr std::uint32_t k_blockDeleteMarker = 0x02000000U;
inline constexpr std::uint32_t k_blockSectorChecksums = 0x04000000U;
inline constexpr std::uint32_t k_blockExists = 0x80000000U;
// A file with none of these bits is stored plain; any of them sends it through the sector layer.
inline constexpr std::uint32_t k_blockNotPlainMask = 0x000FFF00U;

struct UserDataHeader
{
    std::uint32_t m_magic;
    std::uint32_t m_userDataSize;
    std::uint32_t m_headerOffset; // from this header's position to the archive header
};

struct ArchiveHeader
{
    std::uint32_t m_magic;
    std::uint32_t m_headerSize;
    std::uint32_t m_archiveSize;
    std::uint16_t m_version;
    std::uint16_t m_sectorShift;
    std::uint32_t m_hashTableOffset; // low 32 bits, relative to the header position
    std::uint32_t m_blockTableOffset;
    std::uint32_t m_hashCount;
    std::uint32_t m_blockCount;
    std::uint64_t m_extendedBlockTableOffset; // 0 when there is none
    std::uint16_t m_hashTableOffsetHigh;
    std::uint16_t m_blockTableOffsetHigh;

    std::uint64_t HashTablePosition() const
    {
        return (std::uint64_t(m_hashTableOffsetHigh) << 32) | m_hashTableOffset;
    }
    std::uint64_t BlockTablePosition() const
    {
        return (std::uint64_t(m_blockTableOffsetHigh) << 32) | m_blockTableOffset;
    }
};

struct HashEntry
{
    std::uint32_t m_nameHashA;
    std::uint32_t m_nameHashB;
    std::uint16_t m_locale;
    std::uint8_t m_platform;
    std::uint8_t m_reserved;
    std::uint32_t m_blockIndex; // or k_hashEntryEmpty / k_hashEntryDeleted
};
static_assert(sizeof(HashEntry) == 16, "hash entries are handled as 16-byte records");

struct BlockEntry
{
    std::uint32_t m_offset; // low 32 bits of the data position, relative to the header position
    std::uint32_t m_storedSize;
    std::uint32_t m_fileSize;
    std::uint32_t m_flags;
};

UserDataHeader ParseUserDataHeader(const std::uint8_t* bytes); // 12 bytes
void StoreUserDataHeader(const UserDataHeader& header, std::uint8_t* bytes);
// Reads 44 bytes; for version 0 the fields behind the first 32 bytes count as zero whatever the
// stream holds there.
ArchiveHeader ParseArchiveHeader(const std::uint8_t* bytes);
// Writes 32 bytes for version 0 and 44 otherwise; returns the count written.
std::uint32_t StoreArchiveHeader(const ArchiveHeader& header, std::uint8_t* bytes);
HashEntry ParseHashEntry(const std::uint8_t* bytes); // 16 bytes
void StoreHashEntry(const HashEntry& entry, std::uint8_t* bytes);
BlockEntry ParseBlockEntry(const std::uint8_t* bytes); // 16 bytes
void StoreBlockEntry(const BlockEntry& entry, std::uint8_t* bytes);

// The size rule of a header: exactly 32 bytes for version 0, exactly 44 for version 1, at least
// 44 for any later version.
bool IsValidHeaderSize(const ArchiveHeader& header);
// Sector size of a header, 0 when 512 << shift does not fit in 32 bits.
std::uint32_t SectorSizeOf(const ArchiveHeader& header);

} // namespace Velmoran::Darqa
