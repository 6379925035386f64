#include "streaming/RangeTransportInternal.h"

#include "core/Digest.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/Log.h"
#include "core/String.h"
#include "core/Thread.h"
#include "core/URL.h"
#include "streaming/ManifestStoreInternal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace Velmoran::Streaming
{

namespace
{

constexpr int32_t k_logStreaming = 3;
constexpr const char* k_errorLog = "Logs/Streaming_Error.log";
constexpr const char* k_splitLog = "Logs/Profiling_DRQSplit.log";
// An MD5 digest is 16 bytes, so its hex text takes 32 characters; no terminator follows it in the
// stored form.
constexpr int64_t k_digestText = 32;
// A server's own moves take one or two redirects; more is a loop, which no try gets out of.
constexpr uint32_t k_maximumRedirects = 5;

// One fetch's answers: the bytes of the current piece, cut at the piece's end, and how its
// request ended.
class TransportHttpCallback : public URL::DownloadCallback
{
public:
    TransportHttpCallback(uint32_t timeoutMs, const std::function<bool()>& stopNow)
        : m_timeoutMs(timeoutMs), m_stopNow(stopNow)
    {
    }

    void Reserve(size_t bytes) { m_data.reserve(bytes); }
    // Both ends are inclusive: 0 to 99 asks for 100 bytes.
    void SetRange(int64_t start, int64_t end)
    {
        m_start = start;
        m_end = end;
    }
    // Wipes what one try learned but leaves the range, the time-out and m_code alone. FetchRange
    // relies on that: a doubled time-out carries over to later tries and pieces, and the
    // completion code is still read for the error report after the failed try was cleared.
    void Clear()
    {
        m_data.clear();
        m_received = 0;
        m_overrun = false;
        m_success = false;
        m_status = -1;
        m_rangeFirst = -1;
        m_checked = false;
        m_ignored = false;
        m_completed = false;
        m_cause = URL::k_causeOther;
    }
    void SetTimeoutMs(uint32_t timeoutMs) { m_timeoutMs = timeoutMs; }
    uint32_t TimeoutMs() const { return m_timeoutMs; }
    // An empty std::function throws when called, so it is tested first and means that nothing
    // stops the fetch.
    bool StopAsked() const { return m_stopNow && m_stopNow(); }

    const std::string& Data() const { return m_data; }
    bool Success() const { return m_success; }
    bool Completed() const { return m_completed; }
    bool Ignored() const { return m_ignored; }
    int32_t Code() const { return m_code; }
    int32_t Status() const { return m_status; }
    int32_t Cause() const { return m_cause; }
    int64_t Received() const { return m_received; }

    uint32_t GetTimeout() override { return m_timeoutMs; }
    uint32_t GetMaximumRedirects() override { return k_maximumRedirects; }
    URL::ByteRange GetRange() override { return {m_start, m_end}; }
    bool IsSynchronous() override { return true; }
    bool WantsDataAsItArrives() override { return true; }
    // A full answer to the range ends by itself, leaving the connection open for the next piece; one
    // that brings more than the range (a whole file, or a longer range) is cut.
    bool IsCancelled() override { return m_overrun || m_ignored || StopAsked(); }
    void OnStatusCode(int32_t status) override { m_status = status; }
    void OnContentRange(int64_t first, int64_t last, int64_t total) override
    {
        (void)last;
        (void)total;
        m_rangeFirst = first;
    }

    // Keeps at most the piece's own bytes. The answer is judged once, at its first data, so the
    // status and the content range must have been reported by then.
    bool OnData(const void* data, uint32_t count) override
    {
        // Bytes count only from an answer that starts where the piece does: a server that
        // ignores the range (or shifts it) would otherwise have its first bytes taken as ours.
        if (!m_checked)
        {
            m_checked = true;
            // m_rangeFirst stays -1 until a content range is reported, so a 206 without one cannot
            // match. A 200 carries the file from byte 0 and serves only a piece that starts there.
            const bool ranged = m_status == 206 && m_rangeFirst == m_start;
            const bool whole = m_status == 200 && m_start == 0;
            m_ignored = !ranged && !whole;
        }
        if (m_ignored)
            return false;
        const int64_t wanted = m_end - m_start + 1;
        if (count >= 1)
        {
            // m_received never passes wanted, so the difference is not negative, and the minimum
            // is at most count, so the cast loses nothing.
            const auto take = static_cast<uint32_t>(std::min<int64_t>(count, wanted - m_received));
            m_data.append(static_cast<const char*>(data), take);
            m_received += take;
            // With 100 bytes wanted, 80 received and 50 arriving, 20 are kept and the overrun
            // cancels the transfer. A 200 is cut as soon as the piece is full, even without
            // excess, because the rest of the file may follow.
            if (take < count || (m_received >= wanted && m_status != 206))
                m_overrun = true;
        }
        return true;
    }

    void OnFailure(URL::FailureCause cause) override { m_cause = cause; }
    void OnComplete(int32_t code) override
    {
        m_completed = true;
        m_code = code;
        // Cancelled counts as success because an overrun cancels a transfer whose piece is already
        // full. The other grounds for cancelling, a stop and an ignored range, are tested by
        // FetchRange before it asks for Success. A code outside 0 to 11 leaves the false set by
        // Clear.
        if (code >= 0 && code <= 11)
            m_success = code == URL::k_completeSuccess || code == URL::k_completeCancelled;
    }

private:
    uint32_t m_timeoutMs;
    // Held by reference, so the function must outlive the callback; settings.stopNow does so
    // within FetchRange.
    const std::function<bool()>& m_stopNow;
    std::string m_data;
    int64_t m_start = 0;
    int64_t m_end = 0;
    int64_t m_received = 0;
    bool m_overrun = false;
    bool m_success = false;
    bool m_completed = false;
    bool m_checked = false;
    bool m_ignored = false;
    int32_t m_status = -1;
    int64_t m_rangeFirst = -1;
    int32_t m_code = URL::k_completeFailure;
    int32_t m_cause = URL::k_causeOther;
};

// Reads exactly 32 bytes, which the caller must have checked are there. Unsigned bytes keep the
// argument in the range std::isxdigit accepts; both letter cases pass.
bool IsHexDigest(const uint8_t* text)
{
    for (int64_t i = 0; i < k_digestText; ++i)
        if (!std::isxdigit(text[i]))
            return false;
    return true;
}

bool FetchRangeFromFile(const std::string& url, int64_t offset, uint32_t length, uint8_t* buffer)
{
    File::FileHandle* handle = nullptr;
    if (!File::Open(url.c_str() + 7, File::k_modeReadExistingNoLock, &handle))
        return false;
    uint32_t count = length;
    const bool read = File::ReadAt(handle, buffer, offset, &count);
    File::CloseQuietly(handle);
    return read && count == length;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    return String::EqualNoCaseN(text.c_str(), prefix, static_cast<uint32_t>(std::strlen(prefix)));
}

// An unlisted code gives an empty string, not null, because FetchFailureText looks at the first
// character.
const char* StatusPhrase(int32_t status)
{
    switch (status)
    {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

} // namespace

std::string FetchFailureText(const FetchFailure& failure)
{
    // Rounds up to whole seconds: a bound of 1500 ms gives (1500 + 999) / 1000 = 2.
    if (failure.reason == k_reasonNoAnswer)
        return "DownloadURL failed - no answer in " + std::to_string((failure.boundMs + 999) / 1000) + " s";
    if (failure.reason != k_reasonDownloadFailed)
        return FetchReasonText(failure.reason, failure.completionCode);
    // A refused answer is named by its status, so the reader learns what the server said.
    if (failure.status >= 300 && failure.completionCode != URL::k_completeNotFound)
    {
        // A 503 reads "503 Service Unavailable"; a code without a phrase ends at its number, with
        // no trailing space.
        const char* phrase = StatusPhrase(failure.status);
        return "DownloadURL failed - " + std::to_string(failure.status) + (*phrase ? " " : "") + phrase;
    }
    if (failure.completionCode == URL::k_completeUrlSystemError && failure.cause == URL::k_causeRefused)
        return "DownloadURL failed - connection refused";
    if (failure.completionCode == URL::k_completeUrlSystemError && failure.cause == URL::k_causeRedirects)
        return "DownloadURL failed - too many redirects";
    if (failure.completionCode == URL::k_completeUrlSystemError && failure.cause == URL::k_causeClosed)
        return "DownloadURL failed - the connection closed after " + std::to_string(failure.received) + " of " +
               std::to_string(failure.expected) + " bytes";
    return FetchReasonText(failure.reason, failure.completionCode);
}

// The results are string literals, so they stay valid and need no freeing.
const char* FetchReasonText(int32_t reason, int32_t completionCode)
{
    switch (reason)
    {
    case k_reasonNotStarted:
        return "DownloadURL failed with no error";
    case k_reasonShort:
        return "Downloaded smaller than expected";
    case k_reasonDownloadFailed:
        if (completionCode == URL::k_completeTimedOut)
            return "DownloadURL failed - Timed out";
        if (completionCode == URL::k_completeNotFound)
            return "DownloadURL failed - File not found";
        return "DownloadURL failed";
    case k_reasonDigest:
        return "MD5 check failed";
    case k_reasonCopiedShort:
        return "Copied smaller than expected";
    case k_reasonRangeIgnored:
        return "Server ignored the byte range";
    default:
        return "Unknown error";
    }
}

// Widens the range to whole blocks, since a digest can only be checked over its complete block.
// With md5Size 100 and a 1000-byte file, data 150 to 250 widens to 100 to 299: storedStart is 100
// + 32 = 132, storedEnd is 299 + 64 + 32 = 395, and skip is 50.
bool MapToTransportRange(int64_t start, int64_t end, int32_t md5Size, int64_t fileSize, StoredRange* out)
{
    if (md5Size <= 0 || start < 0 || end < start)
        return false;
    const int64_t m = md5Size;
    const int64_t blockStart = start - start % m;
    // The first block edge beyond end: 250 gives 350 - 50 = 300, and 300 itself gives 400.
    const int64_t nextBlock = (end + m) - (end + m) % m;
    // The file's last block may be short. Were the file 250 bytes long, last would be 249 and
    // storedEnd 345, where that block's digest ends.
    const int64_t last = std::min(nextBlock - 1, fileSize - 1);
    out->storedStart = blockStart + k_digestText * (blockStart / m);
    out->storedEnd = last + k_digestText * (nextBlock / m - 1) + k_digestText;
    out->skip = start - blockStart;
    return true;
}

// In each piece, start and end count stored bytes within the split file, while length counts the
// requested data bytes it yields.
std::vector<TransportPiece> BuildSplitPieces(const std::string& url, const StoredRange& range, int32_t md5Size,
                                             int32_t splitSize, int64_t length)
{
    std::vector<TransportPiece> pieces;
    if (md5Size <= 0)
        return pieces;
    // An unsplit stored form is one file under the URL itself.
    if (splitSize <= 0)
    {
        pieces.push_back({url, range.storedStart, range.storedEnd, length});
        return pieces;
    }
    const int64_t m = md5Size;
    // A splitSize of 200 with md5Size 100 gives 200 + 64 = 264. The division counts whole blocks,
    // so this relies on splitSize being a multiple of md5Size.
    const int64_t storedSplit = splitSize + k_digestText * (splitSize / m);
    const int64_t first = range.storedStart / storedSplit;
    const int64_t last = (range.storedEnd - 1) / storedSplit;
    if (first != last)
        Log::Printf(k_logStreaming, k_splitLog, "%s %lld-%lld\n", url.c_str(),
                    static_cast<long long>(range.storedStart), static_cast<long long>(range.storedEnd));
    int64_t before = 0;
    for (int64_t i = first; i <= last; ++i)
    {
        // Stored bytes 132 to 395 with 264 per split give two pieces: 132 to 263 of split 0, then
        // 0 to 131 of split 1. For a request of 101 bytes with skip 50 they carry 50 and 51 bytes.
        TransportPiece piece;
        piece.url = url + "." + std::to_string(i);
        piece.start = i == first ? range.storedStart % storedSplit : 0;
        piece.end = i == last ? range.storedEnd % storedSplit : storedSplit - 1;
        const int64_t stored = piece.end - piece.start + 1;
        // The first piece loses the skipped bytes and its digests. The digest count rounds up so
        // that a short last block is counted too: 132 stored bytes give 263 / 132 = 1 digest,
        // hence 132 - 50 - 32 = 50 bytes.
        if (i == first)
            piece.length = stored - range.skip - k_digestText * ((stored + m + k_digestText - 1) / (m + k_digestText));
        else if (i < last)
            piece.length = splitSize;
        else
            piece.length = length - before;
        // The blocks at both ends may carry bytes beyond the request: never more than it asked.
        piece.length = std::clamp<int64_t>(piece.length, 0, length - before);
        before += piece.length;
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// The stored bytes must begin at a block edge. Blocks before a bad one have already been appended
// when this returns false, so verified is usable only on true.
bool CheckTransportMD5(std::string& verified, const uint8_t* stored, size_t size, int32_t md5Size)
{
    if (size == 0 || md5Size <= 0)
        return false;
    const int64_t total = static_cast<int64_t>(size);
    const int64_t m = md5Size;
    for (int64_t block = 0; block < total; block += m + k_digestText)
    {
        // A short last block takes what is left before its digest: 82 stored bytes at md5Size 100
        // hold 50 of data. Fewer than 32 bytes left make this negative, and the data is refused.
        const int64_t dataBytes = std::min(m, total - block - k_digestText);
        if (dataBytes < 0)
            return false;
        const uint8_t* digestText = block + dataBytes + k_digestText <= total ? stored + block + dataBytes
                                                                               : stored + total - k_digestText;
        if (!IsHexDigest(digestText))
            return false;
        // The digest text runs straight into the next block, so a terminated copy is parsed.
        char text[k_digestText + 1];
        std::memcpy(text, digestText, k_digestText);
        text[k_digestText] = '\0';
        std::array<uint8_t, k_md5DigestSize> expected{};
        ParseMD5Hex(expected, text);
        uint8_t actual[16];
        MD5Digest(actual, stored + block, static_cast<size_t>(dataBytes));
        if (std::memcmp(actual, expected.data(), 16) != 0)
            return false;
        verified.append(reinterpret_cast<const char*>(stored + block), static_cast<size_t>(dataBytes));
    }
    return true;
}

bool FetchRange(const TransportRecord& record, int64_t offset, uint32_t length, int64_t fileSize, uint8_t* buffer,
                const FetchSettings& settings, std::string* errorText, bool* lasting)
{
    if (StartsWithNoCase(record.url, "file://"))
        return FetchRangeFromFile(record.url, offset, length, buffer);
    if (!StartsWithNoCase(record.url, "http://") && !StartsWithNoCase(record.url, "https://"))
        return false;
    // A zero length would make the inclusive end lie before the start.
    if (length == 0)
        return true;

    TransportHttpCallback callback(settings.firstTimeoutMs, settings.stopNow);
    std::vector<TransportPiece> pieces;
    StoredRange stored;
    const File::Manifests::TransportItem* transport = record.transport;
    // When the mapping refuses its input, pieces stays empty, the loop below does not run, and the
    // fetch fails with k_reasonUnknown.
    if (!transport)
        pieces.push_back({record.url, offset, offset + length - 1, length});
    else if (MapToTransportRange(offset, offset + length - 1, transport->m_md5Size, fileSize, &stored))
        pieces = BuildSplitPieces(record.url, stored, transport->m_md5Size, transport->m_splitSize, length);
    callback.Reserve(pieces.empty() ? 0 : static_cast<size_t>(pieces.front().end - pieces.front().start + 1));

    // Keeps the facts of the last try, because Clear wipes them from the callback before the
    // report is written.
    FetchFailure failure{.boundMs = settings.boundMs};
    // A default time_point stands for no deadline.
    const bool bounded = settings.deadline != std::chrono::steady_clock::time_point{};
    int64_t position = 0;
    bool lastDone = false;
    for (size_t p = 0; p < pieces.size(); ++p)
    {
        const TransportPiece& piece = pieces[p];
        callback.Clear();
        callback.SetRange(piece.start, piece.end);
        bool done = false;
        std::string verified;
        // A tries value of zero or less still gives one try.
        for (int32_t attempt = 0; attempt < std::max(record.tries, 1); ++attempt)
        {
            if (callback.StopAsked())
                return false;
            // The time-out is put back after the request, so a cap set by the deadline does not
            // become the new base. With 10000 ms set and 3000 left, the request gets 3000, and a
            // later doubling still starts from 10000.
            const uint32_t timeout = callback.TimeoutMs();
            if (bounded)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    settings.deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                {
                    failure.reason = k_reasonNoAnswer;
                    break;
                }
                callback.SetTimeoutMs(static_cast<uint32_t>(std::min<int64_t>(timeout, left.count())));
            }
            // The return value is not used: whether OnComplete was called decides if the request
            // ran.
            const bool started = DownloadURL(piece.url.c_str(), &callback);
            (void)started;
            callback.SetTimeoutMs(timeout);
            failure.status = callback.Status();
            failure.cause = callback.Cause();
            failure.received = callback.Received();
            failure.expected = piece.end - piece.start + 1;
            if (!callback.Completed())
            {
                failure.reason = k_reasonNotStarted;
                Thread::Sleep(10);
            }
            else if (callback.StopAsked())
                return false;
            else if (callback.Ignored())
                failure.reason = k_reasonRangeIgnored;
            else if (!callback.Success())
            {
                failure.reason = k_reasonDownloadFailed;
                // Another try would meet the same redirects, so the remaining ones are skipped and
                // the caller is told through lasting, if it passed one.
                if (callback.Code() == URL::k_completeUrlSystemError && callback.Cause() == URL::k_causeRedirects)
                {
                    if (lasting)
                        *lasting = true;
                    break;
                }
                Thread::Sleep(10);
            }
            else if (static_cast<int64_t>(callback.Data().size()) != failure.expected)
                failure.reason = k_reasonShort;
            else if (transport)
            {
                // A try that failed its digest check may have left good blocks here, which would
                // shift the bytes of this one.
                verified.clear();
                if (CheckTransportMD5(verified, reinterpret_cast<const uint8_t*>(callback.Data().data()),
                                      callback.Data().size(), transport->m_md5Size))
                    done = true;
                else
                    failure.reason = k_reasonDigest;
            }
            else
                done = true;
            if (done)
                break;
            if (callback.Code() == URL::k_completeTimedOut)
            {
                // A time-out at the deadline is reported as the bound having passed, not as an
                // ordinary time-out.
                if (bounded && std::chrono::steady_clock::now() >= settings.deadline)
                {
                    failure.reason = k_reasonNoAnswer;
                    break;
                }
                callback.SetTimeoutMs(callback.TimeoutMs() * 2);
            }
            // Bytes left from the failed try would otherwise stand in front of the next try's
            // data.
            callback.Clear();
            callback.SetRange(piece.start, piece.end);
        }
        lastDone = done;
        // Later pieces would only land at shifted places: the fetch ends at its first failure.
        if (!done)
            break;
        // Without a transport item there is just one piece, so its copy goes to the start of the
        // buffer.
        if (transport)
        {
            // Only the first piece starts with block bytes ahead of the request; later ones begin
            // at the start of a split.
            const size_t from = p == 0 ? static_cast<size_t>(stored.skip) : 0;
            const auto bytes = static_cast<size_t>(piece.length);
            // Catches a request that reaches past the end of the file. In a 250-byte unsplit file,
            // 150 bytes from offset 150 need 50 + 150 = 200 verified bytes, but the blocks hold
            // 150.
            if (from + bytes > verified.size() || position + piece.length > length)
            {
                lastDone = false;
                failure.reason = k_reasonCopiedShort;
                break;
            }
            std::memcpy(buffer + position, verified.data() + from, bytes);
        }
        else
            std::memcpy(buffer, callback.Data().data(), std::min<size_t>(callback.Data().size(), length));
        position += piece.length;
    }
    if (lastDone && position == length)
        return true;
    // Every piece arrived, yet together they carry fewer bytes than asked.
    if (lastDone)
        failure.reason = k_reasonCopiedShort;
    failure.completionCode = callback.Code();
    const std::string text = FetchFailureText(failure);
    Log::Printf(k_logStreaming, k_errorLog, "%d - %s - %s\n", callback.Code(), text.c_str(), record.url.c_str());
    std::string message = text + " - " + record.url;
    SetError(static_cast<uint32_t>(callback.Code()), message.c_str(), k_errorDomainStreamingDownload);
    if (errorText)
        *errorText = message;
    return false;
}

} // namespace Velmoran::Streaming
