/*
 * Turns the places, holes and have bitfield of MetaContents into one byte payload and back.
 * EncodeMetaPayload packs places and holes, fills the header and sums the unpacked sections into
 * the check value; DecodeMetaPayload undoes this and refuses whatever does not fit the caller's
 * expectation. Both take the header offsets from one table and sum the counts through CheckCounts,
 * so a change of layout or order has to reach both sides. The decoder tests identity first, then
 * sizes, the check value and last how the entries relate, each step relying on the ones before it.
 */
#include "downloader/MetaBlockInternal.h"

#include "core/Digest.h"
#include "platform/ByteOrder.h"

#include <zlib.h>

#include <cstring>
#include <set>

namespace Velmoran::Downloader
{

namespace
{
// The hash takes bytes 128 to 147, then eight 4-byte fields follow without a gap up to byte 179.
// The encoder leaves the rest of the header, after the signature and after these fields, at 0.
constexpr size_t k_offsetHash = 128;
constexpr size_t k_offsetCheck = 148;
constexpr size_t k_offsetStamp = 152;
constexpr size_t k_offsetPlaces = 156;
constexpr size_t k_offsetHoles = 160;
constexpr size_t k_offsetHaveLength = 164;
constexpr size_t k_offsetBits = 168;
constexpr size_t k_offsetPlacesPacked = 172;
constexpr size_t k_offsetHolesPacked = 176;

// Empty input gives empty output, not a zlib stream of nothing: the decoder demands a packed
// length of 0 exactly when the count is 0.
bool Compress(const std::vector<uint8_t>& raw, std::vector<uint8_t>& out)
{
    out.clear();
    if (raw.empty())
    {
        return true;
    }
    // The length goes in as the room available and comes back as the bytes written, hence the
    // second resize. A stream that needs more room makes compress fail, and EncodeMetaPayload then
    // returns an empty payload.
    uLongf length = static_cast<uLongf>(raw.size() + 100);
    out.resize(length);
    if (compress(out.data(), &length, raw.data(), static_cast<uLong>(raw.size())) != Z_OK)
    {
        return false;
    }
    out.resize(length);
    return true;
}

// The four counts as stored, which the check value covers after the sections.
uint32_t CheckCounts(const uint8_t* header, uint32_t crc)
{
    // The order is part of the format and is not that of the header: another order gives another
    // check value, and blocks already written would be refused.
    for (size_t offset : {k_offsetHaveLength, k_offsetBits, k_offsetPlaces, k_offsetHoles})
    {
        crc = ComputeCRC32(header + offset, 4, crc);
    }
    return crc;
}
} // namespace

std::vector<uint8_t> EncodeMetaPayload(const MetaContents& contents, const SHA1Hash& infoHash, uint32_t stamp)
{
    std::vector<uint8_t> places(contents.places.size() * 8);
    for (size_t i = 0; i < contents.places.size(); ++i)
    {
        StoreBig32(&places[i * 8], contents.places[i].first);
        StoreBig32(&places[i * 8 + 4], contents.places[i].second);
    }
    std::vector<uint8_t> holes(contents.holes.size() * 4);
    for (size_t i = 0; i < contents.holes.size(); ++i)
    {
        StoreBig32(&holes[i * 4], contents.holes[i]);
    }
    // The closing 0 counts into the stored have length, which the decoder expects to be (pieces +
    // 7) / 8 + 1: for 10 pieces, 2 + 1 = 3.
    std::string bits = contents.have.ToString();
    bits.push_back('\0');
    std::vector<uint8_t> packedPlaces;
    std::vector<uint8_t> packedHoles;
    if (!Compress(places, packedPlaces) || !Compress(holes, packedHoles))
    {
        return {};
    }
    std::vector<uint8_t> payload(k_metaHeaderLength, 0);
    uint8_t* header = payload.data();
    std::memcpy(header, k_metaSignature, sizeof k_metaSignature);
    std::memcpy(header + k_offsetHash, infoHash.data(), infoHash.size());
    StoreBig32(header + k_offsetStamp, stamp);
    StoreBig32(header + k_offsetPlaces, static_cast<uint32_t>(contents.places.size()));
    StoreBig32(header + k_offsetHoles, static_cast<uint32_t>(contents.holes.size()));
    StoreBig32(header + k_offsetHaveLength, static_cast<uint32_t>(bits.size()));
    StoreBig32(header + k_offsetBits, static_cast<uint32_t>(contents.have.Length()));
    StoreBig32(header + k_offsetPlacesPacked, static_cast<uint32_t>(packedPlaces.size()));
    StoreBig32(header + k_offsetHolesPacked, static_cast<uint32_t>(packedHoles.size()));
    // The sum runs over the unpacked bytes, chained in the order places, holes, bits, so the
    // decoder can compare it only after unpacking.
    uint32_t crc = ComputeCRC32(places.data(), places.size(), 0);
    crc = ComputeCRC32(holes.data(), holes.size(), crc);
    crc = ComputeCRC32(bits.data(), bits.size(), crc);
    // The counts are read back from the header, so they must all be stored by now.
    crc = CheckCounts(header, crc);
    StoreBig32(header + k_offsetCheck, crc);
    // The inserts may move the payload's memory; header must not be used from here on.
    payload.insert(payload.end(), packedPlaces.begin(), packedPlaces.end());
    payload.insert(payload.end(), packedHoles.begin(), packedHoles.end());
    payload.insert(payload.end(), bits.begin(), bits.end());
    return payload;
}

bool DecodeMetaPayload(const uint8_t* payload, size_t size, const MetaExpectation& expected, MetaContents* out)
{
    *out = {};
    // The size test has to come first: it keeps the reads of signature, hash and stamp inside the
    // buffer.
    if (size < k_metaHeaderLength || std::memcmp(payload, k_metaSignature, sizeof k_metaSignature) != 0 ||
        std::memcmp(payload + k_offsetHash, expected.infoHash.data(), expected.infoHash.size()) != 0 ||
        LoadBig32(payload + k_offsetStamp) != expected.stamp)
    {
        return false;
    }
    const uint8_t* header = payload;
    // Widened to 64 bits, so that the products and the sum of lengths below cannot wrap.
    uint64_t placeCount = LoadBig32(header + k_offsetPlaces);
    uint64_t holeCount = LoadBig32(header + k_offsetHoles);
    uint64_t haveLength = LoadBig32(header + k_offsetHaveLength);
    uint32_t bits = LoadBig32(header + k_offsetBits);
    uint64_t placesPacked = LoadBig32(header + k_offsetPlacesPacked);
    uint64_t holesPacked = LoadBig32(header + k_offsetHolesPacked);
    // Counts are checked before anything is allocated for them.
    const uint64_t pieces = expected.pieces;
    // The sections must fill the payload to the byte. With 10 pieces, 4 places packed to 24 bytes
    // and 3 holes packed to 20, the size must be 256 + 24 + 20 + 3 = 303. The have length is at
    // least 1 after this, which the look at its last byte needs.
    if (bits != pieces || haveLength != (pieces + 7) / 8 + 1 || placeCount > pieces || holeCount > pieces ||
        (placeCount == 0) != (placesPacked == 0) || (holeCount == 0) != (holesPacked == 0) ||
        k_metaHeaderLength + placesPacked + holesPacked + haveLength != size)
    {
        return false;
    }
    const uint8_t* cursor = payload + k_metaHeaderLength;
    std::vector<uint8_t> places(static_cast<size_t>(placeCount * 8));
    if (placeCount != 0)
    {
        uLongf length = static_cast<uLongf>(places.size());
        // A stream that holds more than the count promises fails in uncompress; one that holds
        // less shows in the returned length.
        if (uncompress(places.data(), &length, cursor, static_cast<uLong>(placesPacked)) != Z_OK ||
            length != places.size())
        {
            return false;
        }
        cursor += placesPacked;
    }
    std::vector<uint8_t> holes(static_cast<size_t>(holeCount * 4));
    if (holeCount != 0)
    {
        uLongf length = static_cast<uLongf>(holes.size());
        if (uncompress(holes.data(), &length, cursor, static_cast<uLong>(holesPacked)) != Z_OK ||
            length != holes.size())
        {
            return false;
        }
        cursor += holesPacked;
    }
    const uint8_t* have = cursor;
    uint32_t crc = ComputeCRC32(places.data(), places.size(), 0);
    crc = ComputeCRC32(holes.data(), holes.size(), crc);
    crc = ComputeCRC32(have, static_cast<size_t>(haveLength), crc);
    crc = CheckCounts(header, crc);
    if (crc != LoadBig32(header + k_offsetCheck) || have[haveLength - 1] != 0)
    {
        return false;
    }
    MetaContents contents;
    std::set<uint32_t> pieceSeen;
    // Shared by both loops: a place is either taken by one piece or a hole, so a hole that repeats
    // an occupied place is refused too.
    std::set<uint32_t> placeSeen;
    for (size_t i = 0; i < placeCount; ++i)
    {
        uint32_t piece = LoadBig32(&places[i * 8]);
        uint32_t place = LoadBig32(&places[i * 8 + 4]);
        if (piece >= pieces || place >= pieces || !pieceSeen.insert(piece).second || !placeSeen.insert(place).second)
        {
            return false;
        }
        contents.places.emplace_back(piece, place);
    }
    for (size_t i = 0; i < holeCount; ++i)
    {
        uint32_t place = LoadBig32(&holes[i * 4]);
        if (place >= pieces || !placeSeen.insert(place).second)
        {
            return false;
        }
        contents.holes.push_back(place);
    }
    contents.have = Bitfield::FromBytes(static_cast<int32_t>(bits), have, static_cast<size_t>(haveLength - 1));
    // One direction only: a piece that is had needs a place, but a placed piece need not be had
    // yet.
    for (uint32_t piece = 0; piece < bits; ++piece)
    {
        if (contents.have.Get(static_cast<int32_t>(piece)) && pieceSeen.count(piece) == 0)
        {
            return false;
        }
    }
    *out = std::move(contents);
    return true;
}

} // namespace Velmoran::Downloader
