/*
 * Registration, browsing and resolving each hold one daemon reference, and all three feed one
 * table of services keyed by full name. Process takes a waiting answer, which travels through a
 * plain reply function into OnRegistered, OnBrowsed or OnResolved; these update the table and, for
 * other machines' services, call the handler. The same Process call may then start the next
 * resolve. Library calls go through a function table filled on first use; without it Register and
 * Browse return false and Process does nothing.
 */
#include "downloader/DnsSdPeerDiscoveryInternal.h"

#include "platform/LoadedLibrary.h"

#include <arpa/inet.h>
#include <cerrno>
#include <dns_sd.h>
#include <poll.h>

namespace Velmoran::Downloader
{

namespace
{

// The DNS-SD library is loaded when a session first looks for local peers, not by the dynamic
// loader at start: with what it stands on (the daemon's client, the message bus, ...) it is ten
// libraries that every start would map, and an install never calls it.
constexpr const char* k_dnsSdLibrary = "libdns_sd.so.1";

// The member types are taken from the library's header with decltype, which evaluates nothing, so
// the program gets full type checking without a link-time reference to the library.
struct DnsSdLibrary
{
    decltype(&DNSServiceConstructFullName) constructFullName;
    decltype(&DNSServiceRegister) registerService;
    decltype(&DNSServiceBrowse) browse;
    decltype(&DNSServiceResolve) resolve;
    decltype(&DNSServiceRefSockFD) refSockFD;
    decltype(&DNSServiceProcessResult) processResult;
    decltype(&DNSServiceRefDeallocate) refDeallocate;
};

// Null when the library or one of its functions is missing: then nothing is registered or
// browsed, and no reference exists for the other calls.
const DnsSdLibrary* LoadDnsSd()
{
    // The static is initialised once, so a failed load is remembered as null and not tried again
    // on later calls.
    static const DnsSdLibrary* const s_library = Platform::LoadFunctions<DnsSdLibrary>(
        k_dnsSdLibrary,
        [](Platform::FunctionBinder& bind, DnsSdLibrary& table)
        {
            bind(table.constructFullName, "DNSServiceConstructFullName");
            bind(table.registerService, "DNSServiceRegister");
            bind(table.browse, "DNSServiceBrowse");
            bind(table.resolve, "DNSServiceResolve");
            bind(table.refSockFD, "DNSServiceRefSockFD");
            bind(table.processResult, "DNSServiceProcessResult");
            bind(table.refDeallocate, "DNSServiceRefDeallocate");
        });
    return s_library;
}

// Only where a reference exists: making it loaded the library.
const DnsSdLibrary& DnsSd()
{
    return *LoadDnsSd();
}

// The context of each reply function is the DnsSdPeerDiscovery passed when the reference was made.
// The object must therefore stay at its address while a reference is open.
void DNSSD_API RegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                             const char* serviceType, const char* domain, void* context)
{
    static_cast<DnsSdPeerDiscovery*>(context)->OnRegistered(error, name, serviceType, domain);
}

void DNSSD_API BrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                           const char* name, const char* serviceType, const char* domain, void* context)
{
    static_cast<DnsSdPeerDiscovery*>(context)->OnBrowsed(flags, error, name, serviceType, domain);
}

void DNSSD_API ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                            const char* fullName, const char* host, uint16_t port, uint16_t, const unsigned char*,
                            void* context)
{
    // The port arrives in network byte order. Port 6881 (0x1AE1) reads as 57626 (0xE11A) on a
    // little-endian machine until ntohs turns it back.
    static_cast<DnsSdPeerDiscovery*>(context)->OnResolved(error, fullName, host, ntohs(port));
}

std::string Text(const char* text)
{
    // Building a std::string from a null pointer is undefined, so null becomes an empty string
    // here.
    return text != nullptr ? text : "";
}

// Register and browse answers name the domain without its final dot, resolve answers with it.
std::string Rooted(std::string fullName)
{
    if (fullName.empty() || fullName.back() != '.')
        fullName += '.';
    return fullName;
}

} // namespace

DnsSdPeerDiscovery::~DnsSdPeerDiscovery()
{
    // The open references carry this object as their context, so they have to go before it does.
    CloseAll();
}

std::string DnsSdPeerDiscovery::FullName(const std::string& name, const std::string& serviceType,
                                         const std::string& domain)
{
    // Resolve answers carry the daemon's own escaping of the name, which covers more than blanks
    // (every registered name holds Base64's '=' padding): built the same way, the key of our own
    // registration meets the full name our own resolve answer gives.
    char joined[kDNSServiceMaxDomainName] = {};
    const DnsSdLibrary* library = LoadDnsSd();
    if (library != nullptr &&
        library->constructFullName(joined, name.c_str(), serviceType.c_str(), domain.c_str()) == 0)
        return Rooted(joined);
    // Without the library's function only blanks are escaped. Name "ab c", type "_x._tcp" and
    // domain "local" give "ab\032c._x._tcp.local."; a type that already ends in a dot gets no
    // second one.
    std::string full;
    for (char c : name)
    {
        if (c == ' ')
            full += "\\032";
        else
            full += c;
    }
    full += "." + serviceType;
    if (!serviceType.empty() && serviceType.back() != '.')
        full += '.';
    return Rooted(full + domain);
}

bool DnsSdPeerDiscovery::Register(const std::string& name, const std::string& serviceType, uint16_t port)
{
    const DnsSdLibrary* library = LoadDnsSd();
    if (m_registerRef != nullptr || library == nullptr)
        return false;
    DNSServiceRef ref = nullptr;
    // The null domain and host leave both to the daemon's defaults. A zero flags word also lets
    // the daemon rename the service on a conflict, which is why OnRegistered takes the name from
    // the answer and not from this call.
    const DNSServiceErrorType error =
        library->registerService(&ref, 0, kDNSServiceInterfaceIndexAny, name.c_str(), serviceType.c_str(), nullptr,
                           nullptr, htons(port), 0, nullptr, RegisterReply, this);
    if (error != kDNSServiceErr_NoError || ref == nullptr)
        return false;
    m_registerRef = ref;
    // Set once the request is accepted; the daemon's own answer comes later, and until then
    // OwnFullName is not filled in by it.
    m_bRegistered = true;
    return true;
}

bool DnsSdPeerDiscovery::Browse(const std::string& serviceType)
{
    const DnsSdLibrary* library = LoadDnsSd();
    if (library == nullptr)
        return false;
    // A new browse replaces the old one. The old reference is released first, so if the new browse
    // fails none is left; services already in the table stay there.
    if (m_browseRef != nullptr)
    {
        library->refDeallocate(m_browseRef);
        m_browseRef = nullptr;
    }
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error =
        library->browse(&ref, 0, kDNSServiceInterfaceIndexAny, serviceType.c_str(), nullptr, BrowseReply, this);
    if (error != kDNSServiceErr_NoError || ref == nullptr)
        return false;
    m_browseRef = ref;
    return true;
}

bool DnsSdPeerDiscovery::Process()
{
    const DnsSdLibrary* library = LoadDnsSd();
    if (library == nullptr)
        return true;
    // The order matters when several sockets are readable: the registration answer is taken first,
    // so our own full name is known before a browse or resolve answer is compared with it.
    DNSServiceRef refs[3] = {m_registerRef, m_browseRef, m_resolveRef};
    pollfd fds[3] = {};
    DNSServiceRef polled[3] = {};
    nfds_t count = 0;
    for (DNSServiceRef ref : refs)
    {
        if (ref == nullptr)
            continue;
        const int fd = library->refSockFD(ref);
        if (fd < 0)
            continue;
        fds[count] = pollfd{.fd = fd, .events = POLLIN, .revents = 0};
        polled[count++] = ref;
    }
    if (count > 0)
    {
        const int ready = poll(fds, count, 0);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready == 0)
            return true;
        for (nfds_t i = 0; ready > 0 && i < count; ++i)
        {
            // Any event counts, not just POLLIN, so an error or hang-up on the socket also reaches
            // processResult and can end in a false return.
            if (fds[i].revents == 0)
                continue;
            // One answer a call keeps the step short; the rest wait for the next one.
            if (library->processResult(polled[i]) != kDNSServiceErr_NoError)
                return false;
            break;
        }
    }
    // One resolve at a time: the next waits until OnResolved clears this flag.
    if (m_bResolving)
        return true;
    for (auto& [fullName, service] : m_services)
    {
        if (service.resolveStarted != 0 || service.resolveFailed != 0)
            continue;
        // The reference of the last finished resolve is still held at this point and would leak if
        // the slot were simply overwritten.
        if (m_resolveRef != nullptr)
        {
            library->refDeallocate(m_resolveRef);
            m_resolveRef = nullptr;
        }
        DNSServiceRef ref = nullptr;
        const DNSServiceErrorType error =
            library->resolve(&ref, 0, kDNSServiceInterfaceIndexAny, service.name.c_str(),
                              service.serviceType.c_str(), service.domain.c_str(), ResolveReply, this);
        if (error == kDNSServiceErr_NoError && ref != nullptr)
        {
            m_resolveRef = ref;
            m_bResolving = true;
            service.resolveStarted = 1;
            return true;
        }
        // Marking the failure lets the loop go on to the next service and keeps later calls from
        // retrying this one until it is announced again.
        service.resolveFailed = 1;
    }
    return true;
}

// Each slot is nulled after its release, so a second call, such as the destructor's after an
// explicit close, frees nothing twice.
void DnsSdPeerDiscovery::CloseAll()
{
    for (DNSServiceRef* ref : {&m_registerRef, &m_browseRef, &m_resolveRef})
    {
        if (*ref != nullptr)
        {
            DnsSd().refDeallocate(*ref);
            *ref = nullptr;
        }
    }
}

void DnsSdPeerDiscovery::OnRegistered(int32_t error, const char* name, const char* serviceType, const char* domain)
{
    if (error == kDNSServiceErr_NoError)
        m_sOwnFullName = FullName(Text(name), Text(serviceType), Text(domain));
}

void DnsSdPeerDiscovery::OnBrowsed(uint32_t flags, int32_t error, const char* name, const char* serviceType,
                                   const char* domain)
{
    if (error != kDNSServiceErr_NoError)
        return;
    const std::string fullName = FullName(Text(name), Text(serviceType), Text(domain));
    if ((flags & kDNSServiceFlagsAdd) != 0)
    {
        // A repeated announcement reuses the entry: clearing both marks has it resolved again,
        // while the old host and port stay until the new answer replaces them.
        LocalService& service = m_services[fullName];
        service.name = Text(name);
        service.serviceType = Text(serviceType);
        service.domain = Text(domain);
        service.resolveStarted = 0;
        service.resolveFailed = 0;
        return;
    }
    const auto found = m_services.find(fullName);
    if (found == m_services.end())
        return;
    // The handler gets references into the entry, so the erase has to come after it.
    if (m_handler != nullptr && fullName != m_sOwnFullName)
        m_handler(found->second, found->second.host, found->second.port, false, m_pHandlerArgument);
    m_services.erase(found);
}

void DnsSdPeerDiscovery::OnResolved(int32_t error, const char* fullName, const char* host, uint16_t port)
{
    // Cleared even on an error, or no other service would be resolved. The failed one keeps
    // resolveStarted at 1 and is left alone until a new announcement resets it.
    m_bResolving = false;
    if (error != kDNSServiceErr_NoError)
        return;
    const std::string key = Rooted(Text(fullName));
    LocalService& service = m_services[key];
    service.host = Text(host);
    service.port = port;
    service.resolveStarted = 1;
    if (m_handler != nullptr && key != m_sOwnFullName)
        m_handler(service, service.host, port, true, m_pHandlerArgument);
}

} // namespace Velmoran::Downloader
