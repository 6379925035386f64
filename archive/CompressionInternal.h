// The archive library's compression dispatcher: turns one block (a sector or a whole table)
// into a self-describing compressed block, named by a leading method mask byte, and back.
// Compress tries a list of methods and keeps the smallest result, or the block itself when
// nothing is smaller. No shared state: any number of threads may call at once; zlib and
// LZMA allocate from the calling thread's scratch arena, except the deflate streams each thread
// keeps between calls (on the system allocator, freed when the thread ends).
#pragma once

#include "archive/KFile.h"
#include "core/Digest.h"

#include <cstdint>

namespace Velmoran::Darqa
{

// The checksum stored for a sector whose final form wants one (see Compress): Adler-32 started
// from 0, with 0 itself kept for "not checked".
inline std::uint32_t SectorChecksum(const void* data, std::uint32_t size)
{
    std::uint32_t checksum = ComputeAdler32(data, size, 0);
    return checksum ? checksum : 0xFFFFFFFFu;
}

class System_KComp
{
public:
    // `outSize` is in: the capacity of `out`, which is the block's expanded size; out: the
    // bytes produced. A block as large as the capacity is stored and copied as it is. False
    // for a capacity below `inSize`, an empty block, an unknown mask (recorded on the
    // thread's error record with the mask as code) or a corrupt payload (not recorded).
    static bool Decompress(void* out, std::uint32_t* outSize, const void* in, std::uint32_t inSize);

    // `out` holds at least `inSize` bytes; `outSize` is in: its capacity (used only to see
    // whether it overlaps `in`), out: the size written, mask byte included, or `inSize` when
    // the block is stored. `checksumWanted` is set to 1 when the final form is stored,
    // sparse, sparse + zlib, sparse + bzip2 or DCL, else 0. False only for an unknown mask.
    static bool Compress(void* out, std::uint32_t* outSize, std::uint32_t* checksumWanted, const void* in,
                         std::uint32_t inSize, std::uint32_t pairCount, const CompressionPair* pairs);

    // Compressors: `size` is in: the room in `destination`; out: the size produced. A result
    // not below the room means failure or no gain.
    static void CompressZlib(void* destination, std::uint32_t* size, const void* source,
                             std::uint32_t sourceSize, std::uint8_t level);
    static void CompressPkware(void* destination, std::uint32_t* size, const void* source,
                               std::uint32_t sourceSize, std::uint8_t level);
    static void CompressBzip2(void* destination, std::uint32_t* size, const void* source,
                              std::uint32_t sourceSize, std::uint8_t level);
    static void CompressLzma(void* destination, std::uint32_t* size, const void* source,
                             std::uint32_t sourceSize, std::uint8_t level);
    static void CompressSparse(void* destination, std::uint32_t* size, const void* source,
                               std::uint32_t sourceSize, std::uint8_t level);

    // Decompressors: `size` is in: the room in `destination`; out: the size produced.
    static bool DecompressZlib(void* destination, std::uint32_t* size, const void* source,
                               std::uint32_t sourceSize);
    static bool DecompressPkware(void* destination, std::uint32_t* size, const void* source,
                                 std::uint32_t sourceSize);
    static bool DecompressBzip2(void* destination, std::uint32_t* size, const void* source,
                                std::uint32_t sourceSize);
    static bool DecompressLzma(void* destination, std::uint32_t* size, const void* source,
                               std::uint32_t sourceSize);
    static bool DecompressSparse(void* destination, std::uint32_t* size, const void* source,
                                 std::uint32_t sourceSize);

    // Deflate window bits for a block of the given size: small blocks get small state.
    static int ZlibWindowBits(std::uint32_t sourceSize);
    // Deflate memory level for those window bits: a reset of a small block's stream clears a few
    // KiB, not the default's 64 KiB of hash table.
    static int ZlibMemoryLevel(int windowBits);
};

} // namespace Velmoran::Darqa
