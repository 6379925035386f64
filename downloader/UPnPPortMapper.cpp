/*
 * Finds the Internet gateway on the local network and reads, adds and deletes port mappings on it.
 * UPnPPortMapper runs a discovery, FindValidIGD picks one device by its description, and the
 * mapping methods then use the control URL and service type the mapper keeps, so EnsureGateway has
 * to succeed before them. Discovery and the SOAP requests go through CallWithCancel, which runs
 * the library call on a detached thread and shares its result through a HelperCall. A description
 * is parsed twice: by the library for the services, and by DeviceTextReader for the device texts.
 */
#include "downloader/UPnPPortMapperInternal.h"

#include "core/Thread.h"
#include "core/URL.h"

#include <expat.h>
#include <miniupnpc/miniwget.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <strings.h>

namespace Velmoran::Downloader
{

namespace
{

bool IsSet(CancelFlag cancel)
{
    return cancel != nullptr && cancel->load() != 0;
}

// One library call on a helper thread. The caller may give up on it; whichever of the two
// comes last frees the state, and a result nobody waits for any more is discarded by the helper.
template <typename T>
struct HelperCall
{
    // Guards finished, abandoned and result. The request has a mutex of its own, because a
    // SentRequest can outlive this state.
    std::mutex mutex;
    std::condition_variable finishedSignal;
    bool finished = false;
    // Set by the caller when it gives up. From then on the helper owns the value and passes it to
    // discard.
    bool abandoned = false;
    T result{};
    std::function<T()> call;
    // Frees a value that nobody took; null for results such as int and bool that own nothing.
    void (*discard)(T&) = nullptr;
    std::shared_ptr<SentRequest::State> request; // null when nobody waits for the call's end
};

// Wakes everyone waiting in SentRequest::WaitForEnd. A null request means that the call was
// started without a SentRequest, so there is nobody to tell.
void MarkEnded(const std::shared_ptr<SentRequest::State>& request)
{
    if (request == nullptr)
        return;
    std::lock_guard lock(request->mutex);
    request->ended = true;
    request->endedSignal.notify_all();
}

// Thread entry. The argument is a heap-allocated shared_ptr, since a thread argument is a single
// raw pointer; the helper takes its reference out and deletes the holder, and so keeps the state
// alive after the caller has left.
template <typename T>
uint32_t RunHelperCall(void* argument)
{
    auto* holder = static_cast<std::shared_ptr<HelperCall<T>>*>(argument);
    std::shared_ptr<HelperCall<T>> state = std::move(*holder);
    delete holder;
    // Runs without the mutex, so that the caller can go on checking its flag and set abandoned
    // while the call blocks.
    T value = state->call();
    // Comes before the check of abandoned, so the end is also reported for a call whose caller has
    // given up.
    MarkEnded(state->request);
    // Under this lock the value either goes to the waiting caller or is discarded. Without it the
    // caller could give up between the check and the hand-over, and the value would never be
    // freed.
    std::lock_guard lock(state->mutex);
    if (state->abandoned)
    {
        if (state->discard != nullptr)
            state->discard(value);
        return 0;
    }
    state->result = std::move(value);
    state->finished = true;
    state->finishedSignal.notify_all();
    return 0;
}

// False when the flag was set before the call ended (or no helper could be started). started, when
// given, becomes the call once its helper is started: the call then runs to its end, waited for
// or not.
template <typename T>
bool CallWithCancel(std::function<T()> call, void (*discard)(T&), CancelFlag cancel, T& out,
                    SentRequest* started = nullptr)
{
    if (IsSet(cancel))
        return false;
    auto state = std::make_shared<HelperCall<T>>();
    state->call = std::move(call);
    state->discard = discard;
    // Filled in a local first, so that the caller's object stays as it was when no helper can be
    // started.
    SentRequest request;
    if (started != nullptr)
        state->request = request.Begin();
    auto* holder = new std::shared_ptr<HelperCall<T>>(state);
    if (!Velmoran::Thread::CreateDetached(&RunHelperCall<T>, holder, "upnp call"))
    {
        // The thread never ran, so the holder still belongs to this function.
        delete holder;
        return false;
    }
    if (started != nullptr)
        *started = request;
    std::unique_lock lock(state->mutex);
    // The result is checked before the flag: a call that has finished is reported as a success
    // even if the flag was set in the meantime.
    while (!state->finished)
    {
        if (IsSet(cancel))
        {
            state->abandoned = true;
            return false;
        }
        // Setting the flag signals nothing, so the wait wakes at least every 200 ms to look at it.
        // A finished call wakes it earlier.
        state->finishedSignal.wait_for(lock, std::chrono::milliseconds(200));
    }
    out = std::move(state->result);
    return true;
}

// The raw answer buffer of simpleUPnPcommand, allocated by the library with malloc. Whoever holds
// the reply must pass it to FreeSoapReply, as there is no destructor to do it.
struct SoapReply
{
    char* data = nullptr;
    int size = 0;
};

void FreeSoapReply(SoapReply& reply)
{
    free(reply.data);
    reply.data = nullptr;
}

// Takes the pointer by reference to fit HelperCall's discard, and sets it to null so that the list
// is not freed twice.
void FreeDevices(UPNPDev*& devices)
{
    freeUPNPDevlist(devices);
    devices = nullptr;
}

// The description comes through our own URL download rather than the library's fetch, which
// keeps whatever a device sends: a device on the LAN could otherwise fill the memory.
class DescriptionDownload : public Velmoran::URL::DownloadCallback
{
public:
    explicit DescriptionDownload(CancelFlag cancel) : m_cancel(cancel) {}

    bool IsSynchronous() override { return true; }
    bool WantsDataAsItArrives() override { return true; }
    uint32_t GetTimeout() override { return k_upnpFetchTimeoutMilliseconds; }
    bool IsCancelled() override { return IsSet(m_cancel); }
    bool OnData(const void* data, uint32_t count) override
    {
        // The limit is checked before the append, so the body never exceeds it. With 1,048,000
        // bytes held, a block of 1,000 would make 1,049,000, above 1,048,576, and is refused
        // whole.
        if (m_body.size() + count > k_upnpDescriptionMax)
            return false;
        m_body.append(static_cast<const char*>(data), count);
        return true;
    }
    void OnComplete(int32_t code) override { m_nCode = code; }

    std::string m_body;
    // Starts as a failure, so a download that never reports its completion does not count as a
    // success.
    int32_t m_nCode = Velmoran::URL::k_completeFailure;

private:
    CancelFlag m_cancel;
};

// The local address this machine reaches the URL's host from, as the routing table picks it
// (a datagram socket's connect sends nothing).
std::string LocalAddressTowards(const char* url)
{
    char host[256] = {};
    unsigned short port = 0;
    char* path = nullptr;
    unsigned int scopeId = 0;
    if (parseURL(url, host, &port, &path, &scopeId) == 0)
        return {};
    addrinfo hints{};
    // IPv4 only, which matches the sockaddr_in and the text buffer used for the answer below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
        return {};
    std::string address;
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0)
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        // Connecting makes the system choose a route and bind the socket to the matching local
        // address, which getsockname then reads. If one of the steps fails, address stays empty.
        if (connect(probe, found->ai_addr, found->ai_addrlen) == 0 &&
            getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr)
            address = text;
        close(probe);
    }
    freeaddrinfo(found);
    return address;
}

// Fails on an unsuccessful download or an empty body. An unknown local address is no failure: the
// document is still returned, with lanAddress empty.
bool FetchDescription(const char* url, std::string& document, std::string& lanAddress, CancelFlag cancel)
{
    DescriptionDownload download(cancel);
    if (!DownloadURL(url, &download) || download.m_nCode != Velmoran::URL::k_completeSuccess ||
        download.m_body.empty())
        return false;
    document = std::move(download.m_body);
    lanAddress = LocalAddressTowards(url);
    return true;
}

// The answer to one action, or false when none came (or the flag was set). sent, when given, is
// set once the request is on its way, whether or not its answer is waited for.
bool SendSoapAction(const char* controlUrl, const char* serviceType, const char* action,
                    std::vector<std::pair<std::string, std::string>> arguments, SoapAnswer& answer,
                    CancelFlag cancel, SentRequest* sent = nullptr)
{
    std::string url = controlUrl;
    std::string service = serviceType;
    std::string name = action;
    // The closure owns copies of all the strings, because the helper may still be sending after
    // this function has returned and the caller's pointers are gone.
    auto send = [url, service, name, arguments = std::move(arguments)]() {
        std::vector<UPNParg> list;
        list.reserve(arguments.size() + 1);
        // The list holds pointers into the captured strings, which live as long as the closure.
        // UPnP expects the arguments in the order the service declares them, so the order of the
        // vector matters.
        for (const auto& [element, value] : arguments)
            list.push_back(UPNParg{element.c_str(), value.c_str()});
        // The library reads arguments until it meets a null element name, so the list must end
        // with one.
        list.push_back(UPNParg{nullptr, nullptr});
        SoapReply reply;
        // The -1 means that there is no open socket to reuse; the library then makes its own
        // connection to the URL.
        reply.data = simpleUPnPcommand(-1, url.c_str(), service.c_str(), name.c_str(), list.data(), &reply.size);
        return reply;
    };
    SoapReply reply;
    if (!CallWithCancel<SoapReply>(send, &FreeSoapReply, cancel, reply, sent))
        return false;
    if (reply.data == nullptr || reply.size <= 0)
    {
        FreeSoapReply(reply);
        return false;
    }
    // SoapAnswer copies the values out, so the buffer can be freed right afterwards.
    answer = SoapAnswer(reply.data, static_cast<size_t>(reply.size));
    FreeSoapReply(reply);
    return true;
}

// Asked before the mapping actions, as they always were; the answer is not used.
void AskExternalAddress(const char* controlUrl, const char* serviceType, CancelFlag cancel)
{
    std::string url = controlUrl;
    std::string service = serviceType;
    int ignored = 0;
    CallWithCancel<int>(
        [url, service]() {
            // Room for the longest dotted IPv4 address, 15 characters, and its terminator.
            char address[16] = {};
            return UPNP_GetExternalIPAddress(url.c_str(), service.c_str(), address);
        },
        nullptr, cancel, ignored);
}

std::string Truncated(std::string text, size_t limit)
{
    if (text.size() > limit)
        text.resize(limit);
    return text;
}

// The protocol's constant, or null after the complaint on the standard error stream.
const char* CheckedProtocol(const char* protocol, const char* complaint)
{
    const char* normalized = NormalizeProtocol(protocol);
    if (normalized == nullptr)
        fputs(complaint, stderr);
    return normalized;
}

// Drops a namespace prefix: "s:device" gives "device", and a name without a colon comes back
// whole. The result points into the name that was passed in.
const char* LocalName(const char* name)
{
    const char* colon = strrchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// Expat handlers that collect the texts of each open device and keep those of the first gateway
// device to close. Nested devices are why a stack is needed: a device's own texts may come before
// or after the list of its inner devices. The object must stay in place while the parser holds its
// address as user data.
class DeviceTextReader
{
public:
    explicit DeviceTextReader(GatewayDeviceTexts& out) : m_out(out) {}

    static void XMLCALL Start(void* userData, const XML_Char* name, const XML_Char** attributes)
    {
        (void)attributes;
        static_cast<DeviceTextReader*>(userData)->OnStart(LocalName(name));
    }
    static void XMLCALL End(void* userData, const XML_Char* name)
    {
        static_cast<DeviceTextReader*>(userData)->OnEnd(LocalName(name));
    }
    static void XMLCALL Text(void* userData, const XML_Char* text, int length)
    {
        static_cast<DeviceTextReader*>(userData)->OnText(text, length);
    }

    // Must be set before parsing starts; OnEnd uses it to stop the parser.
    XML_Parser m_parser = nullptr;

private:
    // Nested devices deeper than this are not looked into; a gateway's own element is near the top.
    static constexpr size_t k_maxDeviceNesting = 16;

    // One open device element, with its depth and the texts found so far.
    struct Frame
    {
        int depth = 0;
        GatewayDeviceTexts texts;
    };

    void OnStart(const char* name)
    {
        ++m_depth;
        // An element inside a text field ends its capture. The reset also has to come before the
        // push_back below, which can move the frames and leave a pointer into them dangling.
        m_pCapture = nullptr;
        if (strcmp(name, "device") == 0)
        {
            if (m_frames.size() < k_maxDeviceNesting && m_skipped == 0)
                m_frames.push_back(Frame{.depth = m_depth, .texts = {}});
            else
                ++m_skipped;
            return;
        }
        // Only direct children of the innermost device count. With a device at depth 2, its
        // friendlyName at depth 3 is taken (2 + 1 == 3), while an element at depth 4 below some
        // other child is not.
        if (m_frames.empty() || m_skipped != 0 || m_frames.back().depth + 1 != m_depth)
            return;
        GatewayDeviceTexts& texts = m_frames.back().texts;
        const std::pair<const char*, std::string*> fields[] = {
            {"deviceType", &texts.deviceType},   {"friendlyName", &texts.friendlyName},
            {"manufacturer", &texts.manufacturer}, {"manufacturerURL", &texts.manufacturerUrl},
            {"modelName", &texts.modelName},     {"modelNumber", &texts.modelNumber}};
        for (const auto& [field, text] : fields)
            if (strcmp(name, field) == 0)
            {
                m_pCapture = text;
                // When a field is repeated within a device, the last one wins.
                m_pCapture->clear();
            }
    }

    void OnEnd(const char* name)
    {
        m_pCapture = nullptr;
        if (strcmp(name, "device") == 0)
        {
            if (m_skipped != 0)
                --m_skipped;
            else if (!m_frames.empty())
            {
                Frame frame = std::move(m_frames.back());
                m_frames.pop_back();
                // Has to precede the comparison, since blanks or line breaks around the type in
                // the document would make it fail.
                Trim(frame.texts);
                if (frame.texts.deviceType == k_upnpGatewayDeviceType)
                {
                    m_out = std::move(frame.texts);
                    // The answer is complete, so the rest of the document is not needed. XML_FALSE
                    // makes the stop final: XML_Parse returns an error status, which ends the loop
                    // in ParseGatewayDeviceTexts.
                    XML_StopParser(m_parser, XML_FALSE);
                }
            }
        }
        --m_depth;
    }

    // Expat may deliver one text in several pieces, so they are appended. The room is 255 + 64 =
    // 319: with 300 characters held and 50 arriving, 19 are taken and the rest is dropped.
    void OnText(const char* text, int length)
    {
        if (m_pCapture == nullptr)
            return;
        // Room for blanks around the text, which are trimmed at the end.
        size_t room = k_upnpDeviceTextMax + 64;
        if (m_pCapture->size() < room)
            m_pCapture->append(text, std::min(static_cast<size_t>(length), room - m_pCapture->size()));
    }

    static void Trim(GatewayDeviceTexts& texts)
    {
        for (std::string* text : {&texts.deviceType, &texts.friendlyName, &texts.manufacturer,
                                  &texts.manufacturerUrl, &texts.modelName, &texts.modelNumber})
        {
            const char* blanks = " \t\r\n";
            // For "  Router A \n" first is 2 and last is 9, which leaves the 8 characters "Router
            // A". A text of nothing but blanks has no first and becomes empty.
            size_t first = text->find_first_not_of(blanks);
            size_t last = text->find_last_not_of(blanks);
            *text = first == std::string::npos ? std::string() : text->substr(first, last - first + 1);
            *text = Truncated(std::move(*text), k_upnpDeviceTextMax);
        }
    }

    GatewayDeviceTexts& m_out;
    // The open devices that are looked into, outermost first.
    std::vector<Frame> m_frames;
    // Open devices beyond the nesting limit. While it is not zero, no texts are captured.
    size_t m_skipped = 0;
    // Number of open elements, the current one included; the root is at 1.
    int m_depth = 0;
    // The text being collected, inside the last frame; null outside a wanted field.
    std::string* m_pCapture = nullptr;
};

} // namespace

// The predicate covers a call that ended before the wait began as well as wake-ups without a
// reason.
bool SentRequest::WaitForEnd(std::chrono::milliseconds bound) const
{
    if (m_pState == nullptr)
        return true;
    std::unique_lock lock(m_pState->mutex);
    return m_pState->endedSignal.wait_for(lock, bound, [this] { return m_pState->ended; });
}

// Replaces the state of an earlier request. Copies made before this call go on following the old
// one.
std::shared_ptr<SentRequest::State> SentRequest::Begin()
{
    m_pState = std::make_shared<State>();
    return m_pState;
}

// Texts already stored are kept when parsing stops early, since an error status comes both from
// malformed input and from the reader's own stop. An empty document skips the loop and gives empty
// texts.
GatewayDeviceTexts ParseGatewayDeviceTexts(const char* document, size_t size)
{
    GatewayDeviceTexts texts;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return texts;
    DeviceTextReader reader(texts);
    reader.m_parser = parser;
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, &DeviceTextReader::Start, &DeviceTextReader::End);
    XML_SetCharacterDataHandler(parser, &DeviceTextReader::Text);
    size_t offset = 0;
    // XML_Parse takes its length as an int, so a large document goes in by slices of 1 MiB.
    // 2,500,000 bytes make two slices of 1,048,576 and a last one of 402,848, the only one marked
    // final.
    constexpr size_t k_slice = 1 << 20;
    while (offset < size)
    {
        size_t length = std::min(k_slice, size - offset);
        bool last = offset + length == size;
        if (XML_Parse(parser, document + offset, static_cast<int>(length), last ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK)
            break;
        offset += length;
    }
    XML_ParserFree(parser);
    return texts;
}

// Clears out first, so a refused document leaves no values of an earlier one. The upper limit on
// size comes from parserootdesc, which takes an int.
void ParseGatewayDescription(const char* document, size_t size, GatewayDescription& out)
{
    out.data = IGDdatas{};
    out.texts = GatewayDeviceTexts{};
    if (document == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX))
        return;
    // The library's parser reads the byte after the last when a document ends inside a name (a
    // name cut after its prefix's ':'); the description comes from any device on the LAN, so
    // that byte must be ours: a copy whose terminator stops the scan.
    const std::string terminated(document, size);
    parserootdesc(terminated.c_str(), static_cast<int>(size), &out.data);
    out.texts = ParseGatewayDeviceTexts(document, size);
}

SoapAnswer::SoapAnswer(const char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    // As with a description (ParseGatewayDescription), the parser may read the byte after the last.
    const std::string terminated(buffer, std::min(size, k_upnpSoapAnswerMax));
    NameValueParserData data{};
    ParseNameValue(terminated.c_str(), static_cast<int>(terminated.size()), &data);
    // The library's list is freed just below, so names and values are copied into strings of our
    // own.
    for (const NameValue* value = data.l_head; value != nullptr; value = value->l_next)
        m_values.emplace_back(value->name, value->value);
    ClearNameValueList(&data);
}

bool SoapAnswer::Has(const char* name) const
{
    return std::any_of(m_values.begin(), m_values.end(), [name](const auto& value) { return value.first == name; });
}

// A missing element and an empty one both give an empty string; Has tells them apart.
std::string SoapAnswer::Value(const char* name) const
{
    for (const auto& [key, value] : m_values)
        if (key == name)
            return value;
    return {};
}

int ReadPortMappingEntryAnswer(const SoapAnswer& answer, PortMappingEntry& entry)
{
    entry.internalClient = Truncated(answer.Value("NewInternalClient"), 15);
    entry.internalPort = Truncated(answer.Value("NewInternalPort"), 5);
    entry.enabled = Truncated(answer.Value("NewEnabled"), 5);
    if (answer.Has("errorCode") || !answer.Has("NewInternalClient"))
        return k_soapFailed;
    return k_soapSuccess;
}

int ReadAddPortMappingAnswer(const SoapAnswer& answer)
{
    return answer.Has("errorCode") ? k_soapFailed : k_soapSuccess;
}

const char* NormalizeProtocol(const char* text)
{
    if (text == nullptr)
        return nullptr;
    // Examples: "tcp" gives "TCP", "Udp x" gives "UDP", and "TCPX" gives null. text[3] is read
    // only after three letters have matched, so the string cannot have ended before it.
    for (const char* name : {"TCP", "UDP"})
        if (strncasecmp(text, name, 3) == 0 && (text[3] == '\0' || text[3] == ' '))
            return name;
    return nullptr;
}

bool IsGatewayConnected(const UPNPUrls& urls, const GatewayDescription& description, CancelFlag cancel)
{
    if (urls.controlURL == nullptr)
        return false;
    std::string url = urls.controlURL;
    std::string service = description.data.first.servicetype;
    // A gateway that calls itself connected but has no external address (its own uplink has none
    // it could forward from) refuses every mapping: it counts as not connected.
    auto ask = [url, service]() {
        char status[64] = {};
        char lastError[64] = {};
        unsigned int uptime = 0;
        if (UPNP_GetStatusInfo(url.c_str(), service.c_str(), status, &uptime, lastError) != UPNPCOMMAND_SUCCESS ||
            strcmp(status, "Connected") != 0)
            return false;
        char address[16] = {};
        return UPNP_GetExternalIPAddress(url.c_str(), service.c_str(), address) == UPNPCOMMAND_SUCCESS &&
               address[0] != '\0';
    };
    bool connected = false;
    return CallWithCancel<bool>(ask, nullptr, cancel, connected) && connected;
}

// Goes through the list up to three times, each pass less strict: first a gateway that is
// connected, then one that merely has the common interface service, then whatever device has a
// description that can be fetched. Descriptions are downloaded again in each pass. With an
// unconnected gateway and a media player in the list, pass 1 finds nothing and pass 2 returns the
// gateway.
int FindValidIGD(UPNPDev* devices, UPNPUrls& urls, GatewayDescription& description, std::string& lanAddress,
                 CancelFlag cancel)
{
    urls = UPNPUrls{};
    for (int pass = 1; pass <= 3; ++pass)
    {
        for (UPNPDev* device = devices; device != nullptr; device = device->pNext)
        {
            // Also catches a flag set during the download or the connection check of the previous
            // device, both of which just report a failure.
            if (IsSet(cancel))
                return k_igdNone;
            std::string document;
            if (!FetchDescription(device->descURL, document, lanAddress, cancel))
                continue;
            ParseGatewayDescription(document.data(), document.size(), description);
            if (strcmp(description.data.CIF.servicetype, k_upnpCommonInterfaceType) == 0 || pass == 3)
            {
                GetUPNPUrls(&urls, &description.data, device->descURL, device->scope_id);
                // The pass number is the answer: 2 is k_igdNotConnected and 3 is k_igdOtherDevice.
                // urls stay allocated and now belong to the caller.
                if (pass >= 2)
                    return pass;
                if (IsGatewayConnected(urls, description, cancel))
                    return k_igdConnected;
                // GetUPNPUrls allocates its strings, so they must be freed before the next device
                // fills urls again. Clearing them keeps a k_igdNone answer from leaving pointers
                // to freed memory.
                FreeUPNPUrls(&urls);
                urls = UPNPUrls{};
            }
            description = GatewayDescription{};
        }
    }
    return k_igdNone;
}

// k_soapFailed covers a cancelled wait, no answer, and an answer that carries an error or no
// internal client; the caller cannot tell these apart. entry is reset first, before the arguments
// are checked.
int GetSpecificPortMappingEntryEx(const char* controlUrl, const char* serviceType, const char* externalPort,
                                  const char* protocol, PortMappingEntry& entry, CancelFlag cancel)
{
    entry = PortMappingEntry{};
    if (controlUrl == nullptr || serviceType == nullptr || externalPort == nullptr || protocol == nullptr)
        return k_soapMissingArguments;
    SoapAnswer answer(nullptr, 0);
    if (!SendSoapAction(controlUrl, serviceType, "GetSpecificPortMappingEntry",
                        {{"NewRemoteHost", ""}, {"NewExternalPort", externalPort}, {"NewProtocol", protocol}}, answer,
                        cancel))
        return k_soapFailed;
    return ReadPortMappingEntryAnswer(answer, entry);
}

int AddPortMappingEx(const char* controlUrl, const char* serviceType, const char* externalPort,
                     const char* internalPort, const char* internalClient, const char* description,
                     const char* protocol, const char* enabled, CancelFlag cancel, SentRequest* sent)
{
    if (controlUrl == nullptr || serviceType == nullptr || externalPort == nullptr || internalPort == nullptr ||
        internalClient == nullptr || protocol == nullptr || enabled == nullptr)
        return k_soapMissingArguments;
    // A null or empty description is replaced, so the mapping gets a name in either case.
    const char* text = description != nullptr && description[0] != '\0' ? description : "libminiupnpc";
    SoapAnswer answer(nullptr, 0);
    // A lease duration of "0" asks for a mapping that does not expire by itself, so it has to be
    // deleted explicitly. k_soapFailed does not prove that no mapping was made: if sent->Sent() is
    // true, the gateway may have acted on the request.
    if (!SendSoapAction(controlUrl, serviceType, "AddPortMapping",
                        {{"NewRemoteHost", ""},
                         {"NewExternalPort", externalPort},
                         {"NewProtocol", protocol},
                         {"NewInternalPort", internalPort},
                         {"NewInternalClient", internalClient},
                         {"NewEnabled", enabled},
                         {"NewPortMappingDescription", text},
                         {"NewLeaseDuration", "0"}},
                        answer, cancel, sent))
        return k_soapFailed;
    return ReadAddPortMappingAnswer(answer);
}

// True needs two answers: the add was accepted, and the gateway then reports an entry for the same
// external port and protocol. False can therefore also follow a successful add, when the second
// request fails or is cancelled.
bool AddAndVerifyPortMapping(const UPNPUrls& urls, const GatewayDescription& description,
                             const char* internalClient, const char* internalPort, const char* externalPort,
                             const char* protocol, const char* enabled, const char* mappingDescription,
                             CancelFlag cancel, SentRequest* sent)
{
    if (internalClient == nullptr || internalPort == nullptr || externalPort == nullptr || protocol == nullptr ||
        enabled == nullptr)
    {
        fputs("Wrong arguments\n", stderr);
        return false;
    }
    // The requests below use the normalized constant, so the gateway gets "TCP" even when the
    // caller wrote "tcp".
    const char* normalized = CheckedProtocol(protocol, "invalid protocol\n");
    if (normalized == nullptr)
        return false;
    if (urls.controlURL == nullptr)
        return false;
    const char* service = description.data.first.servicetype;
    AskExternalAddress(urls.controlURL, service, cancel);
    if (AddPortMappingEx(urls.controlURL, service, externalPort, internalPort, internalClient, mappingDescription,
                         normalized, enabled, cancel, sent) != k_soapSuccess)
        return false;
    PortMappingEntry entry;
    return GetSpecificPortMappingEntryEx(urls.controlURL, service, externalPort, normalized, entry, cancel) ==
           k_soapSuccess;
}

bool DeletePortMappingChecked(const UPNPUrls& urls, const GatewayDescription& description,
                              const char* externalPort, const char* protocol, CancelFlag cancel)
{
    if (externalPort == nullptr || protocol == nullptr)
    {
        fputs("invalid arguments\n", stderr);
        return false;
    }
    const char* normalized = CheckedProtocol(protocol, "protocol invalid\n");
    if (normalized == nullptr)
        return false;
    if (urls.controlURL == nullptr)
        return false;
    // Copies for the helper, which may outlive this call, the mapper and its urls.
    std::string url = urls.controlURL;
    std::string service = description.data.first.servicetype;
    std::string port = externalPort;
    std::string name = normalized;
    int result = -1;
    // False after a cancel does not mean that the mapping is still there, as the helper carries
    // the request through regardless.
    return CallWithCancel<int>(
               [url, service, port, name]() {
                   return UPNP_DeletePortMapping(url.c_str(), service.c_str(), port.c_str(), name.c_str(), nullptr);
               },
               nullptr, cancel, result) &&
           result == UPNPCOMMAND_SUCCESS;
}

UPnPPortMapper::~UPnPPortMapper()
{
    Reset();
}

// Puts the mapper back into its freshly constructed state. Clearing m_urls after the free lets
// Reset run again, as it does when Discover is followed by the destructor.
void UPnPPortMapper::Reset()
{
    if (m_pDevices != nullptr)
        FreeDevices(m_pDevices);
    FreeUPNPUrls(&m_urls);
    m_urls = UPNPUrls{};
    m_description = GatewayDescription{};
    m_sLanAddress.clear();
}

bool UPnPPortMapper::Discover(bool& connected, CancelFlag cancel)
{
    Reset();
    UPNPDev* devices = nullptr;
    // Captures nothing, so the helper depends on no object of the caller. If the caller gives up,
    // FreeDevices frees the list that arrives later.
    auto discover = []() {
        int error = 0;
        return upnpDiscover(k_upnpDiscoverMilliseconds, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    };
    if (!CallWithCancel<UPNPDev*>(discover, &FreeDevices, cancel, devices) || devices == nullptr)
    {
        connected = false;
        return false;
    }
    // Stored before the search, so that Reset frees the list whatever the search finds.
    m_pDevices = devices;
    std::string lanAddress;
    int found = FindValidIGD(m_pDevices, m_urls, m_description, lanAddress, cancel);
    // The control URL decides, not the search's answer alone: without one no action can be sent.
    if (m_urls.controlURL == nullptr)
        return false;
    // An unconnected gateway (answer 2) or another device (3) still makes Discover return true,
    // with connected false; EnsureGateway turns that into a failure.
    connected = found == k_igdConnected;
    // FindValidIGD writes the address for every device it tries, so it is kept only once a device
    // has been chosen.
    m_sLanAddress = lanAddress;
    return true;
}

// Without rediscover, a control URL from an earlier Discover is enough and nothing is sent to the
// network. With it, the old gateway is dropped and the search starts anew.
bool UPnPPortMapper::EnsureGateway(bool rediscover, CancelFlag cancel)
{
    if (m_urls.controlURL != nullptr && !rediscover)
        return true;
    bool connected = false;
    return Discover(connected, cancel) && connected;
}

// False means that no entry was read, whether because the port has none or because a step failed
// or was cancelled. localAddress only has to be non-empty; the machine that holds the mapping is
// returned in found.internalClient.
bool UPnPPortMapper::CheckPortMapping(const char* localAddress, int32_t port, const char* protocol,
                                      ExistingMapping& found, bool rediscover, CancelFlag cancel)
{
    found = ExistingMapping{};
    if (!EnsureGateway(rediscover, cancel))
        return false;
    const std::string portText = std::to_string(port);
    if (localAddress == nullptr || localAddress[0] == '\0')
    {
        fputs("invalid arguments\n", stderr);
        return false;
    }
    const char* normalized = CheckedProtocol(protocol, "invalid protocol\n");
    if (normalized == nullptr)
        return false;
    // Discovery can take seconds, so the flag is looked at again before the first request.
    if (IsSet(cancel))
    {
        fputs("user break\n", stderr);
        return false;
    }
    const char* service = m_description.data.first.servicetype;
    AskExternalAddress(m_urls.controlURL, service, cancel);
    // AskExternalAddress reports nothing, not even a cancel, so the flag has to be checked here.
    if (IsSet(cancel))
        return false;
    PortMappingEntry entry;
    if (GetSpecificPortMappingEntryEx(m_urls.controlURL, service, portText.c_str(), normalized, entry, cancel) !=
        k_soapSuccess)
        return false;
    // The entry may name a client but no port; then the method returns true with exists false.
    found.exists = !entry.internalPort.empty();
    // A missing value counts as enabled: "0" gives false, "1" and an empty text give true.
    found.enabled = entry.enabled.empty() || entry.enabled[0] != '0';
    found.internalClient = entry.internalClient;
    return true;
}

bool UPnPPortMapper::AddPortMapping(const char* localAddress, int32_t port, const char* protocol,
                                    const char* description, bool enabled, bool rediscover, CancelFlag cancel,
                                    SentRequest* sent)
{
    if (!EnsureGateway(rediscover, cancel))
        return false;
    const std::string portText = std::to_string(port);
    // Only a check that stops early; AddAndVerifyPortMapping normalizes the protocol again for the
    // request. It also rejects a null localAddress.
    if (CheckedProtocol(protocol, "invalid protocol\n") == nullptr)
        return false;
    if (IsSet(cancel))
    {
        fputs("user break\n", stderr);
        return false;
    }
    // The same port number is used outside and inside: port 6881 at the gateway leads to port 6881
    // on localAddress.
    return AddAndVerifyPortMapping(m_urls, m_description, localAddress, portText.c_str(), portText.c_str(),
                                   protocol, enabled ? "1" : "0", description, cancel, sent);
}

// The mapping is identified by external port and protocol alone, so it is deleted whichever
// machine it points to, if the gateway allows it.
bool UPnPPortMapper::RemovePortMapping(int32_t port, const char* protocol, bool rediscover, CancelFlag cancel)
{
    if (!EnsureGateway(rediscover, cancel))
        return false;
    const std::string portText = std::to_string(port);
    if (CheckedProtocol(protocol, "invalid protocol\n") == nullptr)
        return false;
    return DeletePortMappingChecked(m_urls, m_description, portText.c_str(), protocol, cancel);
}

} // namespace Velmoran::Downloader
