// Short HTTP transfers for the self-update: a TextFetcher gathers a small answer in memory, a
// FileFetcher streams a body into a file. Both ask the URL layer for a synchronous transfer and
// signal their event when it completes; Fetch runs a whole transfer on the calling thread.
//
// Threading: a fetcher belongs to the thread that starts its transfer; the URL layer's
// notifications arrive before the event is signalled and the results are read.
#pragma once

#include "core/Event.h"
#include "core/FileStack.h"
#include "core/URL.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Glint
{

class TextFetcher : public Velmoran::URL::DownloadCallback
{
public:
    TextFetcher(const std::string& url, REvent* done, uint32_t timeoutMilliseconds,
                const std::atomic<bool>* stop = nullptr);

    // The whole transfer: the answer's body (empty for 204) and its HTTP status (0 when none came).
    // A stop flag that becomes true ends the transfer within about a second, as a failure.
    static std::string Fetch(const std::string& url, uint32_t timeoutMilliseconds, int32_t* status,
                             const std::atomic<bool>* stop = nullptr);

    const std::string& Text() const { return m_text; }
    int32_t Status() const { return m_status; }

    uint32_t GetTimeout() override { return m_timeout; }
    void OnStatusCode(int32_t status) override { m_status = status; }
    bool IsSynchronous() override { return true; }
    bool IsCancelled() override { return m_stop && m_stop->load(); }
    bool OnData(const void* data, uint32_t count) override;
    void OnComplete(int32_t code) override;

private:
    std::string m_url;
    std::string m_text;
    REvent* m_done;
    int32_t m_status = 0;
    uint32_t m_timeout;
    const std::atomic<bool>* m_stop;
};

class FileFetcher : public Velmoran::URL::DownloadCallback
{
public:
    FileFetcher(const std::string& url, const std::string& destination, REvent* done,
                uint32_t timeoutMilliseconds, const std::atomic<bool>* stop = nullptr);
    ~FileFetcher() override;

    // The whole transfer: true when a 2xx answer's body was written whole. A failed transfer
    // leaves no file behind. *status (may be null) gets the HTTP status, 0 when none came. A stop
    // flag that becomes true ends the transfer within about a second, as a failure.
    static bool Fetch(const std::string& url, const std::string& destination, uint32_t timeoutMilliseconds,
                      int32_t* status, const std::atomic<bool>* stop = nullptr);

    // Cleared when the transfer failed.
    const std::string& Destination() const { return m_destination; }
    int32_t Status() const { return m_status; }
    bool Succeeded() const { return m_status >= 200 && m_status <= 299 && !m_destination.empty(); }

    uint32_t GetTimeout() override { return m_timeout; }
    void OnStatusCode(int32_t status) override { m_status = status; }
    void OnContentLength(int64_t length) override { m_expectedSize = length; }
    bool IsSynchronous() override { return true; }
    // Each piece goes to the file as it arrives: memory stays small whatever the body's size.
    bool WantsDataAsItArrives() override { return true; }
    bool IsCancelled() override { return m_stop && m_stop->load(); }
    bool OnData(const void* data, uint32_t count) override;
    void OnComplete(int32_t code) override;

private:
    // Closes and removes what was written, and marks the transfer failed.
    void Discard();

    std::string m_url;
    std::string m_destination;
    Velmoran::File::FileHandle* m_file = nullptr;
    bool m_created = false;
    REvent* m_done;
    int32_t m_status = 0;
    uint32_t m_timeout;
    int64_t m_expectedSize = -1;
    const std::atomic<bool>* m_stop;
};

} // namespace Glint
