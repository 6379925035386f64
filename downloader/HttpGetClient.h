// The downloader's own HTTP/1.0 GET client over the connection layer: one GET per connection,
// the status line and headers parsed, one redirect followed at a time (five in a row at most),
// a body of known length, of a byte range, in chunks or up to the close, and one result
// reported when the connection closes. Bodies above 4 MiB fail the request. SyncHttpGet wraps
// it into a blocking call ended by its result or a cancel flag; the tracker uses it.
//
// Threading: callbacks run on the network thread (events 1 and 3 may come on the calling thread
// during HttpGetStart). SyncHttpGet keeps one set of process-wide state: calls must not overlap.
#pragma once

#include "downloader/Connection.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Velmoran::Downloader
{

constexpr int k_httpEventConnected = 1;
constexpr int k_httpEventFailed = 3; // no connection, or the request was refused (too large, too many redirects)
constexpr int k_httpEventResult = 4; // the status (0 below 200 or without a status line) and, for 2xx, the body

constexpr uint32_t k_httpBodyLimit = 4 * 1024 * 1024;
constexpr uint32_t k_httpMaxRedirects = 5;

// The body belongs to the client and goes when the callback returns. The return value is ignored.
using HttpGetCallback = int (*)(int event, uint32_t status, void* context, const uint8_t* body, uint32_t length);
// May rewrite the request text (a C string in a buffer of `size` bytes) before it is sent.
using HttpRequestHook = void (*)(ConnHandle handle, char* request, uint32_t size);

// The connection's handle, or 0 when the URL cannot be used or no connection could be made.
ConnHandle HttpGetStart(const char* url, void* context, HttpGetCallback callback, HttpRequestHook hook);
void HttpGetClose(ConnHandle handle);

// 1 with the body and status when the request ended with a result; 0 when it could not connect,
// was refused or was cancelled. connectTime gets the milliseconds the connect took.
int SyncHttpGet(const char* url, std::string* body, const std::atomic<bool>* cancel, uint32_t* status,
                uint32_t* connectTime, HttpRequestHook hook);

} // namespace Velmoran::Downloader
