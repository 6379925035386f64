#include "downloader/NetworkConfigInternal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

namespace Velmoran::Downloader
{

namespace
{

void Say(UPnPLogCallback log, void* argument, const std::string& text)
{
    if (log != nullptr)
        log(text.c_str(), argument);
}

// The host name of a Linux machine usually resolves to a loopback address, which no gateway can
// forward to.
bool IsUnusableLocalAddress(const std::string& address)
{
    in_addr parsed{};
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return true;
    return (ntohl(parsed.s_addr) >> 24) == 127 || parsed.s_addr == 0;
}

} // namespace

bool UPnP_Init(UPnPDeviceState& state, UPnPLogCallback log, void* logArgument, // NOLINT(readability-identifier-naming)
               CancelFlag cancel)
{
    Say(log, logArgument, "Creating UPnP interface");
    UPnPPortMapper mapper;
    Say(log, logArgument, "Getting UPnPDevice Information");
    state.portForwarded = false;
    state.mappingRequest = SentRequest();
    bool connected = false;
    if (!mapper.Discover(connected, cancel) || !connected)
    {
        Say(log, logArgument, "No UPnP Device Found.");
        state.deviceFound = false;
        return false;
    }
    const GatewayDeviceTexts& texts = mapper.DeviceTexts();
    state.manufacturer = texts.manufacturer;
    state.modelName = texts.modelName;
    state.modelNumber = texts.modelNumber;
    state.manufacturerUrl = texts.manufacturerUrl;
    Say(log, logArgument, "UPnP device Found:");
    Say(log, logArgument, "Manufacturer: " + state.manufacturer);
    Say(log, logArgument, "Model: " + state.modelName);
    Say(log, logArgument, "Model Number: " + state.modelNumber);
    Say(log, logArgument, "Device URL: " + state.manufacturerUrl);
    state.deviceFound = true;
    state.zeroWord = 0;
    state.existedBefore = false;
    state.enabledBefore = false;
    if (IsUnusableLocalAddress(state.localAddress) && !mapper.LanAddress().empty())
        state.localAddress = mapper.LanAddress();

    ExistingMapping found;
    if (!mapper.CheckPortMapping(state.localAddress.c_str(), state.port, "TCP", found, false, cancel))
        Say(log, logArgument, "Could not find port mappings on UPnP Device.");
    else if (found.exists && found.internalClient != state.localAddress)
    {
        // Another host's forward, enabled or not: taking it would cut that host off, and putting
        // it back at the end would point it here.
        Say(log, logArgument, "Port-mapping belongs to another host.");
        return false;
    }
    else
    {
        state.existedBefore = found.exists;
        state.enabledBefore = found.enabled;
    }
    if (state.existedBefore && state.enabledBefore)
    {
        Say(log, logArgument, "Port-mapping already exists.");
        state.portForwarded = true;
        return true;
    }
    char message[256];
    snprintf(message, sizeof message, "Add UPnP Device port forward: %d", state.port);
    state.lastMessage = message;
    Say(log, logArgument, state.lastMessage);
    if (!mapper.AddPortMapping(state.localAddress.c_str(), state.port, "TCP", k_upnpMappingDescription, true, false,
                               cancel, &state.mappingRequest))
    {
        Say(log, logArgument, "Unable to successfully forward port.");
        return false;
    }
    state.portForwarded = true;
    Say(log, logArgument, "External port has been successfully mapped.");
    return true;
}

bool UPnP_Shutdown(const UPnPDeviceState& state, bool existedBefore, // NOLINT(readability-identifier-naming)
                   bool enabledBefore)
{
    UPnPPortMapper mapper;
    if (existedBefore)
        return mapper.AddPortMapping(state.localAddress.c_str(), state.port, "TCP", k_upnpMappingDescription,
                                     enabledBefore, false, nullptr);
    return mapper.RemovePortMapping(state.port, "TCP", false, nullptr);
}

int32_t CNetworkConfig::StartPortForward(const std::string& localAddress, int32_t port, int32_t mode,
                                         CancelFlag cancel)
{
    m_state.localAddress = localAddress.substr(0, 255);
    m_state.port = port;
    m_nMode = mode;
    // A restarted session starts over: what an earlier run mapped was taken away at its end.
    m_nStatus = 0;
    if (m_nMode != k_upnpModeNoMapping && UPnP_Init(m_state, m_logCallback, m_pLogArgument, cancel))
    {
        m_nStatus = k_upnpStatusForwarded;
        m_state.zeroWord = 0;
        return 1;
    }
    return cancel != nullptr && cancel->load() != 0 ? 0 : 1;
}

void CNetworkConfig::StopPortForward()
{
    // A stop that cancelled the wait for the mapping's answer still takes the mapping back: the
    // gateway may have made it. Taking back one it never made costs one refused request.
    const bool asked = m_state.mappingRequest.Sent();
    if (!m_state.portForwarded && !asked)
        return;
    char message[256];
    if (!m_state.existedBefore)
    {
        snprintf(message, sizeof message, "Removing port %d from UPnP device", m_state.port);
        Log(message);
    }
    if (m_nStatus == k_upnpStatusForwarded || asked)
    {
        // A slow gateway may make the mapping after a removal sent at once, and keep it: the
        // removal comes only once the request has ended, after whatever the gateway made.
        if (!m_state.mappingRequest.WaitForEnd(k_upnpRequestEndWait))
            Log("The gateway has not ended the mapping request; removing the mapping all the same.");
        Log("begin - UPnP_Shutdown");
        bool done = UPnP_Shutdown(m_state, m_state.existedBefore, m_state.enabledBefore);
        Log("end - UPnP_Shutdown");
        Log(done ? "Success!" : "Error.");
    }
}

void CNetworkConfig::Log(const char* text) const
{
    if (m_logCallback != nullptr)
        m_logCallback(text, m_pLogArgument);
}

} // namespace Velmoran::Downloader
