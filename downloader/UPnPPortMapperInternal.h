// Asks the local Internet gateway, by UPnP, to forward a TCP port to this machine: discovery,
// the gateway's description, and the WAN connection service's port-mapping actions, all over
// miniupnpc. Every library call that touches the network runs on a helper thread of its own with
// copies of its arguments, while the caller waits on its cancel flag in 200 ms slices; once the
// flag is set the caller gives up with a failure and the helper finishes (and frees what it got)
// alone. The description is fetched by our own URL download, bounded in size, which asks the
// flag itself.
//
// Threading: a port mapper belongs to the one thread that made it; the free functions may be
// called from any thread.
#pragma once

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Velmoran::Downloader
{

using CancelFlag = const std::atomic<int32_t>*; // null: never cancelled

constexpr int k_upnpDiscoverMilliseconds = 5000;
constexpr size_t k_upnpDeviceTextMax = 255;
constexpr size_t k_upnpSoapAnswerMax = 4096;
// A gateway's description is a few kilobytes; a longer one is refused.
constexpr size_t k_upnpDescriptionMax = 1024 * 1024;
constexpr uint32_t k_upnpFetchTimeoutMilliseconds = 5000;
constexpr const char* k_upnpGatewayDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr const char* k_upnpCommonInterfaceType = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

// FindValidIGD's answers.
constexpr int k_igdNone = 0;
constexpr int k_igdConnected = 1;
constexpr int k_igdNotConnected = 2;
constexpr int k_igdOtherDevice = 3;

// The SOAP actions' answers.
constexpr int k_soapSuccess = 0;
constexpr int k_soapFailed = -1;
constexpr int k_soapMissingArguments = -2;

// A request whose answer its caller may stop waiting for. It counts as sent once the helper thread
// that sends it is started (from then on the gateway may act on it, whatever the caller hears
// back), and as ended once the library call that carries it has returned, answered or not: the
// helper marks the end even after the caller gave up. Copies share one request.
class SentRequest
{
public:
    bool Sent() const { return m_pState != nullptr; }
    // True once the call has ended (at once when nothing was sent); false when the bound passed
    // first.
    bool WaitForEnd(std::chrono::milliseconds bound) const;

    struct State
    {
        std::mutex mutex;
        std::condition_variable endedSignal;
        bool ended = false;
    };
    // A new request, sent from now on; the helper that carries it holds the state it returns.
    std::shared_ptr<State> Begin();

private:
    std::shared_ptr<State> m_pState;
};

// The texts of the gateway's own device element, each at most k_upnpDeviceTextMax characters.
struct GatewayDeviceTexts
{
    std::string deviceType;
    std::string friendlyName;
    std::string manufacturer;
    std::string manufacturerUrl;
    std::string modelName;
    std::string modelNumber;
};

// What the gateway's description says: the library's record of its services and URL base, and
// the device texts, which that record does not keep.
struct GatewayDescription
{
    IGDdatas data{};
    GatewayDeviceTexts texts;
};

// The device texts of the first device element of the gateway type; empty texts when there is
// none or the document is not well-formed up to it.
GatewayDeviceTexts ParseGatewayDeviceTexts(const char* document, size_t size);
// The library's record and the device texts of one description document.
void ParseGatewayDescription(const char* document, size_t size, GatewayDescription& out);

// A SOAP answer's values by element name (the library's reader), at most the first
// k_upnpSoapAnswerMax bytes read.
class SoapAnswer
{
public:
    SoapAnswer(const char* buffer, size_t size);
    bool Has(const char* name) const;
    // Empty when missing.
    std::string Value(const char* name) const;

private:
    std::vector<std::pair<std::string, std::string>> m_values;
};

struct PortMappingEntry
{
    std::string internalClient; // at most 15 characters
    std::string internalPort;   // at most 5
    std::string enabled;        // at most 5
};

// The answer to GetSpecificPortMappingEntry: k_soapSuccess only with an internal client and
// no error code.
int ReadPortMappingEntryAnswer(const SoapAnswer& answer, PortMappingEntry& entry);
// The answer to AddPortMapping: k_soapSuccess unless it carries an error code.
int ReadAddPortMappingAnswer(const SoapAnswer& answer);

// "TCP" or "UDP" (the library's constants) when the text's first four characters are that name
// and its end, letter case ignored (a blank may end it too); otherwise null.
const char* NormalizeProtocol(const char* text);

// The gateway search over a device list: k_igdConnected, k_igdNotConnected, k_igdOtherDevice,
// or k_igdNone when nothing fits or the flag was set. On a nonzero answer urls hold the
// gateway's URLs (free them with FreeUPNPUrls) and lanAddress the local address the
// description was fetched through.
int FindValidIGD(UPNPDev* devices, UPNPUrls& urls, GatewayDescription& description, std::string& lanAddress,
                 CancelFlag cancel);

int GetSpecificPortMappingEntryEx(const char* controlUrl, const char* serviceType, const char* externalPort,
                                  const char* protocol, PortMappingEntry& entry, CancelFlag cancel);
// sent, when given, becomes the AddPortMapping request once it is on its way: from then on the
// gateway may hold the mapping whatever the caller hears back.
int AddPortMappingEx(const char* controlUrl, const char* serviceType, const char* externalPort,
                     const char* internalPort, const char* internalClient, const char* description,
                     const char* protocol, const char* enabled, CancelFlag cancel, SentRequest* sent = nullptr);
// True when the gateway answers that its WAN connection is "Connected" and gives an external address.
bool IsGatewayConnected(const UPNPUrls& urls, const GatewayDescription& description, CancelFlag cancel);

bool AddAndVerifyPortMapping(const UPNPUrls& urls, const GatewayDescription& description,
                             const char* internalClient, const char* internalPort, const char* externalPort,
                             const char* protocol, const char* enabled, const char* mappingDescription,
                             CancelFlag cancel, SentRequest* sent = nullptr);
bool DeletePortMappingChecked(const UPNPUrls& urls, const GatewayDescription& description,
                              const char* externalPort, const char* protocol, CancelFlag cancel);

// What CheckPortMapping found for the port.
struct ExistingMapping
{
    bool exists = false;  // the gateway has an internal port for it
    bool enabled = false; // its enabled value does not begin with '0'
    std::string internalClient;
};

// One discovery and the actions on the gateway it found; created, used and destroyed inside
// one operation.
class UPnPPortMapper
{
public:
    UPnPPortMapper() = default;
    ~UPnPPortMapper();
    UPnPPortMapper(const UPnPPortMapper&) = delete;
    UPnPPortMapper& operator=(const UPnPPortMapper&) = delete;

    // True when a gateway with a control URL was found; connected says whether it is a connected
    // gateway.
    bool Discover(bool& connected, CancelFlag cancel);
    bool CheckPortMapping(const char* localAddress, int32_t port, const char* protocol, ExistingMapping& found,
                          bool rediscover, CancelFlag cancel);
    // sent as for AddPortMappingEx.
    bool AddPortMapping(const char* localAddress, int32_t port, const char* protocol, const char* description,
                        bool enabled, bool rediscover, CancelFlag cancel, SentRequest* sent = nullptr);
    bool RemovePortMapping(int32_t port, const char* protocol, bool rediscover, CancelFlag cancel);
    void Reset();

    const GatewayDeviceTexts& DeviceTexts() const { return m_description.texts; }
    const std::string& LanAddress() const { return m_sLanAddress; }

private:
    bool EnsureGateway(bool rediscover, CancelFlag cancel);

    UPNPDev* m_pDevices = nullptr;
    UPNPUrls m_urls{};
    GatewayDescription m_description;
    std::string m_sLanAddress;
};

} // namespace Velmoran::Downloader
