#include "core/URL.h"

#include "platform/Browser.h"
#include "platform/LoadedLibrary.h"
#include "platform/MainThreadQueue.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

namespace Velmoran::URL
{

namespace
{

using Clock = std::chrono::steady_clock;

// The HTTP client library is loaded on the first request, not by the dynamic loader at start:
// with the libraries it stands on it is most of what a start maps and relocates, and most runs
// (every install from a local archive) make no request.
constexpr const char* k_clientLibrary = "libcurl.so.4";

struct ClientLibrary
{
    decltype(&curl_global_init) globalInit;
    decltype(&curl_easy_init) easyInit;
    decltype(&curl_easy_setopt) easySetopt;
    decltype(&curl_easy_perform) easyPerform;
    decltype(&curl_easy_getinfo) easyGetinfo;
    decltype(&curl_easy_cleanup) easyCleanup;
    decltype(&curl_easy_strerror) easyStrerror;
    decltype(&curl_url) url;
    decltype(&curl_url_set) urlSet;
    decltype(&curl_url_cleanup) urlCleanup;
    decltype(&curl_slist_append) slistAppend;
    decltype(&curl_slist_free_all) slistFreeAll;
    decltype(&curl_multi_init) multiInit;
    decltype(&curl_multi_setopt) multiSetopt;
    decltype(&curl_multi_add_handle) multiAddHandle;
    decltype(&curl_multi_remove_handle) multiRemoveHandle;
    decltype(&curl_multi_perform) multiPerform;
    decltype(&curl_multi_poll) multiPoll;
    decltype(&curl_multi_info_read) multiInfoRead;
    decltype(&curl_multi_socket_action) multiSocketAction;
    decltype(&curl_multi_cleanup) multiCleanup;
};

const ClientLibrary* LoadClient()
{
    static const ClientLibrary* const s_client = []
    {
        const ClientLibrary* client = Platform::LoadFunctions<ClientLibrary>(
            k_clientLibrary,
            [](Platform::FunctionBinder& bind, ClientLibrary& table)
            {
                bind(table.globalInit, "curl_global_init");
                bind(table.easyInit, "curl_easy_init");
                bind(table.easySetopt, "curl_easy_setopt");
                bind(table.easyPerform, "curl_easy_perform");
                bind(table.easyGetinfo, "curl_easy_getinfo");
                bind(table.easyCleanup, "curl_easy_cleanup");
                bind(table.easyStrerror, "curl_easy_strerror");
                bind(table.url, "curl_url");
                bind(table.urlSet, "curl_url_set");
                bind(table.urlCleanup, "curl_url_cleanup");
                bind(table.slistAppend, "curl_slist_append");
                bind(table.slistFreeAll, "curl_slist_free_all");
                bind(table.multiInit, "curl_multi_init");
                bind(table.multiSetopt, "curl_multi_setopt");
                bind(table.multiAddHandle, "curl_multi_add_handle");
                bind(table.multiRemoveHandle, "curl_multi_remove_handle");
                bind(table.multiPerform, "curl_multi_perform");
                bind(table.multiPoll, "curl_multi_poll");
                bind(table.multiInfoRead, "curl_multi_info_read");
                bind(table.multiSocketAction, "curl_multi_socket_action");
                bind(table.multiCleanup, "curl_multi_cleanup");
            });
        if (client != nullptr)
            client->globalInit(CURL_GLOBAL_DEFAULT);
        return client;
    }();
    return s_client;
}

// Only where LoadClient() succeeded: every handle the client made proves it did.
const ClientLibrary& Client()
{
    return *LoadClient();
}

// Escapes blanks, control characters, bytes outside ASCII and the characters that may never
// stand in a URL; '%' stays, so a URL that is already escaped keeps its meaning.
std::string EscapeForURL(const char* text)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    {
        if (*p <= 0x20 || *p >= 0x7F || std::strchr("\"<>\\^`{|}", *p))
        {
            out += '%';
            out += k_hex[*p >> 4];
            out += k_hex[*p & 15];
        }
        else
            out += static_cast<char>(*p);
    }
    return out;
}

// A header text with a line break would end its header line and start another one.
bool IsHeaderSafe(const char* text)
{
    return text == nullptr || std::strpbrk(text, "\r\n") == nullptr;
}

bool HeaderNameIs(const std::string& line, const char* name)
{
    size_t length = std::strlen(name);
    return line.size() > length && line[length] == ':' && strncasecmp(line.c_str(), name, length) == 0;
}

std::string HeaderValue(const std::string& line)
{
    size_t start = line.find(':') + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t'))
        ++start;
    size_t end = line.size();
    while (end > start && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    return line.substr(start, end - start);
}

// "bytes FIRST-LAST/TOTAL" with TOTAL possibly "*" (-1); anything else is refused.
bool ParseContentRange(const std::string& value, int64_t* first, int64_t* last, int64_t* total)
{
    if (value.compare(0, 6, "bytes ") != 0)
        return false;
    const char* p = value.c_str() + 6;
    auto number = [&p](int64_t* out)
    {
        if (*p < '0' || *p > '9')
            return false;
        int64_t n = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
        {
            if (n > (INT64_MAX - 9) / 10)
                return false;
            n = n * 10 + (*p - '0');
        }
        *out = n;
        return true;
    };
    if (!number(first) || *p++ != '-' || !number(last) || *p++ != '/' || *last < *first)
        return false;
    if (*p == '*' && p[1] == '\0')
    {
        *total = -1;
        return true;
    }
    return number(total) && *p == '\0' && *last < *total;
}

// One request and its response state, from DownloadURL to the single OnComplete.
class Transfer
{
public:
    Transfer(DownloadCallback* callback, bool synchronous)
        : m_callback(callback), m_synchronous(synchronous),
          m_wholeBody(synchronous && !callback->WantsDataAsItArrives())
    {
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer()
    {
        if (m_easy)
            Client().easyCleanup(m_easy);
        if (m_url)
            Client().urlCleanup(m_url);
        if (m_headers)
            Client().slistFreeAll(m_headers);
    }

    bool Build(const char* url);
    CURL* Easy() const { return m_easy; }
    DownloadCallback* Callback() const { return m_callback; }

    // The code for OnComplete once the client is done with the request; on the synchronous road
    // this also hands the body to the callback.
    int32_t FinishCode(CURLcode result);
    // The synchronous road of a callback that takes pieces: the transfer driven here, so that the
    // stop-now query and the idle time-out are seen within a short slice, not the client's
    // one-second progress beat.
    int32_t PerformInPieces();

private:
    bool AddHeader(const std::string& line);
    void NoteActivity() { m_lastActivity = Clock::now(); }
    void OnHeaderLine(std::string line);
    // Hands the response seen so far (its status -1 when there was none) to the callback.
    void Respond();
    bool RepliedWithoutHTTP(CURLcode result) const;
    FailureCause CauseOf(CURLcode result) const;

    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static int ProgressCallback(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
    static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);

    DownloadCallback* m_callback;
    bool m_synchronous;
    // The synchronous road collects the body and hands it over once at the end, unless the
    // callback asked for each piece as it arrives.
    bool m_wholeBody;
    CURL* m_easy = nullptr;
    CURLU* m_url = nullptr;
    curl_slist* m_headers = nullptr;

    uint32_t m_timeoutMs = 0;
    Clock::time_point m_lastActivity = Clock::now();
    curl_off_t m_lastDown = 0;
    curl_off_t m_lastUp = 0;

    int32_t m_status = -1;
    bool m_sawLocation = false;
    std::vector<std::string> m_responseHeaders;
    bool m_responseHandled = false;
    bool m_receivedData = false;
    int32_t m_code = -1; // fixed by a callback step; -1 while the transfer may still succeed
    std::string m_body;  // synchronous road only
    int m_socketError = 0; // why the last socket could not be made
};

bool Transfer::AddHeader(const std::string& line)
{
    curl_slist* list = Client().slistAppend(m_headers, line.c_str());
    if (list == nullptr)
        return false;
    m_headers = list;
    return true;
}

bool Transfer::Build(const char* url)
{
    if (url == nullptr)
        return false;
    if (LoadClient() == nullptr)
        return false;
    m_url = Client().url();
    m_easy = Client().easyInit();
    if (m_url == nullptr || m_easy == nullptr)
        return false;
    std::string escaped = EscapeForURL(url);
    if (Client().urlSet(m_url, CURLUPART_URL, escaped.c_str(), 0) != CURLUE_OK)
        return false;

    m_timeoutMs = m_callback->GetTimeout();

    const char* post = m_callback->GetPostData();
    if (post != nullptr)
    {
        const char* type = m_callback->GetPostContentType();
        if (!IsHeaderSafe(type))
            return false;
        std::string body = std::string(post) + "\r\n";
        Client().easySetopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        Client().easySetopt(m_easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
        if (!AddHeader(std::string("Content-type: ") + (type ? type : "text/html")) || !AddHeader("Expect:"))
            return false;
    }
    else if (!m_callback->WantsBody())
        Client().easySetopt(m_easy, CURLOPT_NOBODY, 1L);

    const char* since = m_callback->GetIfModifiedSince();
    if (since != nullptr && (!IsHeaderSafe(since) || !AddHeader(std::string("If-Modified-Since: ") + since)))
        return false;

    ByteRange range = m_callback->GetRange();
    if (range.first != -1 || range.last != -1)
    {
        char value[80];
        std::snprintf(value, sizeof value, "Range: bytes=%lld-%lld", static_cast<long long>(range.first),
                      static_cast<long long>(range.last));
        if (!AddHeader(value))
            return false;
    }

    Cookie cookie = m_callback->GetCookie();
    if (cookie.name != nullptr && cookie.value != nullptr)
    {
        if (!IsHeaderSafe(cookie.name) || !IsHeaderSafe(cookie.value) ||
            !AddHeader(std::string("Cookie: ") + cookie.name + "=" + cookie.value))
            return false;
    }

    Client().easySetopt(m_easy, CURLOPT_CURLU, m_url);
    Client().easySetopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
    Client().easySetopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Client().easySetopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
    Client().easySetopt(m_easy, CURLOPT_MAXREDIRS, static_cast<long>(m_callback->GetMaximumRedirects()));
    Client().easySetopt(m_easy, CURLOPT_SSL_VERIFYPEER, 1L);
    Client().easySetopt(m_easy, CURLOPT_SSL_VERIFYHOST, 2L);
    Client().easySetopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    Client().easySetopt(m_easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Client().easySetopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
    Client().easySetopt(m_easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    // The time-out bounds the connect and every silence, never the whole transfer: a large
    // archive may take far longer than it to arrive.
    Client().easySetopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<uint32_t>(m_timeoutMs, 1)));
    Client().easySetopt(m_easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Client().easySetopt(m_easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_timeoutMs / 1000 + 1));
    Client().easySetopt(m_easy, CURLOPT_NOPROGRESS, 0L);
    Client().easySetopt(m_easy, CURLOPT_XFERINFOFUNCTION, &Transfer::ProgressCallback);
    Client().easySetopt(m_easy, CURLOPT_XFERINFODATA, this);
    Client().easySetopt(m_easy, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
    Client().easySetopt(m_easy, CURLOPT_HEADERDATA, this);
    Client().easySetopt(m_easy, CURLOPT_WRITEFUNCTION, &Transfer::WriteCallback);
    Client().easySetopt(m_easy, CURLOPT_WRITEDATA, this);
    Client().easySetopt(m_easy, CURLOPT_PRIVATE, this);
    // A socket the client cannot make it reports as a failed connect with no system error: made
    // here, the reason (a process short of descriptors) is kept for the failure's words.
    Client().easySetopt(m_easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OpenSocket);
    Client().easySetopt(m_easy, CURLOPT_OPENSOCKETDATA, this);
    NoteActivity();
    return true;
}

curl_socket_t Transfer::OpenSocket(void* self, curlsocktype, curl_sockaddr* address)
{
    const curl_socket_t made = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (made == CURL_SOCKET_BAD)
        static_cast<Transfer*>(self)->m_socketError = errno;
    return made;
}

void Transfer::OnHeaderLine(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0)
    {
        if (m_receivedData)
            std::fputs("ERROR: URL redirected after some data was received!\n", stderr);
        size_t space = line.find(' ');
        m_status = space == std::string::npos ? -1 : std::atoi(line.c_str() + space + 1);
        m_sawLocation = false;
        m_responseHeaders.clear();
        return;
    }
    if (!line.empty())
    {
        if (HeaderNameIs(line, "Location"))
            m_sawLocation = true;
        m_responseHeaders.push_back(std::move(line));
        return;
    }
    // End of one response's headers. Interim responses and redirects that the client follows are
    // not responses of the request; what follows them must bring a status line of its own.
    bool interim = m_status >= 100 && m_status < 200;
    bool followed = m_status >= 300 && m_status < 400 && m_status != 304 && m_sawLocation;
    if (interim || followed)
    {
        m_status = -1;
        return;
    }
    Respond();
}

void Transfer::Respond()
{
    std::vector<const char*> lines;
    for (const std::string& header : m_responseHeaders)
        lines.push_back(header.c_str());
    Response response{m_status, lines.data(), static_cast<uint32_t>(lines.size())};
    int32_t code = k_completeFailure;
    if (HandleResponse(response, m_callback, &code))
        m_responseHandled = true;
    else
        m_code = code;
}

FailureCause Transfer::CauseOf(CURLcode result) const
{
    long error = 0;
    switch (result)
    {
    case CURLE_COULDNT_CONNECT:
        return Client().easyGetinfo(m_easy, CURLINFO_OS_ERRNO, &error) == CURLE_OK && error == ECONNREFUSED
                   ? k_causeRefused
                   : k_causeOther;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return k_causeClosed;
    case CURLE_TOO_MANY_REDIRECTS:
        return k_causeRedirects;
    default:
        return k_causeOther;
    }
}

// The client refuses a reply without a status line as a protocol it does not speak; before the
// request went out the same codes mean a URL it would not send.
bool Transfer::RepliedWithoutHTTP(CURLcode result) const
{
    if (result != CURLE_UNSUPPORTED_PROTOCOL && result != CURLE_WEIRD_SERVER_REPLY)
        return false;
    long requestBytes = 0;
    return m_status < 0 && Client().easyGetinfo(m_easy, CURLINFO_REQUEST_SIZE, &requestBytes) == CURLE_OK &&
           requestBytes > 0;
}

size_t Transfer::HeaderCallback(char* data, size_t size, size_t count, void* self)
{
    Transfer* transfer = static_cast<Transfer*>(self);
    transfer->NoteActivity();
    transfer->OnHeaderLine(std::string(data, size * count));
    // Answering less than was given makes the client stop the transfer.
    return transfer->m_code >= 0 ? 0 : size * count;
}

size_t Transfer::WriteCallback(char* data, size_t size, size_t count, void* self)
{
    Transfer* transfer = static_cast<Transfer*>(self);
    size_t bytes = size * count;
    transfer->NoteActivity();
    if (transfer->m_code >= 0 || !transfer->m_responseHandled)
        return 0;
    transfer->m_receivedData = true;
    if (transfer->m_wholeBody)
    {
        // The body goes to OnData in one piece, whose count is 32 bits wide.
        if (transfer->m_body.size() + bytes > UINT32_MAX)
        {
            transfer->m_code = k_completeFailure;
            return 0;
        }
        transfer->m_body.append(data, bytes);
        return bytes;
    }
    int32_t code = transfer->m_callback->OnData(data, static_cast<uint32_t>(bytes)) ? k_completeSuccess
                                                                                    : k_completeDataRefused;
    if (transfer->m_callback->IsCancelled())
        code = k_completeCancelled;
    if (code == k_completeSuccess)
        return bytes;
    transfer->m_code = code;
    return 0;
}

int Transfer::ProgressCallback(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
{
    Transfer* transfer = static_cast<Transfer*>(self);
    // The synchronous road hands the body over only at the end, so a stop is seen here, also
    // while nothing arrives.
    if (transfer->m_synchronous && transfer->m_callback->IsCancelled())
    {
        transfer->m_code = k_completeCancelled;
        return 1;
    }
    if (down != transfer->m_lastDown || up != transfer->m_lastUp)
    {
        transfer->m_lastDown = down;
        transfer->m_lastUp = up;
        transfer->NoteActivity();
        return 0;
    }
    auto idle =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer->m_lastActivity);
    if (idle.count() <= static_cast<int64_t>(transfer->m_timeoutMs))
        return 0;
    if (transfer->m_synchronous && !transfer->m_wholeBody)
        transfer->m_code = k_completeTimedOut;
    return 1;
}

// The synchronous road's client state of one thread: its connections stay open between the
// thread's transfers, so a thread that fetches piece after piece from one server asks it over one
// kept connection instead of connecting for each piece. Closed when the thread ends.
class ThreadConnections
{
public:
    ThreadConnections() = default;
    ThreadConnections(const ThreadConnections&) = delete;
    ThreadConnections& operator=(const ThreadConnections&) = delete;
    ~ThreadConnections()
    {
        if (m_multi)
            Client().multiCleanup(m_multi);
    }

    CURLM* Multi()
    {
        if (m_multi == nullptr)
        {
            m_multi = Client().multiInit();
            if (m_multi)
                Client().multiSetopt(m_multi, CURLMOPT_MAXCONNECTS, k_keptConnections);
        }
        return m_multi;
    }

private:
    // A few servers of one thread at a time; the oldest idle connection goes first.
    static constexpr long k_keptConnections = 4;
    CURLM* m_multi = nullptr;
};

int32_t Transfer::PerformInPieces()
{
    static thread_local ThreadConnections s_connections;
    CURLM* multi = s_connections.Multi();
    if (multi == nullptr || Client().multiAddHandle(multi, m_easy) != CURLM_OK)
        return k_completeUrlSystemError;
    constexpr int k_sliceMs = 20;
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done)
    {
        int running = 0;
        if (Client().multiPerform(multi, &running) != CURLM_OK)
        {
            result = CURLE_FAILED_INIT;
            break;
        }
        int left = 0;
        while (CURLMsg* message = Client().multiInfoRead(multi, &left))
        {
            if (message->msg == CURLMSG_DONE)
            {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        if (m_code >= 0)
            break;
        if (m_callback->IsCancelled())
        {
            m_code = k_completeCancelled;
            break;
        }
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastActivity);
        if (idle.count() > static_cast<int64_t>(m_timeoutMs))
        {
            m_code = k_completeTimedOut;
            break;
        }
        Client().multiPoll(multi, nullptr, 0, k_sliceMs, nullptr);
    }
    Client().multiRemoveHandle(multi, m_easy);
    if (m_code < 0 && result == CURLE_OPERATION_TIMEDOUT)
        m_code = k_completeTimedOut;
    return FinishCode(result);
}

int32_t Transfer::FinishCode(CURLcode result)
{
    if (m_code < 0 && !m_responseHandled && RepliedWithoutHTTP(result))
        Respond();
    if (m_code >= 0)
        return m_code;
    if (!m_synchronous)
        return result == CURLE_OK && m_responseHandled ? k_completeSuccess : k_completeFailure;
    // On the synchronous road every failure of the request itself is the HTTP client's own.
    if (result != CURLE_OK)
    {
        m_callback->OnFailure(CauseOf(result));
        long error = 0;
        if (Client().easyGetinfo(m_easy, CURLINFO_OS_ERRNO, &error) != CURLE_OK || error == 0)
            error = m_socketError;
        m_callback->OnFailureWords(error != 0 ? std::strerror(static_cast<int>(error)) : Client().easyStrerror(result));
        return k_completeUrlSystemError;
    }
    if (!m_responseHandled)
        return k_completeFailure;
    if (!m_wholeBody)
        return k_completeSuccess;
    bool accepted = m_callback->OnData(m_body.data(), static_cast<uint32_t>(m_body.size()));
    return accepted ? k_completeSuccess : k_completeDataRefused;
}

// The asynchronous transfers: one client multi handle, serviced by the main thread's loop.
// Touched on the main thread only.
class AsyncTransfers : public Platform::MainLoopSource
{
public:
    static AsyncTransfers& Get()
    {
        static AsyncTransfers* s_transfers = new AsyncTransfers; // lives as long as the process
        return *s_transfers;
    }

    void Start(Transfer* transfer)
    {
        if (m_multi == nullptr || Client().multiAddHandle(m_multi, transfer->Easy()) != CURLM_OK)
        {
            DownloadCallback* callback = transfer->Callback();
            delete transfer;
            callback->OnComplete(k_completeFailure);
            return;
        }
        if (m_active++ == 0)
            Platform::MainThreadQueue::Get().AddSource(this);
    }

    size_t Prepare(pollfd* fds, size_t room, int& timeoutMs) override
    {
        size_t used = 0;
        for (const auto& [socket, events] : m_sockets)
        {
            if (used == room)
                break;
            fds[used++] = {socket, events, 0};
        }
        if (m_hasDeadline)
        {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
            int wait = static_cast<int>(std::clamp<long long>(left, 0, 1000000));
            if (timeoutMs < 0 || wait < timeoutMs)
                timeoutMs = wait;
        }
        return used;
    }

    void Dispatch(const pollfd* fds, size_t count) override
    {
        int running = 0;
        for (size_t i = 0; i < count; ++i)
        {
            if (fds[i].revents == 0)
                continue;
            int flags = 0;
            if (fds[i].revents & (POLLIN | POLLHUP))
                flags |= CURL_CSELECT_IN;
            if (fds[i].revents & POLLOUT)
                flags |= CURL_CSELECT_OUT;
            if (fds[i].revents & (POLLERR | POLLNVAL))
                flags |= CURL_CSELECT_ERR;
            Client().multiSocketAction(m_multi, fds[i].fd, flags, &running);
        }
        if (m_hasDeadline && Clock::now() >= m_deadline)
        {
            m_hasDeadline = false;
            Client().multiSocketAction(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        FinishDone();
    }

private:
    AsyncTransfers()
    {
        if (LoadClient() == nullptr)
            return;
        m_multi = Client().multiInit();
        if (m_multi == nullptr)
            return;
        Client().multiSetopt(m_multi, CURLMOPT_SOCKETFUNCTION, &AsyncTransfers::SocketCallback);
        Client().multiSetopt(m_multi, CURLMOPT_SOCKETDATA, this);
        Client().multiSetopt(m_multi, CURLMOPT_TIMERFUNCTION, &AsyncTransfers::TimerCallback);
        Client().multiSetopt(m_multi, CURLMOPT_TIMERDATA, this);
    }

    static int SocketCallback(CURL*, curl_socket_t socket, int what, void* self, void*)
    {
        AsyncTransfers* transfers = static_cast<AsyncTransfers*>(self);
        if (what == CURL_POLL_REMOVE)
            transfers->m_sockets.erase(socket);
        else
            transfers->m_sockets[socket] = static_cast<short>(((what & CURL_POLL_IN) ? POLLIN : 0) |
                                                              ((what & CURL_POLL_OUT) ? POLLOUT : 0));
        return 0;
    }

    static int TimerCallback(CURLM*, long timeoutMs, void* self)
    {
        AsyncTransfers* transfers = static_cast<AsyncTransfers*>(self);
        transfers->m_hasDeadline = timeoutMs >= 0;
        if (timeoutMs >= 0)
            transfers->m_deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        return 0;
    }

    void FinishDone()
    {
        int left = 0;
        while (CURLMsg* message = Client().multiInfoRead(m_multi, &left))
        {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            Transfer* transfer = nullptr;
            Client().easyGetinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
            Client().multiRemoveHandle(m_multi, easy);
            int32_t code = transfer->FinishCode(result);
            DownloadCallback* callback = transfer->Callback();
            delete transfer;
            if (--m_active == 0)
                Platform::MainThreadQueue::Get().RemoveSource(this);
            // Last: the callback may delete itself or start the next transfer.
            callback->OnComplete(code);
        }
    }

    CURLM* m_multi = nullptr;
    std::map<curl_socket_t, short> m_sockets;
    bool m_hasDeadline = false;
    Clock::time_point m_deadline;
    size_t m_active = 0;
};

} // namespace

bool HandleResponse(const Response& response, DownloadCallback* callback, int32_t* code)
{
    if (response.status < 0)
    {
        callback->OnStatusCode(-1);
        *code = k_completeFailure;
        return false;
    }
    callback->OnStatusCode(response.status);
    if (response.status >= 200 && response.status <= 299)
    {
        callback->OnResponseAccepted();
        for (uint32_t i = 0; i < response.headerCount; ++i)
        {
            std::string line = response.headers[i];
            if (HeaderNameIs(line, "Last-Modified"))
                callback->OnLastModified(HeaderValue(line).c_str());
            else if (HeaderNameIs(line, "Content-Length"))
                callback->OnContentLength(std::strtoll(HeaderValue(line).c_str(), nullptr, 10));
            else if (HeaderNameIs(line, "Content-Range"))
            {
                int64_t first = 0;
                int64_t last = 0;
                int64_t total = 0;
                if (ParseContentRange(HeaderValue(line), &first, &last, &total))
                    callback->OnContentRange(first, last, total);
            }
        }
        return true;
    }
    switch (response.status)
    {
    case 400:
        *code = k_completeBadRequest;
        break;
    case 304:
        *code = k_completeNotModified;
        break;
    case 403:
        *code = k_completeForbidden;
        break;
    case 404:
        *code = k_completeNotFound;
        break;
    default:
        *code = k_completeFailure;
        break;
    }
    return false;
}

bool OpenInBrowser(const char* url)
{
    return Platform::OpenURLInBrowser(url);
}

} // namespace Velmoran::URL

bool DownloadURL(const char* url, Velmoran::URL::DownloadCallback* callback)
{
    using namespace Velmoran::URL;
    if (callback == nullptr)
        return false;
    bool synchronous = callback->IsSynchronous();
    auto* transfer = new Transfer(callback, synchronous);
    if (!transfer->Build(url))
    {
        delete transfer;
        return false;
    }
    if (synchronous)
    {
        int32_t code = callback->WantsDataAsItArrives() ? transfer->PerformInPieces()
                                                        : transfer->FinishCode(Client().easyPerform(transfer->Easy()));
        delete transfer;
        callback->OnComplete(code);
        return code == k_completeSuccess;
    }
    Velmoran::Platform::MainThreadQueue::Get().Post([transfer] { AsyncTransfers::Get().Start(transfer); });
    return true;
}

void InstallSharedURLCache()
{
    // The HTTP client keeps no response cache at all, so there is nothing to replace.
}
