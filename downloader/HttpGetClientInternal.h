// The downloader's own HTTP/1.0 GET client over the connection layer: one GET per connection,
// the status line and headers parsed, one redirect followed at a time (five in a row at most),
// a body of known length, of a byte range, in chunks or up to the close, and one result
// reported when the connection closes. Bodies above 4 MiB fail the request. SyncHttpGet wraps
// it into a blocking call ended by its result or a cancel flag; the tracker uses it. The parts
// below the connection (the URL split, the request record and its data and close handlers) are
// here too, so that a test or a fuzzer can feed them bytes directly.
//
// Threading: callbacks run on the network thread (events 1 and 3 may come on the calling thread
// during HttpGetStart). SyncHttpGet keeps one set of process-wide state: calls must not overlap.
#pragma once

#include "core/Lock.h"
#include "downloader/ConnectionInternal.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

constexpr int k_httpEventConnected = 1;
constexpr int k_httpEventFailed = 3; // no connection, or the request was refused (too large, too many redirects)
constexpr int k_httpEventResult = 4; // the status (0 below 200 or without a status line) and, for 2xx, the body

constexpr uint32_t k_httpBodyLimit = 4 * 1024 * 1024;
constexpr uint32_t k_httpMaxRedirects = 5;

// The body belongs to the client and goes when the callback returns. A failed event whose
// connect failed has the system's error number in length (0 when the client refused the request
// itself). The return value is ignored.
using HttpGetCallback = int (*)(int event, uint32_t status, void* context, const uint8_t* body, uint32_t length);
// May rewrite the request text (a C string in a buffer of `size` bytes) before it is sent.
using HttpRequestHook = void (*)(ConnHandle handle, char* request, uint32_t size);

// The connection's handle, or 0 when the URL cannot be used or no connection could be made.
ConnHandle HttpGetStart(const char* url, void* context, HttpGetCallback callback, HttpRequestHook hook);
void HttpGetClose(ConnHandle handle);

// 1 with the body and status when the request ended with a result; 0 when it could not connect,
// was refused or was cancelled. connectTime gets the milliseconds the connect took, connectError
// the system's error number of a connect that failed (0 for any other end).
int SyncHttpGet(const char* url, std::string* body, const std::atomic<bool>* cancel, uint32_t* status,
                uint32_t* connectTime, HttpRequestHook hook, int32_t* connectError = nullptr);


struct HttpUrl
{
    std::string host;
    uint16_t port = 80;
    std::string path; // what the request line carries: "/" at least
};

// False when the host is longer than 2048 characters or holds a character that cannot stand in
// a request head.
bool SplitHttpUrl(const std::string& url, HttpUrl* out);
std::string FormatHttpRequest(const HttpUrl& url);

constexpr uint32_t k_httpChunkUnset = 0xFFFFFFFF;

struct HttpResponse
{
    std::map<std::string, std::string> headers; // recognised names, lower case
    uint32_t expected = 0;
    uint64_t remainder = k_httpChunkUnset;
    bool hasBody = false;
    std::vector<uint8_t> body;

    const std::string* Header(const char* name) const;
};

struct HttpRequest
{
    // Starts the GET of a redirect; the real one connects.
    using RedirectStart = ConnHandle (*)(const std::string& location, HttpRequest& from);

    uint32_t status = 0;
    bool crPending = false;
    uint32_t parseState = 0; // 0 status line, 1 chunk size, 2 success headers, 3 redirect headers, 4 body
    std::string line;
    bool hasResponse = false;
    HttpResponse response;
    void* context = nullptr;
    HttpGetCallback callback = nullptr;
    uint32_t redirects = 0; // in a row before this request
    bool finished = false;  // failed or reported: nothing more is said
    ConnHandle handle = 0;
    RedirectStart redirectStart = nullptr;

    HttpRequest();
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
};

// Consumes what it can of the offered bytes (all of them: an unfinished line is kept by the
// request, at most 1459 characters of it).
void HttpOnData(HttpRequest& request, const uint8_t* data, uint32_t* length);
// Reports the result (event 4) unless the request failed or redirected.
void HttpOnClose(HttpRequest& request);
// The client's process-wide state, kept in the downloader's context: SyncHttpGet's one request
// (under its lock) and the count of live request records.
struct HttpClientState
{
    struct Sync
    {
        RecursiveMutex lock;
        uint32_t number = 0;
        bool done = false;
        bool failed = false;
        uint32_t startTick = 0;
        uint32_t connectTime = 0;
        uint32_t status = 0;
        int32_t connectError = 0;
        std::string body;
    };
    Sync sync;
    std::atomic<uint32_t> liveRequests{0};
};
HttpClientState& ProcessHttpClient();

// Requests that exist now; a test waits for 0 before it stops the layer.
uint32_t HttpLiveRequests();

} // namespace Velmoran::Downloader
