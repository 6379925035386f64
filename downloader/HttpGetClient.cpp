/*
 * Fetches HTTP resources over the connection layer, through callbacks or by blocking in
 * SyncHttpGet. Start splits the URL, connects and sends the request head; ConnEvent then passes
 * received bytes to HttpOnData, which feeds lines to OnLine and body bytes to OnBody. parseState
 * steers this: 0 waits for a status line, 1 for a chunk size, 2 and 3 read the headers of a 2xx or
 * 3xx reply, 4 takes body bytes. A good result is reported only when the connection closes, in
 * HttpOnClose. The connection's failed or closed event deletes the HttpRequest. SyncHttpGet waits
 * on one process-wide record that SyncCallback fills.
 */
#include "downloader/HttpGetClientInternal.h"

#include "core/Lock.h"
#include "core/Log.h"
#include "core/Thread.h"
#include "downloader/DownloaderClockInternal.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Velmoran::Downloader
{
namespace
{

// A longer host makes the split fail, while a path over its own limit is cut to it.
constexpr size_t k_maxHost = 2048;
constexpr size_t k_maxPath = 2048;
constexpr size_t k_maxLine = 1459;
constexpr uint32_t k_requestSize = 4096;
// First reservation for a body whose length the headers do not give; the body may grow past it.
constexpr uint32_t k_unknownLength = 2048;

// Headers outside this list are dropped. The names are compared with a lowered name, so they must
// be lowercase, and a header looked up through HttpResponse::Header must stand here to be found.
const char* const k_recognisedHeaders[] = {"accept-ranges", "cache-control", "connection",     "content-length",
                                           "content-type",  "content-range", "date",           "etag",
                                           "expires",       "last-modified", "location",       "server",
                                           "transfer-encoding"};

std::string Lower(std::string text)
{
    // The cast is needed because std::tolower is undefined for the negative values a plain char
    // above 0x7F can have.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// A decimal or hexadecimal number at the text, read in 64 bits and held at the top rather than
// wrapped; *end after its digits.
uint64_t ReadNumber(const char* text, int base, const char** end)
{
    uint64_t value = 0;
    const char* at = text;
    for (;; ++at)
    {
        int digit;
        if (*at >= '0' && *at <= '9')
            digit = *at - '0';
        else if (base == 16 && *at >= 'a' && *at <= 'f')
            digit = *at - 'a' + 10;
        else if (base == 16 && *at >= 'A' && *at <= 'F')
            digit = *at - 'A' + 10;
        else
            break;
        // The test comes before the multiplication, so nothing wraps, and a value at UINT64_MAX
        // stays there through further digits. In base 16, "1A" gives 1, then 1 * 16 + 10 = 26.
        value = value > (UINT64_MAX - digit) / base ? UINT64_MAX : value * base + digit;
    }
    if (end)
        *end = at;
    return value;
}

// Reports one failed event and closes the connection. The request is marked finished before the
// callback and the close, so a closed event finds the mark and reports nothing more.
void Fail(HttpRequest& request)
{
    if (request.finished)
        return;
    request.finished = true;
    request.parseState = 0;
    request.response = HttpResponse{};
    request.callback(k_httpEventFailed, 0, request.context, nullptr, 0);
    HttpGetClose(request.handle);
}

// Declared ahead because StartRedirect calls it, while its own connection events lead back to
// StartRedirect.
ConnHandle Start(const char* url, void* context, HttpGetCallback callback, HttpRequestHook hook, uint32_t redirects);

// The new request takes over the callback and context, so the caller sees its events as those of
// the first one. The hook is not passed on, and the raised count is what EndHeaders holds against
// k_httpMaxRedirects.
ConnHandle StartRedirect(const std::string& location, HttpRequest& from)
{
    return Start(location.c_str(), from.context, from.callback, nullptr, from.redirects + 1);
}

// The empty line after the headers.
void EndHeaders(HttpRequest& request)
{
    HttpResponse& response = request.response;
    if (request.parseState == 3)
    {
        request.parseState = 0;
        const std::string* location = response.Header("location");
        if (!location)
            return;
        // This request is over; the next one reports. Too many in a row, or one that cannot
        // start, ends it here.
        request.finished = true;
        if (request.redirects >= k_httpMaxRedirects || request.redirectStart(*location, request) == 0)
        {
            // Fail returns at once for a finished request, so the mark is lifted to let it report.
            request.finished = false;
            Fail(request);
        }
        return;
    }
    // The capacity is only a reservation, whereas a nonzero expected length ends the body. Zero
    // means the length is not known.
    uint64_t capacity = k_unknownLength;
    uint64_t expected = 0;
    if (request.status != 206)
    {
        if (const std::string* length = response.Header("content-length"))
            capacity = expected = ReadNumber(length->c_str(), 10, nullptr);
    }
    else
    {
        const std::string* range = response.Header("content-range");
        // The size test keeps the skip over "bytes " below inside the text. An unusable range
        // returns the parser to state 0, so the body bytes are read as lines and not stored.
        if (!range || !StartsWithNoCase(*range, "bytes") || range->size() < 7)
        {
            request.parseState = 0;
            return;
        }
        const char* end = nullptr;
        // For "bytes 100-199/500" this gives first 100, last 199 and total 500, hence 100 expected
        // bytes. Each step looks at *end first, so a text that stops early is never read past its
        // terminator.
        const uint64_t first = ReadNumber(range->c_str() + 6, 10, &end);
        const uint64_t last = *end ? ReadNumber(end + 1, 10, &end) : 0;
        uint64_t total = 0;
        if (*end)
            total = end[1] == '*' ? UINT64_MAX : ReadNumber(end + 1, 10, nullptr);
        // A missing total stays 0 and is refused here, while "*" counts as UINT64_MAX. As last is
        // below total once this passes, the + 1 below cannot overflow.
        if (first > last || total <= last)
        {
            request.parseState = 0;
            return;
        }
        capacity = expected = last - first + 1;
    }
    // Must come before the narrowing to 32 bits and the reservation, both of which rely on a
    // bounded length.
    if (expected > k_httpBodyLimit)
    {
        Fail(request);
        return;
    }
    response.expected = static_cast<uint32_t>(expected);
    response.remainder = k_httpChunkUnset;
    response.hasBody = true;
    response.body.reserve(capacity);
    request.parseState = 4;
}

void OnLine(HttpRequest& request)
{
    const std::string& line = request.line;
    switch (request.parseState)
    {
    // Two spaces are required, as in "HTTP/1.0 200 OK". For a status outside 2xx and 3xx only the
    // number is kept and the state stays 0, so an interim 1xx reply is followed by the next status
    // line and an error status waits for HttpOnClose.
    case 0:
    {
        const size_t space = line.find(' ');
        if (space == std::string::npos || line.find(' ', space + 1) == std::string::npos ||
            line.compare(0, 7, "HTTP/1.") != 0 || space < 7)
            return;
        request.status = static_cast<uint32_t>(std::atoi(line.c_str() + space + 1));
        const char kind = line[space + 1];
        if (kind == '2' || kind == '3')
        {
            // Drops whatever an earlier reply left, so headers and body belong to the latest
            // status line.
            request.response = HttpResponse{};
            request.hasResponse = true;
            request.parseState = kind == '2' ? 2 : 3;
        }
        return;
    }
    case 1:
    {
        // The line end that follows a chunk's data arrives as an empty line before the next size.
        if (line.empty())
            return;
        const uint64_t size = ReadNumber(line.c_str(), 16, nullptr);
        if (request.response.body.size() + size > k_httpBodyLimit)
        {
            Fail(request);
            return;
        }
        // Reading the number stops at the first character that is no hex digit, so "1A;x" means 26
        // bytes. A size of 0 also goes to state 4, where OnBody takes it as the end of the body.
        request.response.remainder = size;
        request.parseState = 4;
        return;
    }
    case 2:
    case 3:
    {
        if (line.empty())
        {
            EndHeaders(request);
            return;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            return;
        const std::string name = Lower(line.substr(0, colon));
        for (const char* known : k_recognisedHeaders)
        {
            // Skips the colon and the space after it; the minimum keeps a bare "Date:" within the
            // line and gives an empty value. A repeated header replaces the earlier one.
            if (name == known)
                request.response.headers[name] = line.substr(std::min(colon + 2, line.size()));
        }
        return;
    }
    default:
        return;
    }
}

// Body bytes from the offer; returns how many it took.
uint32_t OnBody(HttpRequest& request, const uint8_t* data, uint32_t left)
{
    HttpResponse& response = request.response;
    const std::string* encoding = response.Header("transfer-encoding");
    if (encoding)
    {
        // No chunk is open, so the parser goes to read a size line. Returning 0 with a changed
        // state makes HttpOnData offer the same bytes again as line text. An encoding other than
        // chunked goes to state 0 and its body is not stored.
        if (response.remainder == k_httpChunkUnset)
        {
            request.parseState = strcasecmp(encoding->c_str(), "chunked") == 0 ? 1 : 0;
            return 0;
        }
        if (response.remainder == 0)
        {
            request.parseState = 0;
            return 0;
        }
    }
    // Under chunking this is what the open chunk still lacks. With a known length it is replaced
    // below: 100 expected and 60 held leave 40.
    uint64_t wanted = response.remainder;
    // A known length ends the body where it says, however the bytes arrive.
    if (!encoding && response.expected != 0)
        wanted = response.expected - std::min<uint64_t>(response.expected, response.body.size());
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, wanted));
    if (n == 0)
        return 0;
    // A body without a declared length meets the limit only here, as it grows. Returning all that
    // was left makes HttpOnData count the rest as used.
    if (response.body.size() + n > k_httpBodyLimit)
    {
        Fail(request);
        return left;
    }
    if (response.body.capacity() < response.body.size() + n)
    {
        // Starts from at least 1, since doubling 0 would never end. From 2048, a need of 5000
        // gives 8192. Capping at the limit still leaves enough room, because the size was checked
        // above.
        uint64_t capacity = std::max<uint64_t>(response.body.capacity(), 1);
        while (capacity < response.body.size() + n)
            capacity *= 2;
        response.body.reserve(std::min<uint64_t>(capacity, k_httpBodyLimit));
    }
    response.body.insert(response.body.end(), data, data + n);
    if (encoding)
    {
        // At the end of a chunk the marker is set again, which sends the next call to the size
        // line.
        response.remainder -= n;
        if (response.remainder == 0)
            response.remainder = k_httpChunkUnset;
    }
    // The body is whole, but the result still waits for the close; later bytes are read as lines
    // in state 0.
    if (!encoding && response.expected != 0 && response.body.size() == response.expected)
        request.parseState = 0;
    return n;
}

int ConnEvent(ConnHandle handle, const sockaddr_in*, int event, void* context, const uint8_t* data, uint32_t* length)
{
    auto* request = static_cast<HttpRequest*>(context);
    // Stored at every event because one may arrive before NetConnect has returned the handle to
    // Start, and Fail needs it to close the connection.
    request->handle = handle;
    switch (event)
    {
    case k_connEventConnected:
        if (!request->finished)
            request->callback(k_httpEventConnected, 0, request->context, nullptr, 0);
        break;
    case k_connEventFailed:
        // The connection's error code travels in the callback's length argument, with no body;
        // SyncCallback reads it back from there.
        if (!request->finished)
            request->callback(k_httpEventFailed, 0, request->context, nullptr, length != nullptr ? *length : 0);
        delete request;
        break;
    case k_connEventData:
        HttpOnData(*request, data, length);
        break;
    case k_connEventClosed:
        HttpOnClose(*request);
        delete request;
        break;
    default:
        break;
    }
    return 0;
}

ConnHandle Start(const char* url, void* context, HttpGetCallback callback, HttpRequestHook hook, uint32_t redirects)
{
    HttpUrl parts;
    if (!url || !callback || !SplitHttpUrl(url, &parts))
        return 0;
    char text[k_requestSize];
    std::snprintf(text, sizeof text, "%s", FormatHttpRequest(parts).c_str());
    // An unknown host is a failed start: address 0 would reach this machine.
    const uint32_t address = NetResolve(parts.host.c_str());
    if (address == 0)
        return 0;
    auto* request = new HttpRequest;
    request->context = context;
    request->callback = callback;
    request->redirects = redirects;
    // HTTP connects start at once, with no pacing and no deadline; the caller's cancel ends them.
    const ConnHandle handle = NetConnect(address, htons(parts.port), ConnEvent, request, nullptr, 0,
                                         ConnectPacing{.timeoutMilliseconds = 0, .priority = 1});
    // No connection holds the request in this case, so it is freed here rather than by ConnEvent.
    if (handle == 0)
    {
        delete request;
        return 0;
    }
    // Events 1 and 3 may have come already; after a 3 the request is gone, so only the handle is
    // used from here on. The record ignores bytes sent after its connect failed.
    if (hook)
        hook(handle, text, sizeof text);
    // The hook may have rewritten the buffer up to its last byte, and strlen below needs a
    // terminator.
    text[sizeof text - 1] = '\0';
    NetSend(handle, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
    return handle;
}

} // namespace

const std::string* HttpResponse::Header(const char* name) const
{
    auto entry = headers.find(name);
    return entry == headers.end() ? nullptr : &entry->second;
}

// redirectStart is a member so that EndHeaders can call it without naming the function. The count
// kept here and in the destructor includes a redirected request until its connection ends, beside
// the one that replaced it.
HttpRequest::HttpRequest() : redirectStart(StartRedirect)
{
    ++ProcessHttpClient().liveRequests;
}

HttpRequest::~HttpRequest()
{
    --ProcessHttpClient().liveRequests;
}

uint32_t HttpLiveRequests()
{
    return ProcessHttpClient().liveRequests;
}

// Cuts the URL at the first ":", "/" or "?". "host:8080/a b" gives host "host", port 8080 and path
// "/a%20b"; "host?x" gives path "/?x". The scheme may be absent, and without a port the default of
// HttpUrl stays. *out is written only on success.
bool SplitHttpUrl(const std::string& url, HttpUrl* out)
{
    size_t at = 0;
    if (url.size() >= 7 && (strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "http:\\\\", 7) == 0))
        at = 7;
    const size_t hostEnd = std::min(url.find_first_of(":/?", at), url.size());
    if (hostEnd - at > k_maxHost)
        return false;
    HttpUrl parts;
    parts.host = url.substr(at, hostEnd - at);
    for (char c : parts.host)
    {
        // The host goes into the request head as it is.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return false;
    }
    size_t pathStart = hostEnd;
    if (hostEnd < url.size() && url[hostEnd] == ':')
    {
        parts.port = static_cast<uint16_t>(std::atoi(url.c_str() + hostEnd + 1));
        pathStart = std::min(url.find_first_of("/?", hostEnd + 1), url.size());
    }
    std::string path = url.substr(pathStart, k_maxPath);
    // Characters that would end the request line or start a header line are escaped.
    std::string escaped;
    if (path.empty() || path[0] != '/')
        escaped.push_back('/');
    for (char c : path)
    {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
        {
            // Exactly fits "%20" and its terminator. A "%" already in the path is not escaped, so
            // existing escapes pass unchanged.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            escaped += hex;
        }
        else
            escaped += c;
    }
    parts.path = escaped;
    *out = parts;
    return true;
}

// HTTP/1.0 with "Connection: Close" asks the server to close after its reply, which HttpOnClose
// needs to deliver the result.
std::string FormatHttpRequest(const HttpUrl& url)
{
    return "GET " + url.path + " HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Velmoran Downloader 2.2\r\nHost: " +
           url.host + "\r\nAccept: */*\r\n\r\n";
}

// On entry *length is the number of bytes offered, on return the number used. Replies may be split
// anywhere, since the partial line, the state and the pending CR are all kept in the request.
void HttpOnData(HttpRequest& request, const uint8_t* data, uint32_t* length)
{
    const uint32_t total = *length;
    uint32_t at = 0;
    while (at < total && !request.finished)
    {
        // A line that ended with CR may have its LF at the start of the next bytes, whatever
        // comes after the line.
        if (request.crPending)
        {
            request.crPending = false;
            if (data[at] == '\n')
            {
                ++at;
                continue;
            }
        }
        if (request.parseState == 4)
        {
            const uint32_t taken = OnBody(request, data + at, total - at);
            // Nothing taken and no change of state means another pass would do the same forever.
            // With a changed state the loop goes on from the same byte.
            if (taken == 0 && request.parseState == 4)
                break;
            at += taken;
            continue;
        }
        const uint8_t c = data[at++];
        if (c == '\r' || c == '\n')
        {
            request.crPending = c == '\r';
            OnLine(request);
            request.line.clear();
        }
        else if (c == 0x08)
        {
            if (!request.line.empty())
                request.line.pop_back();
        }
        else if (request.line.size() < k_maxLine)
            request.line.push_back(static_cast<char>(c));
    }
    // Everything is consumed: a line's start is kept by the request, not by the connection.
    *length = total;
}

void HttpOnClose(HttpRequest& request)
{
    if (request.finished)
        return;
    request.finished = true;
    const uint32_t status = request.status;
    if (status >= 300 && status <= 399)
        return;
    if (status >= 200 && status <= 299)
    {
        const std::vector<uint8_t>& body = request.response.body;
        // The body pointer is valid only during the callback, because ConnEvent deletes the
        // request right after this returns.
        request.callback(k_httpEventResult, status, request.context, body.empty() ? nullptr : body.data(),
                         static_cast<uint32_t>(body.size()));
        return;
    }
    // A status below 200, or none received at all, is reported as 0.
    request.callback(k_httpEventResult, status >= 400 ? status : 0, request.context, nullptr, 0);
}

ConnHandle HttpGetStart(const char* url, void* context, HttpGetCallback callback, HttpRequestHook hook)
{
    return Start(url, context, callback, hook, 0);
}

void HttpGetClose(ConnHandle handle)
{
    if (handle != 0)
        NetClose(handle);
}

namespace
{

HttpClientState::Sync& Sync()
{
    return ProcessHttpClient().sync;
}

// The context is the number of a get, not a pointer, so a late event of an earlier or cancelled
// get is recognised and dropped without touching freed memory.
int SyncCallback(int event, uint32_t status, void* context, const uint8_t* body, uint32_t length)
{
    HttpClientState::Sync& state = Sync();
    ScopedLock lock(state.lock);
    if (reinterpret_cast<uintptr_t>(context) != state.number || state.done)
        return 0;
    const uint32_t now = TickMilliseconds();
    switch (event)
    {
    case k_httpEventConnected:
        // The tick is restarted, so after a redirect the time runs from the previous connect to
        // the new one.
        state.connectTime = now - state.startTick;
        state.startTick = now;
        break;
    case k_httpEventFailed:
        state.connectTime = now - state.startTick;
        state.status = status;
        state.connectError = static_cast<int32_t>(length);
        state.done = state.failed = true;
        break;
    case k_httpEventResult:
        if (length >= 0x80000000u)
            state.failed = true;
        else if (body)
            state.body.append(reinterpret_cast<const char*>(body), length);
        state.status = status;
        state.done = true;
        break;
    default:
        break;
    }
    return 0;
}

} // namespace

// Returns 1 once a result was reported, even for an HTTP error: a 404 gives 1 with status 404 and
// an empty body. The outputs are filled on failure too, and each may be null.
int SyncHttpGet(const char* url, std::string* body, const std::atomic<bool>* cancel, uint32_t* status,
                uint32_t* connectTime, HttpRequestHook hook, int32_t* connectError)
{
    HttpClientState::Sync& state = Sync();
    ScopedLock lock(state.lock);
    // A new number makes callbacks still carrying an older one miss the test in SyncCallback.
    ++state.number;
    state.done = state.failed = false;
    state.body.clear();
    state.status = 0;
    state.connectTime = 0;
    state.connectError = 0;
    state.startTick = TickMilliseconds();
    const ConnHandle handle =
        HttpGetStart(url, reinterpret_cast<void*>(static_cast<uintptr_t>(state.number)), SyncCallback, hook);
    // A request that never started would otherwise wait for a callback that cannot come.
    if (handle == 0 && !state.done)
        state.failed = true;
    while (!state.failed && !state.done && !(cancel && *cancel))
    {
        // SyncCallback needs this lock to record the outcome, so it is released while sleeping.
        state.lock.Unlock();
        Thread::Sleep(10);
        state.lock.Lock();
    }
    if (!state.done && cancel && *cancel)
        state.failed = true;
    // Set before the close, so that events it causes, or that come after a cancel, no longer
    // change the record.
    state.done = true;
    if (connectTime)
        *connectTime = state.connectTime;
    HttpGetClose(handle);
    Log::Flush();
    if (body)
        *body = state.body;
    if (status)
        *status = state.status;
    if (connectError)
        *connectError = state.connectError;
    return state.failed ? 0 : 1;
}

} // namespace Velmoran::Downloader
