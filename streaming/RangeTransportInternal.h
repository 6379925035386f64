// Fetching one byte range of a streamed file from its server. A file with a transport item is
// kept on the server in its stored form: cut into blocks of md5size bytes, each followed by the
// 32-character MD5 text of its bytes, and that stream cut into split files of
// splitsize + 32 * (splitsize / md5size) bytes named URL.0, URL.1, ... (a splitsize of 0 or less:
// the whole stream is one file named URL, without a suffix). A range is mapped onto the
// blocks that cover it, fetched split by split with HTTP ranges, every block checked against its
// digest, and the requested bytes copied out. A file without one is fetched as it is.
//
// Threading: a fetch runs synchronously on the calling thread; fetches on several threads are
// independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Velmoran::File::Manifests
{
class TransportItem;
}

namespace Velmoran::Streaming
{

// Why a try or a fetch failed; the texts go to the log and the error chain.
enum FetchReason : int32_t
{
    k_reasonUnknown = 0,
    k_reasonNotStarted = 1,
    k_reasonShort = 2,
    k_reasonDownloadFailed = 3,
    k_reasonDigest = 4,
    k_reasonCopiedShort = 5,
    k_reasonRangeIgnored = 6,
    k_reasonNoAnswer = 7, // the fetch's bound without progress passed
};

// The text of a reason; reason 3 names the completion code, or the HTTP status (0: none) of an
// answer that was not a success.
const char* FetchReasonText(int32_t reason, int32_t completionCode);

// What the last try of a failed fetch saw.
struct FetchFailure
{
    int32_t reason = k_reasonUnknown;
    int32_t completionCode = 0;
    int32_t status = 0;   // 0: none
    uint32_t boundMs = 0; // the bound of a fetch without an answer
    int32_t cause = 0;    // URL::FailureCause of a transfer the HTTP client could not finish
    int64_t received = 0; // of the piece's bytes
    int64_t expected = 0;
};
// As FetchReasonText, naming what the server answered or did: its status, its silence, the
// connection it refused or closed ("the connection closed after N of M bytes").
std::string FetchFailureText(const FetchFailure& failure);

struct TransportRecord
{
    std::string url;
    const File::Manifests::TransportItem* transport = nullptr;
    int32_t tries = 5;
};

struct FetchSettings
{
    // The first try's connect and idle time-out; each timed-out try doubles it for the rest of
    // the fetch.
    uint32_t firstTimeoutMs = 10000;
    // Asked after every piece of data and while the line is silent; true ends the fetch.
    std::function<bool()> stopNow;
    // When set, the fetch fails once it passes ("no answer in N s", N the bound in seconds), and
    // no try's time-out runs past it.
    std::chrono::steady_clock::time_point deadline{};
    uint32_t boundMs = 0;
};

// One HTTP request of a fetch: a split file (or the file) and the inclusive byte range in it.
struct TransportPiece
{
    std::string url;
    int64_t start = 0;
    int64_t end = 0;
    int64_t length = 0; // the requested bytes it carries
};

// The stored range covering the data range [start, end] of a file of fileSize bytes, and where
// start lies inside its block. False when md5size is not positive.
struct StoredRange
{
    int64_t storedStart = 0;
    int64_t storedEnd = 0;
    int64_t skip = 0;
};
bool MapToTransportRange(int64_t start, int64_t end, int32_t md5Size, int64_t fileSize, StoredRange* out);
// The split pieces of a stored range for `length` requested bytes (one piece of URL itself when
// splitsize is not positive); empty when md5size is not positive.
std::vector<TransportPiece> BuildSplitPieces(const std::string& url, const StoredRange& range, int32_t md5Size,
                                             int32_t splitSize, int64_t length);
// Checks every block of stored bytes against its digest text, appending the block data to
// verified; false at the first mismatch and for no bytes.
bool CheckTransportMD5(std::string& verified, const uint8_t* stored, size_t size, int32_t md5Size);

// Fetches length bytes at offset into buffer. True when every byte arrived and checked; false
// otherwise, after one line in "Logs/Streaming_Error.log" and one domain-21 record on the calling
// thread's chain, whose text also goes to *errorText. A failure that no later try can mend (the
// server redirects more than a few times, a loop) ends the tries at once and sets *lasting.
bool FetchRange(const TransportRecord& record, int64_t offset, uint32_t length, int64_t fileSize, uint8_t* buffer,
                const FetchSettings& settings, std::string* errorText, bool* lasting = nullptr);

} // namespace Velmoran::Streaming
