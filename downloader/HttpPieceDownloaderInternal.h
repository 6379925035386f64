// The direct HTTP download of one session: while the session's download rate is below a
// threshold, it fetches whole pieces (one request at a time) from the servers of the metainfo or
// of a tracker answer through the core's asynchronous URL download, and hands each to the piece
// store for its check.
//
// Threading: the session thread makes every call. The requests' callbacks run on the main
// thread; they share only a reference-counted state with the downloader (the piece buffer, the
// current piece, the finished and forbidden flags, the own rate measure, the alive flag) under
// its own mutex, so Stop marks the state dead and returns at once: a dead state refuses data,
// answers cancelled and touches nothing else. The session measures the callbacks count into
// are updated under the settings' measure lock, which the session thread takes around its own
// updates of them.
#pragma once

#include "downloader/DownloaderLogInternal.h"
#include "downloader/MetaInfoInternal.h"
#include "downloader/PieceSelectorInternal.h"
#include "downloader/RateMeasureInternal.h"
#include "downloader/StorageWrapperInternal.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

constexpr uint32_t k_noThreshold = 2147483647;
// After this many bytes from one server the next piece picks a server anew.
constexpr uint64_t k_serverByteShare = 3999999;
constexpr char k_badPieceFileName[] = "bad.piece";
// The pause after a request that brought no piece, doubled after each further one, at most the
// last; a stored piece ends it.
constexpr uint32_t k_firstRetryDelayMs = 1000;
constexpr uint32_t k_lastRetryDelayMs = 60000;
constexpr uint32_t k_maximumPieceRedirects = 3;

// What the direct download needs of its session.
class HttpPieceSession
{
public:
    virtual ~HttpPieceSession() = default;
    // Session thread.
    virtual bool IsStopRequested() = 0;
    virtual uint32_t DownloadRate() = 0;
    virtual const DownloaderLog& Log() = 0;
    // Main thread, from a live callback.
    virtual bool IsFastProfile() = 0;
};

struct HttpPieceSettings
{
    RateMeasure* downloadMeasure = nullptr;
    TransferMeter* transferMeter = nullptr;
    RateMeasure* fastMeasure = nullptr;
    // Taken around the callbacks' updates of the three above; null: the downloader's own.
    std::mutex* measureLock = nullptr;
    double maxRatePeriod = 20;
    uint32_t pieceLength = 0;
    uint64_t chunkLength = 0; // 0: the piece length
    uint32_t pieceCount = 0;
    std::vector<DirectServer> servers{};
    uint32_t threshold = 0;
    std::string cookieName{};
    std::string cookieValue{};
};

struct HttpPieceState;

class HttpPieceDownloader
{
public:
    HttpPieceDownloader(HttpPieceSession& session, StorageWrapper& storage, PieceSelector& picker,
                        HttpPieceSettings settings);
    ~HttpPieceDownloader();
    HttpPieceDownloader(const HttpPieceDownloader&) = delete;
    HttpPieceDownloader& operator=(const HttpPieceDownloader&) = delete;

    void SetEnabled(bool enabled) { m_bEnabled = enabled; }
    void Step();
    void SetThreshold(uint32_t threshold);
    uint32_t ApplyThreshold(uint32_t threshold);
    void SetReduced(bool reduced);
    void SetServers(const std::vector<DirectServer>& servers) { m_servers = servers; }
    uint64_t BytesStored() const { return m_nBytesStored; }
    int32_t GetRate();
    std::string GetServerName() const { return m_sCurrentServer; }
    void ClearRetryDelay();
    // Returns at once: a request still alive finds the shared state dead.
    void Stop();

    // A server answered 403: HTTP stays off for the session. TakeForbidden reports it once.
    bool IsForbidden();
    bool TakeForbidden();
    int32_t CurrentPiece();
    uint32_t EffectiveThreshold() const { return m_nEffectiveThreshold; }
    uint32_t BaseThreshold() const { return m_nBaseThreshold; }

    // The URL of a piece and, for servers that store chunks of several pieces, its byte range
    // in the chunk (first and last; both -1 for none).
    std::string PieceUrl(const std::string& server, uint32_t piece, int64_t* first, int64_t* last) const;

private:
    void ChoosePiece();
    void StartRequest(const std::string& server);
    // True when the piece passed its check.
    bool StorePiece();
    void NoteOutcome(bool success);
    bool IsBackingOff() const;

    HttpPieceSession& m_session;
    StorageWrapper& m_storage;
    PieceSelector& m_picker;
    HttpPieceSettings m_settings;
    std::shared_ptr<HttpPieceState> m_pState;
    std::vector<DirectServer> m_servers;
    bool m_bEnabled = false;
    bool m_bReduced = false;
    bool m_bForbiddenReported = false;
    uint64_t m_nBytesStored = 0;
    uint32_t m_nEffectiveThreshold = 0;
    uint32_t m_nBaseThreshold = k_noThreshold;
    uint32_t m_nSavedBase = 0;
    uint32_t m_nRetryCount = 0; // failures in a row
    uint32_t m_nFailedAt = 0;   // the downloader clock's milliseconds
    uint32_t m_nLastChoice = 0;
    std::string m_sCurrentServer;
};

} // namespace Velmoran::Downloader
