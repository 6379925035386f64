// Test helper: the stored bytes of one archived file (sector offset table, optional sector
// checksum table, each sector compressed and enciphered as asked), built from the layout rules
// alone, so the reader is checked against an independent writer of the same layout.
#pragma once

#include "archive/Compression.h"
#include "archive/NameHash.h"
#include "tests/archive/DclTestEncoder.h"

#include <cstdint>
#include <cstring>
#include <vector>
#include <zlib.h>

namespace VelmoranTest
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
    for (int i = 0; i < 4; ++i)
    {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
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
        std::vector<std::uint8_t> sector = CompressBlock(plain.data() + i * options.sectorSize, length, options);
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

} // namespace VelmoranTest
