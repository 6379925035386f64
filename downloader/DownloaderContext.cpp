#include "downloader/DownloaderContextInternal.h"

namespace Velmoran::Downloader
{
namespace
{

// Read by the layer's exit hook, which may run once the context is gone.
constinit std::atomic<DownloaderContext*> s_live{nullptr};

} // namespace

DownloaderContext::DownloaderContext()
{
    s_live = this;
}

DownloaderContext::~DownloaderContext()
{
    // The network thread calls back into every part of this object: it stops before any goes.
    ConnShutdown();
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

} // namespace Velmoran::Downloader
