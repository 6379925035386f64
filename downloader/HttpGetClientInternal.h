// The HTTP client's parts below the connection: the URL split, the request record and its data
// and close handlers, so that a test or a fuzzer can feed them bytes directly.
#pragma once

#include "downloader/HttpGetClient.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Velmoran::Downloader
{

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
// Requests that exist now; a test waits for 0 before it stops the layer.
uint32_t HttpLiveRequests();

} // namespace Velmoran::Downloader
