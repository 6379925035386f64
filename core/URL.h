#pragma once
// One HTTP request per call of DownloadURL, described and answered through a DownloadCallback.
// A synchronous transfer runs on the calling thread; an asynchronous one is handed to the main
// thread's loop (platform/MainThreadQueue.h), which must keep turning until it completes, and
// every callback operation after IsSynchronous is then called on the main thread.
// DownloadURL may be called from any thread.

#include <cstdint>

namespace Velmoran::URL
{

// Values given to DownloadCallback::OnComplete.
enum CompletionCode : int32_t
{
    k_completeSuccess = 0,
    k_completeFailure = 1,
    k_completeTimedOut = 2, // only on the synchronous road, for a callback that takes pieces
    k_completeNotFound = 3,
    k_completeNotModified = 4,
    k_completeDataRefused = 5,
    k_completeForbidden = 6,
    k_completeUrlSystemError = 8,
    k_completeCancelled = 9,
    k_completeBadRequest = 10,
};

// Why the HTTP client could not finish a synchronous transfer (k_completeUrlSystemError), told
// through DownloadCallback::OnFailure.
enum FailureCause : int32_t
{
    k_causeOther = 0,
    k_causeRefused = 1, // nothing listens at the server's port
    k_causeClosed = 2,  // the connection closed before the answer's end
    k_causeRedirects = 3, // more redirects than GetMaximumRedirects allows
};

struct ByteRange
{
    int64_t first;
    int64_t last;
};

struct Cookie
{
    const char* name;
    const char* value;
};

// The options and the answers of one transfer. The object must stay alive until OnComplete has
// been called; OnComplete is the last call DownloadURL makes on it, exactly once for every
// transfer that DownloadURL started.
class DownloadCallback
{
public:
    DownloadCallback() = default;
    DownloadCallback(const DownloadCallback&) = delete;
    DownloadCallback& operator=(const DownloadCallback&) = delete;
    virtual ~DownloadCallback() = default;

    // Value of an If-Modified-Since header; null sends none.
    virtual const char* GetIfModifiedSince() { return nullptr; }
    // False makes the request a HEAD request.
    virtual bool WantsBody() { return true; }
    virtual void OnLastModified(const char* value) { (void)value; }
    virtual void OnContentLength(int64_t length) { (void)length; }
    // Once per accepted (2xx) response, before OnLastModified and OnContentLength.
    virtual void OnResponseAccepted() {}
    // The HTTP status, -1 for a response that is not HTTP.
    virtual void OnStatusCode(int32_t status) { (void)status; }
    // Connect time-out and idle time-out (no byte moved for that long) in milliseconds.
    virtual uint32_t GetTimeout() { return 60000; }
    // Redirects followed before the request fails.
    virtual uint32_t GetMaximumRedirects() { return 16; }
    // {-1, -1}: no Range header.
    virtual ByteRange GetRange() { return {-1, -1}; }
    // Asked after every block of data on the asynchronous road; on the synchronous road, from any
    // thread, at least once a second while the transfer runs.
    virtual bool IsCancelled() { return false; }
    virtual bool IsSynchronous() { return false; }
    // On the synchronous road the body normally reaches OnData once, whole, at the end; true
    // hands it over piece by piece as it arrives instead, so a refusal stops the transfer early.
    // Such a callback is also asked IsCancelled after every piece and while the line is silent
    // (a true answer ends the transfer within about 20 ms with k_completeCancelled), and a
    // connect or silence longer than GetTimeout ends it with k_completeTimedOut.
    // The asynchronous road always hands over pieces.
    virtual bool WantsDataAsItArrives() { return false; }
    // The Content-Range of an accepted response, before its data: the first and last byte and the
    // whole length (-1 for "*"). Not called when the header is missing or does not parse.
    virtual void OnContentRange(int64_t first, int64_t last, int64_t total)
    {
        (void)first;
        (void)last;
        (void)total;
    }
    // Non-null makes the request a POST of this text followed by CR LF.
    virtual const char* GetPostData() { return nullptr; }
    // Content type of the POST body; null sends "text/html".
    virtual const char* GetPostContentType() { return nullptr; }
    // Sent as a Cookie header only when both texts are given.
    virtual Cookie GetCookie() { return {nullptr, nullptr}; }
    // Before OnComplete with k_completeUrlSystemError: what ended the transfer, then its words:
    // the system's where the client met a system error ("Too many open files"), else the HTTP
    // client's own ("Couldn't resolve host name").
    virtual void OnFailure(FailureCause cause) { (void)cause; }
    virtual void OnFailureWords(const char* words) { (void)words; }
    // Body data; false refuses it and ends the transfer with k_completeDataRefused.
    virtual bool OnData(const void* data, uint32_t count) = 0;
    virtual void OnComplete(int32_t code) = 0;
};

// What the response step sees of a response: its status (-1 when it is not HTTP) and its header
// lines, each "Name: value" without the line end.
struct Response
{
    int32_t status;
    const char* const* headers;
    uint32_t headerCount;
};

// The response step shared by both roads: reports the status and, for a 2xx response, the
// accepted call and the Last-Modified and Content-Length headers, and answers true. Any other
// response answers false with the completion code for it in `code`.
bool HandleResponse(const Response& response, DownloadCallback* callback, int32_t* code);

// Hands the URL, unchanged, to the desktop's URL opener as one argument. A text beginning with
// '-' is refused, since the opener would read it as an option. True when the opener ran and
// reported success.
bool OpenInBrowser(const char* url);

} // namespace Velmoran::URL

// Starts (asynchronous road) or performs (synchronous road) the transfer. Synchronous: true when
// it succeeded and OnComplete(0) was called. Asynchronous: true once the request is handed to
// the main thread. False without any OnComplete call when the request cannot be built.
bool DownloadURL(const char* url, Velmoran::URL::DownloadCallback* callback);

// Makes sure no response is ever kept in a cache. Responses are never cached by this HTTP client,
// so only the first call has anything to record; later calls do nothing.
void InstallSharedURLCache();
