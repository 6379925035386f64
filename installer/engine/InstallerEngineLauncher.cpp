/*
 * Connects the engine to the launching process and passes progress, messages and the completion
 * report over that link. A report needs both the active flag and a link, so before a successful
 * connect and after the release nothing is sent and the completion report answers false.
 */
#include "installer/engine/InstallerEngine.h"

#include "installer/engine/EngineHooks.h"
#include "installer/services/LauncherLink.h"

namespace
{

// The client id the engine says hello with.
constexpr int32_t k_engineClientId = 1001;

} // namespace

bool InstallerEngine::ConnectCommChannel(bool enabled, uint16_t port, bool toolsPatching)
{
    m_toolsPatching = toolsPatching;
    if (!enabled)
        return true;
    // Without a factory in the hooks there is nothing to connect, which counts as a failure,
    // unlike the disabled channel above.
    const LauncherLinkFactory factory = GetEngineHooks().Get(&EngineHooks::makeLauncherLink);
    if (!factory)
        return false;
    m_launcherChannel = factory(port);
    if (!m_launcherChannel || !m_launcherChannel->Connect(k_engineClientId, this))
        return false;
    // Set only once Connect has succeeded: a failed first connect leaves the link stored and the
    // reports silent.
    m_launcherChannelActive = true;
    return true;
}

void InstallerEngine::ReportProgress(int32_t done, int32_t total)
{
    if (m_launcherChannelActive && m_launcherChannel)
        m_launcherChannel->SendProgress(done, total);
}

void InstallerEngine::ReportMessage(const std::string& text, int32_t code, int32_t flag)
{
    if (m_launcherChannelActive && m_launcherChannel)
        m_launcherChannel->SendMessage(text.c_str(), code, flag);
}

bool InstallerEngine::ReportComplete()
{
    return m_launcherChannelActive && m_launcherChannel && m_launcherChannel->ReportComplete();
}

void InstallerEngine::ReleaseLauncherChannel()
{
    m_launcherChannelActive = false;
    m_launcherChannel.reset();
}
