// A download session's UPnP state: the mapping of its listening port on the local gateway, made
// when the session starts listening and removed (or put back as it was found) when it ends.
//
// Threading: StartPortForward runs on the session's UPnP thread, StopPortForward on the session
// thread once that thread has ended, so the state is never used by two threads at once. Only the
// cancel flag crosses threads.
#pragma once

#include "downloader/UPnPPortMapperInternal.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace Velmoran::Downloader
{

constexpr int32_t k_upnpModeNoMapping = 1;
constexpr int32_t k_upnpStatusForwarded = 2;
constexpr const char* k_upnpMappingDescription = "Velmoran Downloader";
// How long a stop waits for a mapping request it gave up on to end, before it takes the mapping
// back: longer than the library's own wait for an answer (5 s), so only a gateway that keeps
// trickling its answer is cut off.
constexpr auto k_upnpRequestEndWait = std::chrono::seconds(12);

using UPnPLogCallback = void (*)(const char* text, void* argument);

struct UPnPDeviceState
{
    std::string manufacturer; // the four device texts, each at most 255 characters
    std::string modelName;
    std::string modelNumber;
    std::string manufacturerUrl;
    std::string lastMessage;
    bool existedBefore = false; // a mapping for the port was there, with an internal port
    bool enabledBefore = false;
    bool deviceFound = false;
    bool portForwarded = false; // mapped, by this session or already before
    SentRequest mappingRequest; // the AddPortMapping that went out: the gateway may hold it, answered or not
    int32_t zeroWord = 0;       // cleared at every start, never set
    int32_t port = 0;           // both external and internal port
    std::string localAddress;   // the mapping's internal client
};

// Maps the port. A loopback or empty local address is replaced by the address the gateway was
// reached through. A mapping of the port to another host is left alone: the port then counts as
// not forwarded. True when the port is forwarded (newly or already).
bool UPnP_Init(UPnPDeviceState& state, UPnPLogCallback log, void* logArgument, // NOLINT(readability-identifier-naming)
               CancelFlag cancel);
// Removes the mapping, or puts back the one found at the start. Not cancellable: bounded by
// discovery and the library's own time-outs. A mapping request still under way is waited for
// first (StopPortForward).
bool UPnP_Shutdown(const UPnPDeviceState& state, bool existedBefore, // NOLINT(readability-identifier-naming)
                   bool enabledBefore);

class CNetworkConfig
{
public:
    virtual ~CNetworkConfig() = default;

    // 1, or 0 when the cancel flag is set at the end.
    int32_t StartPortForward(const std::string& localAddress, int32_t port, int32_t mode, CancelFlag cancel);
    void StopPortForward();
    void Log(const char* text) const;

    bool PortForwarded() const { return m_state.portForwarded; }
    int32_t ZeroWord() const { return m_state.zeroWord; }
    const std::string& ModelName() const { return m_state.modelName; }
    int32_t Status() const { return m_nStatus; }
    const UPnPDeviceState& State() const { return m_state; }

    int32_t m_nMode = 10;
    UPnPLogCallback m_logCallback = nullptr;
    void* m_pLogArgument = nullptr;

private:
    UPnPDeviceState m_state;
    int32_t m_nStatus = 0;
};

} // namespace Velmoran::Downloader
