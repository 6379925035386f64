// The downloader's process-wide state in one object: the connection layer (its table, lists,
// counters, address history and network thread), the built-in server table and its test
// settings, the bandwidth estimator, the log's settings, the HTTP client's synchronous request
// and its count of live requests, the streaming request service, the lock that keeps tracker
// requests one at a time, the sessions' single-instance lock and peer-id counter, and the clock
// a test may put in place of the real one. The API's state (DownloaderApi.cpp), which also holds
// the download manager, owns it; it is made on the first use of any of them (DownloaderInit, or
// whichever part a program or a test calls first) and goes at the process's end, after the
// manager, stopping the network thread before anything else of it goes.
//
// Each part reaches its own state through an accessor its own header declares and
// DownloaderContext.cpp defines, so that no part includes this header: only the context and the
// API that owns it do.
//
// Threading: the object never moves; each part keeps its own locking rule for its state.
#pragma once

#include "downloader/ConnectionLayerInternal.h"
#include "downloader/DownloaderClockInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "downloader/HttpGetClientInternal.h"
#include "downloader/RateWindowInternal.h"
#include "downloader/ServerAddressTableInternal.h"
#include "downloader/ServerTableSettingsInternal.h"
#include "downloader/StreamingRequestServiceInternal.h"
#include "downloader/TrackerClientInternal.h"
#include "downloader/UtilitiesInternal.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace Velmoran::Downloader
{

class DownloaderContext
{
public:
    DownloaderContext();
    ~DownloaderContext();
    DownloaderContext(const DownloaderContext&) = delete;
    DownloaderContext& operator=(const DownloaderContext&) = delete;

    // The process's context, made on first use (defined by the API, which owns it).
    static DownloaderContext& Process();
    // The context while it lives; null before its first use and once the process's end took it.
    static DownloaderContext* IfLive();

    ConnLayer::Layer& Connections() { return m_connections; }
    // Made on its first use, with the settings current then (a test's, when it set them first).
    ServerAddressTable& Servers();
    ServerTableTestSettings& ServerTestSettings() { return m_serverTestSettings; }
    BandwidthEstimator& Bandwidth() { return m_bandwidth; }
    DownloaderLogSettings& LogSettings() { return m_logSettings; }
    HttpClientState& HttpClient() { return m_httpClient; }
    StreamingServiceState& StreamingService() { return m_streamingService; }
    std::mutex& TrackerRequests() { return m_trackerRequests; }
    SessionIdentityState& Sessions() { return m_sessions; }
    std::atomic<const ClockSource*>& Clock() { return m_clock; }

private:
    // Declared in the order of use, so that what goes last is what the others still reach: the
    // clock, the log and the layer outlive the parts above them.
    std::atomic<const ClockSource*> m_clock{nullptr};
    DownloaderLogSettings m_logSettings;
    ConnLayer::Layer m_connections;
    ServerTableTestSettings m_serverTestSettings;
    std::once_flag m_serversMade;
    std::optional<ServerAddressTable> m_servers;
    BandwidthEstimator m_bandwidth;
    HttpClientState m_httpClient;
    StreamingServiceState m_streamingService;
    std::mutex m_trackerRequests;
    SessionIdentityState m_sessions;
};

} // namespace Velmoran::Downloader
