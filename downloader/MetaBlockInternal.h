// The resume block's layout: a 256-byte header (signature, info hash, check value, file stamp,
// counts and compressed lengths, big-endian), the places (piece, place pairs) and the holes, each
// one zlib stream, and the have bitfield with a 0 byte after it. On disk the block is followed by
// the trailer "META" and minus the payload's length, at the end of its carrier file.
// Threading: plain functions.
#pragma once

#include "downloader/BitfieldInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Velmoran::Downloader
{

// 34 characters, five marker bytes and the terminating 0; the version lives only here.
inline constexpr uint8_t k_metaSignature[40] = {'V', 'e', 'l', 'm', 'o', 'r', 'a', 'n', ' ', 'D', 'o', 'w', 'n', 'l',
                                                'o', 'a', 'd', 'e', 'r', ' ', 'M', 'e', 't', 'a', ' ', 'F', 'i', 'l',
                                                'e', ' ', 'v', '1', '.', '0', 0x0D, 0x1A, 0x01, 0x02, 0x09, 0};
inline constexpr size_t k_metaHeaderLength = 256;

struct MetaContents
{
    std::vector<std::pair<uint32_t, uint32_t>> places; // piece, place; ascending pieces
    std::vector<uint32_t> holes;                        // in queue order
    Bitfield have;
};

// What the block must match to be used.
struct MetaExpectation
{
    SHA1Hash infoHash{};
    uint32_t stamp = 0;
    uint32_t pieces = 0;
};

// The payload (header and sections, no trailer). Empty when a section does not compress.
std::vector<uint8_t> EncodeMetaPayload(const MetaContents& contents, const SHA1Hash& infoHash, uint32_t stamp);
// False, and *out left empty, unless the payload is whole, consistent and matches: signature,
// info hash, stamp, piece count, counts inside the payload, each piece and place below the piece
// count and used once, a had piece placed, and the check value.
bool DecodeMetaPayload(const uint8_t* payload, size_t size, const MetaExpectation& expected, MetaContents* out);

} // namespace Velmoran::Downloader
