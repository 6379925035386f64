// Test helper: small signed and unsigned archives for the signature tests, laid out by hand because the check
// never reads their tables.
#pragma once

#include "SigningKey.h"
#include "ToolRunner.h"
#include "archive/ArchiveFormatInternal.h"
#include "platform/ByteOrder.h"

#include <iterator>
#include <random>

namespace Velmoran::Testing
{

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
        Velmoran::StoreLittle32(bytes.data(), Velmoran::Darqa::k_userDataMagic);
        Velmoran::StoreLittle32(bytes.data() + 4, headerPosition - 12);
        Velmoran::StoreLittle32(bytes.data() + 8, headerPosition);
    }
    uint8_t* header = bytes.data() + headerPosition;
    const uint32_t fields[] = {Velmoran::Darqa::k_archiveMagic,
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
    for (size_t i = 0; i < std::size(fields); ++i)
        Velmoran::StoreLittle32(header + 4 * i, fields[i]);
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

} // namespace Velmoran::Testing
