#include "downloader/HttpPieceDownloaderInternal.h"

#include "core/File.h"
#include "core/Log.h"
#include "core/Time.h"
#include "core/URL.h"
#include "downloader/DownloaderClockInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <algorithm>
#include <utility>

namespace Velmoran::Downloader
{

// Shared by the downloader and the callbacks of its requests; every field under the mutex.
struct HttpPieceState
{
    HttpPieceState(double maxRatePeriod) : ownMeasure(maxRatePeriod, 1) {}

    std::mutex mutex;
    bool alive = true;
    std::vector<uint8_t> buffer;
    int32_t currentPiece = -1;
    bool finished = false;
    bool forbidden = false;
    bool failed = false; // the last request brought no piece
    uint64_t fromServer = 0;
    uint32_t activeRequests = 0;
    RateMeasure ownMeasure;
    // The session's; touched only while alive.
    HttpPieceSession* session = nullptr;
    RateMeasure* downloadMeasure = nullptr;
    TransferMeter* transferMeter = nullptr;
    RateMeasure* fastMeasure = nullptr;
    std::mutex* measureLock = nullptr;
    std::mutex ownMeasureLock;
};

namespace
{

class PieceDownloadCallback final : public Velmoran::URL::DownloadCallback
{
public:
    PieceDownloadCallback(std::shared_ptr<HttpPieceState> state, uint32_t pieceLength)
        : m_pState(std::move(state)), m_nPieceLength(pieceLength)
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        ++m_pState->activeRequests;
    }
    ~PieceDownloadCallback() override
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        --m_pState->activeRequests;
    }

    void SetRange(int64_t first, int64_t last) { m_range = {first, last}; }
    void SetCookie(const std::string& name, const std::string& value)
    {
        m_sCookieName = name;
        m_sCookieValue = value;
    }

    bool WantsBody() override { return true; }
    // A piece's server may move it, but a loop of moves is a failure of this try.
    uint32_t GetMaximumRedirects() override { return k_maximumPieceRedirects; }
    Velmoran::URL::ByteRange GetRange() override { return m_range; }
    Velmoran::URL::Cookie GetCookie() override
    {
        if (m_sCookieName.empty() || m_sCookieValue.empty())
            return {nullptr, nullptr};
        return {m_sCookieName.c_str(), m_sCookieValue.c_str()};
    }
    bool IsCancelled() override
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        return !m_pState->alive;
    }
    // A server that ignores the range sends the whole chunk from its start: none of it is the piece.
    void OnStatusCode(int32_t status) override { m_bWrongAnswer = m_range.first >= 0 && status == 200; }

    bool OnData(const void* data, uint32_t count) override
    {
        HttpPieceState& state = *m_pState;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.alive || m_bWrongAnswer)
            return false;
        {
            std::unique_lock<std::mutex> measures = state.measureLock != nullptr
                                                        ? std::unique_lock<std::mutex>(*state.measureLock)
                                                        : std::unique_lock<std::mutex>(state.ownMeasureLock);
            const auto bytes = static_cast<int32_t>(count);
            if (state.downloadMeasure != nullptr)
                state.downloadMeasure->Update(bytes);
            if (state.transferMeter != nullptr)
                state.transferMeter->Add(bytes);
            state.ownMeasure.Update(bytes);
            if (state.fastMeasure != nullptr && state.session->IsFastProfile())
                state.fastMeasure->Update(bytes);
        }
        if (count > 0)
        {
            const auto* bytes = static_cast<const uint8_t*>(data);
            state.buffer.insert(state.buffer.end(), bytes, bytes + count);
            state.fromServer += count;
        }
        if (state.buffer.size() > m_nPieceLength)
        {
            state.buffer.clear();
            return false;
        }
        return true;
    }

    void OnComplete(int32_t code) override
    {
        {
            HttpPieceState& state = *m_pState;
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.alive)
            {
                // A body shorter than the piece is no piece: the piece is chosen again.
                if (code == Velmoran::URL::k_completeSuccess && state.buffer.size() == m_nPieceLength)
                    state.finished = true;
                else
                {
                    if (code == Velmoran::URL::k_completeForbidden)
                        state.forbidden = true;
                    state.buffer.clear();
                    state.currentPiece = -1;
                    state.failed = true;
                }
            }
        }
        delete this;
    }

private:
    std::shared_ptr<HttpPieceState> m_pState;
    uint32_t m_nPieceLength;
    Velmoran::URL::ByteRange m_range{-1, -1};
    std::string m_sCookieName;
    std::string m_sCookieValue;
    bool m_bWrongAnswer = false;
};

// "?" and every letter and digit once, in random order, so no cache gives back the bad copy.
std::string CacheBreaker()
{
    std::string alphabet = "abcdefghijklmnopqrstuvwxyz1234567890";
    for (size_t i = alphabet.size() - 1; i > 0; --i)
        std::swap(alphabet[i], alphabet[static_cast<size_t>(RandomBelow(static_cast<int32_t>(i + 1)))]);
    return "?" + alphabet;
}

template <typename T>
void Shuffle(std::vector<T>& items)
{
    for (size_t i = items.size(); i > 1; --i)
        std::swap(items[i - 1], items[static_cast<size_t>(RandomBelow(static_cast<int32_t>(i)))]);
}

bool Covers(const DirectServer& server, uint32_t piece)
{
    // Last -1 serves every piece.
    return static_cast<uint32_t>(server.rangeBegin) <= piece && piece <= static_cast<uint32_t>(server.rangeEnd);
}

} // namespace

HttpPieceDownloader::HttpPieceDownloader(HttpPieceSession& session, StorageWrapper& storage, PieceSelector& picker,
                                         HttpPieceSettings settings)
    : m_session(session), m_storage(storage), m_picker(picker), m_settings(std::move(settings)),
      m_pState(std::make_shared<HttpPieceState>(m_settings.maxRatePeriod)), m_servers(m_settings.servers),
      m_nEffectiveThreshold(m_settings.threshold)
{
    if (m_settings.chunkLength == 0)
        m_settings.chunkLength = m_settings.pieceLength;
    m_pState->session = &session;
    m_pState->downloadMeasure = m_settings.downloadMeasure;
    m_pState->transferMeter = m_settings.transferMeter;
    m_pState->fastMeasure = m_settings.fastMeasure;
    m_pState->measureLock = m_settings.measureLock;
    m_pState->buffer.reserve(m_settings.pieceLength);
}

HttpPieceDownloader::~HttpPieceDownloader()
{
    Stop();
}

void HttpPieceDownloader::Stop()
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    m_pState->alive = false;
}

bool HttpPieceDownloader::IsForbidden()
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->forbidden;
}

bool HttpPieceDownloader::TakeForbidden()
{
    if (m_bForbiddenReported || !IsForbidden())
        return false;
    m_bForbiddenReported = true;
    return true;
}

int32_t HttpPieceDownloader::CurrentPiece()
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return m_pState->currentPiece;
}

int32_t HttpPieceDownloader::GetRate()
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    std::lock_guard<std::mutex> measures(m_pState->ownMeasureLock);
    return static_cast<int32_t>(m_pState->ownMeasure.GetRate(0));
}

void HttpPieceDownloader::ClearRetryDelay()
{
    m_nRetryCount = 0;
    m_nLastChoice = 0;
}

void HttpPieceDownloader::NoteOutcome(bool success)
{
    if (success)
    {
        m_nRetryCount = 0;
        return;
    }
    m_nFailedAt = TickMilliseconds();
    m_nRetryCount = std::min<uint32_t>(m_nRetryCount + 1, 32);
}

bool HttpPieceDownloader::IsBackingOff() const
{
    if (m_nRetryCount == 0)
        return false;
    const uint32_t delay = std::min<uint64_t>(uint64_t{k_firstRetryDelayMs} << (m_nRetryCount - 1), k_lastRetryDelayMs);
    return TickMilliseconds() - m_nFailedAt < delay;
}

void HttpPieceDownloader::SetThreshold(uint32_t threshold)
{
    if (m_bReduced)
        return;
    m_nBaseThreshold = threshold;
    m_nEffectiveThreshold = std::min(m_nEffectiveThreshold, threshold);
}

uint32_t HttpPieceDownloader::ApplyThreshold(uint32_t threshold)
{
    m_nEffectiveThreshold = std::min(m_nBaseThreshold, threshold);
    return m_nEffectiveThreshold;
}

void HttpPieceDownloader::SetReduced(bool reduced)
{
    if (reduced && !m_bReduced && m_nBaseThreshold != k_noThreshold)
    {
        m_nSavedBase = m_nBaseThreshold;
        m_nBaseThreshold = static_cast<uint32_t>(m_nBaseThreshold * 0.5);
        m_nEffectiveThreshold = std::min(m_nEffectiveThreshold, m_nBaseThreshold);
        m_bReduced = true;
    }
    else if (!reduced && m_bReduced)
    {
        m_bReduced = false;
        m_nBaseThreshold = m_nSavedBase;
        m_nEffectiveThreshold = std::min(m_nEffectiveThreshold, m_nSavedBase);
    }
}

void HttpPieceDownloader::Step()
{
    bool finished = false;
    bool failed = false;
    int32_t current = -1;
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        if (!m_bEnabled || m_pState->forbidden)
            return;
        finished = m_pState->finished;
        current = m_pState->currentPiece;
        failed = std::exchange(m_pState->failed, false);
    }
    if (failed)
        NoteOutcome(false);
    if (finished)
    {
        NoteOutcome(StorePiece());
        current = -1;
    }
    // A failing server is asked again only after a pause that doubles with each failure.
    if (current >= 0 || m_storage.GetAmountLeft() == 0 || m_servers.empty() ||
        m_session.DownloadRate() >= m_nEffectiveThreshold || IsBackingOff())
        return;
    ChoosePiece();
}

void HttpPieceDownloader::ChoosePiece()
{
    std::vector<std::pair<uint32_t, uint32_t>> candidates; // piece, inactive requests
    const auto add = [&](uint32_t piece) {
        if (m_session.IsStopRequested())
            return false;
        candidates.emplace_back(piece, m_storage.CountInactiveRequests(piece));
        return true;
    };
    if (!m_picker.IsPriorityDone())
    {
        for (const auto& [order, piece] : m_picker.Priorities())
            if (piece >= 0 && static_cast<uint32_t>(piece) < m_settings.pieceCount && !add(static_cast<uint32_t>(piece)))
                return;
    }
    else
        for (uint32_t piece = 0; piece < m_settings.pieceCount; ++piece)
            if (!add(piece))
                return;
    Shuffle(candidates);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    int32_t chosen = -1;
    for (const auto& [piece, inactive] : candidates)
        if (!m_storage.DoIHave(piece) && m_storage.IsHttpPieceAllowed(piece))
        {
            chosen = static_cast<int32_t>(piece);
            break;
        }
    if (chosen < 0)
        return;
    const auto piece = static_cast<uint32_t>(chosen);

    uint64_t fromServer = 0;
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        fromServer = m_pState->fromServer;
    }
    if (fromServer > k_serverByteShare)
        m_sCurrentServer.clear();
    std::string server;
    if (!m_sCurrentServer.empty())
        for (const DirectServer& each : m_servers)
            if (each.url == m_sCurrentServer && Covers(each, piece))
            {
                server = each.url;
                break;
            }
    if (server.empty())
    {
        {
            std::lock_guard<std::mutex> lock(m_pState->mutex);
            m_pState->fromServer = 0;
        }
        Shuffle(m_servers);
        for (const DirectServer& each : m_servers)
            if (Covers(each, piece))
            {
                server = each.url;
                break;
            }
    }
    if (m_session.IsStopRequested() || server.empty())
        return;
    m_sCurrentServer = server;
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        m_pState->currentPiece = chosen;
        m_pState->buffer.clear();
    }
    m_nLastChoice = Velmoran::Time::GetTickMilliseconds();
    StartRequest(server);
}

std::string HttpPieceDownloader::PieceUrl(const std::string& server, uint32_t piece, int64_t* first,
                                          int64_t* last) const
{
    *first = -1;
    *last = -1;
    const uint64_t pieceLength = m_settings.pieceLength;
    if (pieceLength == 0 || m_settings.chunkLength <= pieceLength)
        return JoinWithSeparator({server, std::to_string(piece)}, '/');
    const uint64_t perChunk = m_settings.chunkLength / pieceLength;
    const uint64_t chunk = piece / perChunk;
    const uint64_t offset = (piece - chunk * perChunk) * pieceLength;
    *first = static_cast<int64_t>(offset);
    *last = static_cast<int64_t>(offset + m_storage.GetPieceLength(piece) - 1);
    return server + (server.ends_with('/') ? "" : "/") + std::to_string(chunk);
}

void HttpPieceDownloader::StartRequest(const std::string& server)
{
    const auto piece = static_cast<uint32_t>(CurrentPiece());
    int64_t first = -1;
    int64_t last = -1;
    std::string url = PieceUrl(server, piece, &first, &last);
    if (m_storage.HasFailed(piece))
        url += CacheBreaker();
    auto* callback = new PieceDownloadCallback(m_pState, m_storage.GetPieceLength(piece));
    callback->SetRange(first, last);
    if (!m_settings.cookieName.empty() && !m_settings.cookieValue.empty())
        callback->SetCookie(m_settings.cookieName, m_settings.cookieValue);
    if (!DownloadURL(url.c_str(), callback))
    {
        delete callback;
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        m_pState->currentPiece = -1;
        m_pState->failed = true;
    }
}

bool HttpPieceDownloader::StorePiece()
{
    bool accepted = false;
    std::vector<uint8_t> buffer;
    int32_t piece = -1;
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        buffer.swap(m_pState->buffer);
        piece = m_pState->currentPiece;
    }
    if (piece >= 0)
    {
        m_storage.SetSourceKind(k_sourceHttp);
        accepted = m_storage.PieceCameIn(static_cast<uint32_t>(piece), 0, buffer.data(),
                                                    static_cast<uint32_t>(buffer.size()), false);
        if (accepted)
        {
            m_picker.Complete(piece);
            m_nBytesStored += buffer.size();
            m_session.Log().Write("http piece: " + std::to_string(piece));
        }
        else
        {
            // In the log folder: the working folder is "/" during an install.
            char path[1024];
            Velmoran::File::FileHandle* handle = nullptr;
            if (Velmoran::Log::MakeLogPath(0, k_badPieceFileName, path, sizeof path, true) &&
                Velmoran::File::Open(path, 0x403, &handle))
            {
                // A copy for diagnosis only: the piece is fetched again either way.
                (void)Velmoran::File::WriteExactly(handle, buffer.data(), static_cast<uint32_t>(buffer.size()));
                Velmoran::File::CloseQuietly(handle);
            }
        }
        m_storage.SetSourceKind(k_sourcePeer);
    }
    buffer.clear();
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    m_pState->buffer.swap(buffer); // keeps the reserved room
    m_pState->buffer.clear();
    m_pState->finished = false;
    m_pState->currentPiece = -1;
    return accepted;
}

} // namespace Velmoran::Downloader
