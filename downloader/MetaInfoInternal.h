// The metainfo file of a download: the record it is read into, the reader with its refusals, the
// info dictionary written back for the info hash, the expansion of server URL lists and the
// tracker's compact peer lists. Plain functions; a record belongs to the thread that fills it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

struct FileEntry
{
    std::string path; // components joined with '/', relative to the download's root
    int64_t length = 0;
};

struct DirectServer
{
    std::string url;
    std::string scheme;
    std::string host;
    std::string path;
    std::string spare;
    uint32_t spareWord = 0;
    int32_t rangeBegin = 0;
    int32_t rangeEnd = -1;
};

struct PeerAddress
{
    std::string ip;
    uint32_t port = 0;
    std::string peerId;
};

struct MetaInfo
{
    std::string announce;
    int32_t creationDate = 0;
    int32_t showEula = 0;
    int32_t choosePath = -1;
    uint32_t pieceCount = 0;
    std::string pieces;
    int64_t pieceLength = 0;
    int64_t chunkLength = 0;
    int64_t totalLength = 0;
    std::string name;
    std::string launchTarget;
    std::string doneLabel;
    std::string downloadLabel;
    std::vector<FileEntry> files;
    std::string directDownload;
    int32_t downloadType = 0;
    std::vector<DirectServer> servers;
    std::string notesUrl;
    std::string locale;
    int32_t autolaunch = -1;
    int32_t disableP2P = 0;
    int32_t ignoreRoot = 0;
    int64_t alignmentLength = 0;
};

// Bounds on what a metainfo may describe; beyond them the piece arithmetic of the storage
// divides by zero or allocates from a negative size.
inline constexpr int64_t k_maximumPieceLength = int64_t{1} << 28;
inline constexpr int64_t k_maximumTotalLength = int64_t{1} << 62;
// One call of ExpandUrlList gives at most this many URLs, all fields together.
inline constexpr size_t k_maximumExpandedUrls = 256;

// What the reader found beyond the record: why it refused the document, and where the raw
// "info" dictionary stands in the buffer (both 0 when it was not reached).
struct MetaInfoReport
{
    std::string refusal;
    uint32_t infoBegin = 0;
    uint32_t infoEnd = 0;
};

// 1 when the buffer holds a usable metainfo document, else 0 (the reason in report->refusal).
int ParseMetaInfo(const uint8_t* buffer, uint32_t length, MetaInfo& info, MetaInfoReport* report = nullptr);
std::string EncodeInfo(const MetaInfo& info);
std::vector<std::string> ExpandUrlList(const std::string& text);
int DecodeCompactPeers(const uint8_t* bytes, uint32_t count, std::vector<PeerAddress>& peers);

// Metainfo files larger than this are refused unread.
inline constexpr uint64_t k_maximumMetaInfoFileSize = uint64_t{256} << 20;
// Resets the record, reads the file whole and parses it: 1 on success. A refusal and an info
// hash that differs from the digest of the file's own "info" bytes each write one line to the
// downloader log.
int LoadResponse(const std::string& path, MetaInfo& info);

} // namespace Velmoran::Downloader
