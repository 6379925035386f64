// A small download for the storage's tests: source files of random bytes (a hidden file's bytes
// are zeros, as the storage reads them), their piece hashes, and a feeder that hands a piece to
// the storage block by block, as requests to peers would bring it.
// Threading: one test thread.
#pragma once

#include "downloader/FileStorageInternal.h"
#include "downloader/StorageWrapperInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Velmoran::Testing
{

struct SourceFile
{
    std::string name; // relative to the download's folder
    int64_t length;
};

struct DownloadSource
{
    std::vector<Downloader::FileEntry> files; // paths inside the download's folder
    std::vector<uint8_t> bytes;               // the whole byte space
    uint32_t pieceLength = 0;
    std::vector<Downloader::SHA1Hash> hashes;

    uint32_t Pieces() const { return static_cast<uint32_t>(hashes.size()); }
    uint32_t PieceLength(uint32_t piece) const
    {
        uint64_t begin = static_cast<uint64_t>(piece) * pieceLength;
        return static_cast<uint32_t>(std::min<uint64_t>(pieceLength, bytes.size() - begin));
    }
};

inline DownloadSource MakeDownloadSource(const std::string& folder, const std::vector<SourceFile>& files,
                                         uint32_t pieceLength, uint32_t seed)
{
    DownloadSource source;
    source.pieceLength = pieceLength;
    std::mt19937 random(seed);
    for (const SourceFile& file : files)
    {
        source.files.push_back({folder + "/" + file.name, file.length});
        bool hidden = file.name.find(".hidden_file__") != std::string::npos;
        for (int64_t i = 0; i < file.length; ++i)
        {
            source.bytes.push_back(hidden ? 0 : static_cast<uint8_t>(random()));
        }
    }
    for (uint64_t begin = 0; begin < source.bytes.size(); begin += pieceLength)
    {
        uint64_t length = std::min<uint64_t>(pieceLength, source.bytes.size() - begin);
        Downloader::SHA1Hash digest{};
        Downloader::SHA1OfBuffer(digest.data(), source.bytes.data() + begin, length);
        source.hashes.push_back(digest);
    }
    return source;
}

inline std::vector<uint8_t> SourceFileBytes(const DownloadSource& source, size_t index)
{
    int64_t begin = 0;
    for (size_t i = 0; i < index; ++i)
    {
        begin += source.files[i].length;
    }
    return {source.bytes.begin() + begin, source.bytes.begin() + begin + source.files[index].length};
}

// Every block of the piece through NewRequest and PieceCameIn; the last block's answer.
inline bool FeedPiece(Downloader::StorageWrapper& wrapper, const DownloadSource& source, uint32_t piece)
{
    const uint8_t* data = source.bytes.data() + static_cast<size_t>(piece) * source.pieceLength;
    std::vector<Downloader::StorageWrapper::Request> requests;
    while (wrapper.DoIHaveRequests(piece))
    {
        requests.push_back(wrapper.NewRequest(piece));
    }
    bool accepted = true;
    for (const auto& [begin, length] : requests)
    {
        accepted = wrapper.PieceCameIn(piece, begin, data + begin, length, false);
        if (!accepted)
        {
            break;
        }
    }
    return accepted;
}

} // namespace Velmoran::Testing
