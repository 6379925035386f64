// Mutated resume blocks: the decoder accepts only a block that is whole and consistent (and then
// encodes back to the same contents), and taking a block off a carrier either leaves the file as
// it was or cuts exactly the block it returns.
#include "core/File.h"
#include "downloader/FileStorageInternal.h"
#include "downloader/MetaBlockInternal.h"
#include "platform/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

namespace D = Velmoran::Downloader;

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb"))
    {
        uint8_t buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            bytes.insert(bytes.end(), buffer, buffer + got);
        std::fclose(file);
    }
    return bytes;
}

void Decode(const uint8_t* data, size_t size)
{
    if (size < D::k_metaHeaderLength)
        return;
    // The expectation is the block's own: the mutations then reach past the header checks.
    D::MetaExpectation expected;
    std::memcpy(expected.infoHash.data(), data + 128, 20);
    expected.stamp = Velmoran::LoadBig32(data + 152);
    expected.pieces = Velmoran::LoadBig32(data + 168) % (1u << 16);
    D::MetaContents contents;
    if (!D::DecodeMetaPayload(data, size, expected, &contents))
    {
        if (!contents.places.empty() || !contents.holes.empty())
            __builtin_trap();
        return;
    }
    for (const auto& [piece, place] : contents.places)
    {
        if (piece >= expected.pieces || place >= expected.pieces)
            __builtin_trap();
    }
    const std::vector<uint8_t> again = D::EncodeMetaPayload(contents, expected.infoHash, expected.stamp);
    D::MetaContents back;
    if (!D::DecodeMetaPayload(again.data(), again.size(), expected, &back) || back.places != contents.places ||
        back.holes != contents.holes || back.have.ToString() != contents.have.ToString())
        __builtin_trap();
}

void TakeOff(const uint8_t* data, size_t size)
{
    static const std::string s_path = "/tmp/velmoran-metablock-fuzz-" + std::to_string(getpid());
    if (FILE* file = std::fopen(s_path.c_str(), "wb"))
    {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    D::FileStorage storage;
    const bool taken = storage.ReadMetaBlock(s_path);
    const std::vector<uint8_t> left = ReadAll(s_path);
    const std::vector<uint8_t>& block = storage.GetMetaBlock();
    if (taken != !block.empty())
        __builtin_trap();
    std::vector<uint8_t> whole = left;
    whole.insert(whole.end(), block.begin(), block.end());
    if (whole.size() != size || (size > 0 && std::memcmp(whole.data(), data, size) != 0))
        __builtin_trap();
    storage.SetMetaBlock({});
    std::remove(s_path.c_str());
}

// A valid block built from the first bytes (pieces, which have places, which are had), then
// changed at the positions the rest names: the decoder's deep checks meet near-valid blocks.
std::vector<uint8_t> MutatedValidBlock(const uint8_t* data, size_t size)
{
    if (size < 2)
        return {};
    const uint32_t pieces = 1 + data[0] % 64;
    D::MetaContents contents;
    contents.have = D::Bitfield(static_cast<int32_t>(pieces));
    size_t cursor = 1;
    for (uint32_t piece = 0; piece < pieces; ++piece)
    {
        const uint8_t choice = cursor < size ? data[cursor++] : 0;
        if (choice % 3 == 0)
            contents.holes.push_back(piece);
        else
        {
            contents.places.emplace_back(piece, piece);
            contents.have.Set(static_cast<int32_t>(piece), choice % 3 == 2);
        }
    }
    D::SHA1Hash hash{};
    std::vector<uint8_t> block = D::EncodeMetaPayload(contents, hash, 7);
    while (cursor + 2 < size && !block.empty())
    {
        const size_t at = (static_cast<size_t>(data[cursor]) << 8 | data[cursor + 1]) % block.size();
        block[at] ^= data[cursor + 2];
        cursor += 3;
    }
    return block;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    Decode(data, size);
    TakeOff(data, size);
    const std::vector<uint8_t> block = MutatedValidBlock(data, size);
    Decode(block.data(), block.size());
    return 0;
}
