// Test helper: the stored bytes of one archived file (sector offset table, optional sector
// checksum table, each sector compressed and enciphered as asked), built from the layout rules
// alone, so the reader is checked against an independent writer of the same layout.
#pragma once

#include "archive/ArchiveFormatInternal.h"
#include "archive/CompressionInternal.h"
#include "archive/NameHashInternal.h"
#include "platform/ByteOrder.h"
#include "tests/archive/ArchiveBuilder.h"
#include "tests/archive/DclTestEncoder.h"

#include <cstdint>
#include <cstring>
#include <vector>
#include <zlib.h>

namespace Velmoran::Testing
{

struct SectorStoreOptions
{
    std::uint32_t sectorSize = 4096;
    // Method mask byte for compressed sectors (0: every sector raw); ignored with implode.
    std::uint8_t method = 0;
    bool implode = false;
    bool encipher = false;
    std::uint32_t key = 0;
    // The extra offset entry and, when checksums is set, a filled checksum table.
    bool extraEntry = true;
    bool checksums = false;
};

inline void PutLittleEndian32(std::uint8_t* p, std::uint32_t value)
{
    Velmoran::StoreLittle32(p, value);
}

// One block compressed the way a sector or table is: the method's output when it is smaller,
// else the block itself.
inline std::vector<std::uint8_t> CompressBlock(const std::uint8_t* data, std::uint32_t size,
                                               const SectorStoreOptions& options)
{
    if (options.implode)
    {
        std::vector<std::uint8_t> imploded =
            DclTestEncoder::Encode(std::vector<std::uint8_t>(data, data + size), 1, 6);
        if (imploded.size() < size)
        {
            return imploded;
        }
        return {data, data + size};
    }
    if (options.method == 0)
    {
        return {data, data + size};
    }
    std::vector<std::uint8_t> out(size + 64);
    std::uint32_t outSize = std::uint32_t(out.size());
    std::uint32_t checksumWanted = 0;
    const Velmoran::Darqa::CompressionPair pair{options.method, 0};
    Velmoran::Darqa::System_KComp::Compress(out.data(), &outSize, &checksumWanted, data, size, 1, &pair);
    out.resize(outSize);
    return out;
}

inline std::uint32_t SectorChecksum(const std::uint8_t* data, std::size_t size)
{
    const std::uint32_t checksum = std::uint32_t(adler32(0, data, uInt(size)));
    return checksum == 0 ? 0xFFFFFFFF : checksum;
}

// Sectored layout: offsets, then the sectors, then the checksum table when there is one.
inline std::vector<std::uint8_t> StoreSectors(const std::vector<std::uint8_t>& plain,
                                              const SectorStoreOptions& options)
{
    const std::uint32_t size = std::uint32_t(plain.size());
    const std::uint32_t n = (size + options.sectorSize - 1) / options.sectorSize;
    const std::uint32_t entries = n + 1 + (options.extraEntry ? 1 : 0);
    std::vector<std::uint8_t> stored(entries * 4);
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint8_t> checksumTable(n * 4);
    for (std::uint32_t i = 0; i < n; ++i)
    {
        offsets.push_back(std::uint32_t(stored.size()));
        const std::uint32_t length = std::min(options.sectorSize, size - i * options.sectorSize);
        std::vector<std::uint8_t> sector =
            CompressBlock(plain.data() + i * options.sectorSize, length, options);
        PutLittleEndian32(checksumTable.data() + 4 * i, SectorChecksum(sector.data(), sector.size()));
        if (options.encipher)
        {
            Velmoran::Darqa::EncipherWords(sector.data(), sector.size(), options.key + i);
        }
        stored.insert(stored.end(), sector.begin(), sector.end());
    }
    offsets.push_back(std::uint32_t(stored.size()));
    if (options.extraEntry)
    {
        if (options.checksums && n > 0)
        {
            SectorStoreOptions tableOptions;
            tableOptions.method = Velmoran::Darqa::k_compressZlib;
            std::vector<std::uint8_t> table = CompressBlock(checksumTable.data(), n * 4, tableOptions);
            stored.insert(stored.end(), table.begin(), table.end());
        }
        offsets.push_back(std::uint32_t(stored.size()));
    }
    for (std::uint32_t i = 0; i < entries; ++i)
    {
        PutLittleEndian32(stored.data() + 4 * i, offsets[i]);
    }
    if (options.encipher)
    {
        Velmoran::Darqa::EncipherWords(stored.data(), entries * 4, options.key - 1);
    }
    return stored;
}

// Single-unit layout: the whole content as one piece.
inline std::vector<std::uint8_t> StoreSingleUnit(const std::vector<std::uint8_t>& plain,
                                                 const SectorStoreOptions& options)
{
    std::vector<std::uint8_t> stored = CompressBlock(plain.data(), std::uint32_t(plain.size()), options);
    if (options.encipher)
    {
        Velmoran::Darqa::EncipherWords(stored.data(), stored.size(), options.key);
    }
    return stored;
}

// Adds a file to the builder stored as its block flags say: plain without any of 0x000FFF00,
// else one piece (single unit) or sectors of the builder's sector size, compressed with
// `method` (compressed flag) or imploded (imploded flag), enciphered with the file key of its
// name and position. Sectored files get a filled checksum table when checksums is set.
inline void AddStoredFile(Velmoran::Testing::ArchiveBuilder& builder, const std::string& name,
                          const std::vector<std::uint8_t>& plain, std::uint32_t flags,
                          std::uint8_t method = Velmoran::Darqa::k_compressZlib, bool checksums = false)
{
    using namespace Velmoran::Darqa;
    std::uint32_t position = std::max(builder.m_headerSize, k_archiveHeaderSizeV1);
    for (const Velmoran::Testing::FixtureFile& file : builder.m_files)
    {
        position += std::uint32_t(file.m_data.size());
    }
    SectorStoreOptions options;
    options.sectorSize = k_baseSectorSize << builder.m_sectorShift;
    options.method = (flags & k_blockCompressed) ? method : 0;
    options.implode = (flags & k_blockImploded) != 0;
    options.encipher = (flags & k_blockEncryptedAny) != 0;
    options.checksums = checksums;
    options.key =
        options.encipher ? GetFileKey(name.c_str(), flags, position, std::uint32_t(plain.size()), 0) : 0;
    std::vector<std::uint8_t> stored = (flags & k_blockNotPlainMask) == 0 ? plain
                                       : (flags & k_blockSingleUnit)      ? StoreSingleUnit(plain, options)
                                                                          : StoreSectors(plain, options);
    builder.Add(name, std::string(stored.begin(), stored.end()), 0, flags);
    builder.m_files.back().m_fileSize = std::uint32_t(plain.size());
}

} // namespace Velmoran::Testing
