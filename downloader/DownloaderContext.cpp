#include "downloader/DownloaderContextInternal.h"

namespace Velmoran::Downloader
{
namespace
{

// Read by the layer's exit hook and the clock, which may run once the context is gone.
constinit std::atomic<DownloaderContext*> s_live{nullptr};

} // namespace

DownloaderContext::DownloaderContext()
{
    s_live = this;
}

DownloaderContext::~DownloaderContext()
{
    // The network thread calls back into every part of this object: it stops before any goes.
    // (0 only while another thread's shutdown is under way, which a process's end never meets.)
    (void)ConnShutdown();
    m_connections.eventsEnabled = 0;
    s_live = nullptr;
}

ServerAddressTable& DownloaderContext::Servers()
{
    std::call_once(m_serversMade, [this] { m_servers.emplace(CurrentServerTableSettings()); });
    return *m_servers;
}

DownloaderContext* DownloaderContext::IfLive()
{
    return s_live;
}

namespace ConnLayer
{

Layer& TheLayer()
{
    return DownloaderContext::Process().Connections();
}

bool LayerIsLive()
{
    return DownloaderContext::IfLive() != nullptr;
}

} // namespace ConnLayer

std::atomic<const ClockSource*>& ClockSlot()
{
    return DownloaderContext::Process().Clock();
}

std::atomic<const ClockSource*>* LiveClockSlot()
{
    DownloaderContext* context = DownloaderContext::IfLive();
    return context ? &context->Clock() : nullptr;
}

DownloaderLogSettings& ProcessLogSettings()
{
    return DownloaderContext::Process().LogSettings();
}

HttpClientState& ProcessHttpClient()
{
    return DownloaderContext::Process().HttpClient();
}

BandwidthEstimator& ProcessBandwidthEstimator()
{
    return DownloaderContext::Process().Bandwidth();
}

ServerAddressTable& GetServerAddressTable()
{
    return DownloaderContext::Process().Servers();
}

ServerTableTestSettings& ProcessServerTableTestSettings()
{
    return DownloaderContext::Process().ServerTestSettings();
}

StreamingServiceState& ProcessStreamingService()
{
    return DownloaderContext::Process().StreamingService();
}

std::mutex& ProcessTrackerRequestMutex()
{
    return DownloaderContext::Process().TrackerRequests();
}

SessionIdentityState& ProcessSessionIdentity()
{
    return DownloaderContext::Process().Sessions();
}

} // namespace Velmoran::Downloader
