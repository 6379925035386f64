// Test helper: small signed and unsigned archives for the signature tests, laid out by hand because the check
// never reads their tables.
#pragma once

#include "SigningKey.h"
#include "ToolRunner.h"

#include <cstring>
#include <iterator>
#include <random>

namespace VelmoranTest
{

inline void PutLE32(Bytes& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
}

// An archive of the given number of data bytes behind a version 1 header at headerPosition,
// ending in a one-entry hash table and a one-entry block table. Authentication never loads
// the tables, so their bytes are random like the data. With a header position above 0 the
// stream starts with a user-data header pointing at it.
inline Bytes MakeArchive(size_t dataSize, uint32_t headerPosition = 0, uint32_t seed = 1)
{
    std::mt19937 random(seed);
    size_t hashOffset = 44 + dataSize;
    Bytes bytes(headerPosition + hashOffset + 32);
    for (uint8_t& byte : bytes)
        byte = uint8_t(random());
    if (headerPosition > 0)
    {
        std::memcpy(bytes.data(), "DRQ\x1b", 4);
        PutLE32(bytes, 4, headerPosition - 12);
        PutLE32(bytes, 8, headerPosition);
    }
    uint8_t* header = bytes.data() + headerPosition;
    const uint32_t fields[] = {0x1A515244,
                               44,
                               uint32_t(hashOffset + 32),
                               1 | (3u << 16),
                               uint32_t(hashOffset),
                               uint32_t(hashOffset + 16),
                               1,
                               1,
                               0,
                               0,
                               0};
    Bytes words(44);
    for (size_t i = 0; i < std::size(fields); ++i)
        PutLE32(words, 4 * i, fields[i]);
    std::memcpy(header, words.data(), 44);
    return bytes;
}

// The signed content of an archive made by MakeArchive: from its header to its end.
inline Bytes SignedRange(const Bytes& archive, uint32_t headerPosition)
{
    return Bytes(archive.begin() + headerPosition, archive.end());
}

// The archive followed by key's signature block over its signed range and text.
inline Bytes Signed(const SigningKey& key, Bytes archive, uint32_t headerPosition,
                    const std::string& text = "")
{
    Bytes content = SignedRange(archive, headerPosition);
    content.insert(content.end(), text.begin(), text.end());
    Bytes block = key.SignatureBlock(content);
    archive.insert(archive.end(), block.begin(), block.end());
    return archive;
}

} // namespace VelmoranTest
