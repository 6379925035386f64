// Local peer discovery over DNS-SD: one registered service, one browsed service type, a table of
// the services seen, resolved one at a time. There is no thread of its own: the owner polls
// Process after each step, and the replies (and so the handler) run inside that call.
//
// Threading: one thread only, the owning session's (registration, browse, Process, destruction).
#pragma once

#include <cstdint>
#include <map>
#include <string>

typedef struct _DNSServiceRef_t* DNSServiceRef; // NOLINT: the DNS-SD interface's own handle type

namespace Velmoran::Downloader
{

struct LocalService
{
    std::string name;
    std::string serviceType;
    std::string domain;
    int32_t resolveStarted = 0;
    int32_t resolveFailed = 0;
    std::string host;
    uint16_t port = 0; // host order, as a connect takes it
};

// Called with added true once a service is resolved, false when it goes away (then with the host
// and port it had, empty and 0 when it was never resolved). Never for this object's own service.
using LocalServiceHandler = void (*)(const LocalService& service, const std::string& host, uint16_t port,
                                     bool added, void* argument);

class DnsSdPeerDiscovery
{
public:
    DnsSdPeerDiscovery() = default;
    ~DnsSdPeerDiscovery();
    DnsSdPeerDiscovery(const DnsSdPeerDiscovery&) = delete;
    DnsSdPeerDiscovery& operator=(const DnsSdPeerDiscovery&) = delete;

    // True when the registration was handed to the daemon; false when one exists already or the
    // daemon cannot be reached. The port is in host order.
    bool Register(const std::string& name, const std::string& serviceType, uint16_t port);
    bool Browse(const std::string& serviceType);
    // False once the connection to the daemon is broken. Never blocks.
    bool Process();
    void CloseAll();

    void SetHandler(LocalServiceHandler handler, void* argument)
    {
        m_handler = handler;
        m_pHandlerArgument = argument;
    }
    bool IsRegistered() const { return m_bRegistered; }
    const std::string& OwnFullName() const { return m_sOwnFullName; }
    const std::map<std::string, LocalService>& Services() const { return m_services; }

    // The key a service is kept under: the name with the characters the daemon escapes in full
    // names (a blank reads "\032") written as it writes them, then type and domain, so browse,
    // resolve and registration answers of one service meet on one key.
    static std::string FullName(const std::string& name, const std::string& serviceType, const std::string& domain);

    // The reply functions' way in; they run inside Process.
    void OnRegistered(int32_t error, const char* name, const char* serviceType, const char* domain);
    void OnBrowsed(uint32_t flags, int32_t error, const char* name, const char* serviceType, const char* domain);
    void OnResolved(int32_t error, const char* fullName, const char* host, uint16_t port);

private:
    std::map<std::string, LocalService> m_services;
    DNSServiceRef m_registerRef = nullptr;
    DNSServiceRef m_browseRef = nullptr;
    DNSServiceRef m_resolveRef = nullptr;
    std::string m_sOwnFullName;
    bool m_bRegistered = false;
    bool m_bResolving = false;
    LocalServiceHandler m_handler = nullptr;
    void* m_pHandlerArgument = nullptr;
};

} // namespace Velmoran::Downloader
