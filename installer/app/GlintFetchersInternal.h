// Short HTTP transfers for the self-update: a TextFetcher gathers a small answer in memory, a
// FileFetcher streams a body into a file. Both ask the URL layer for a synchronous transfer and
// signal their event when it completes; Fetch runs a whole transfer on the calling thread. Both
// are bounded, whatever the server sends: a text is never more than k_textLimit bytes, a file
// never more than the caller's limit.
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

// The most of a text answer a TextFetcher holds.
inline constexpr uint32_t k_textLimit = 4096;

// What a TextFetcher keeps: the whole answer, or its first line (up to its first CR or LF, which
// ends the transfer).
enum class TextExtent
{
    whole,
    firstLine,
};

struct TextAnswer
{
    std::string text;
    int32_t status = 0;   // the HTTP status, 0 when none came
    bool tooLong = false; // more than k_textLimit bytes came before the text ended: text is empty
    // Why no answer came (status 0), in the system's or the transfer's words: "Too many open
    // files", "Couldn't connect to server", "timed out"; empty when one came.
    std::string failure;
};

class TextFetcher : public Velmoran::URL::DownloadCallback
{
public:
    TextFetcher(const std::string& url, REvent* done, uint32_t timeoutMilliseconds,
                const std::atomic<bool>* stop = nullptr, TextExtent extent = TextExtent::whole);

    // The whole transfer. A stop flag that becomes true ends the transfer within about a second,
    // as a failure.
    static TextAnswer Fetch(const std::string& url, uint32_t timeoutMilliseconds, TextExtent extent,
                            const std::atomic<bool>* stop = nullptr);
    // The whole answer's body (empty for 204, and for one longer than k_textLimit) and its HTTP
    // status (0 when none came).
    static std::string Fetch(const std::string& url, uint32_t timeoutMilliseconds, int32_t* status,
                             const std::atomic<bool>* stop = nullptr);

    const std::string& Text() const { return m_text; }
    int32_t Status() const { return m_status; }
    bool TooLong() const { return m_tooLong; }
    const std::string& Failure() const { return m_failure; }

    uint32_t GetTimeout() override { return m_timeout; }
    void OnStatusCode(int32_t status) override { m_status = status; }
    bool IsSynchronous() override { return true; }
    // Pieces as they come, so that no more than the limit is ever held.
    bool WantsDataAsItArrives() override { return true; }
    bool IsCancelled() override { return m_stop && m_stop->load(); }
    void OnFailureWords(const char* words) override { m_failure = words ? words : ""; }
    bool OnData(const void* data, uint32_t count) override;
    void OnComplete(int32_t code) override;

private:
    std::string m_url;
    std::string m_text;
    std::string m_failure;
    REvent* m_done;
    int32_t m_status = 0;
    uint32_t m_timeout;
    const std::atomic<bool>* m_stop;
    TextExtent m_extent;
    bool m_lineEnded = false;
    bool m_tooLong = false;
};

// No limit on a file's size.
inline constexpr uint64_t k_noFileLimit = UINT64_MAX;

struct FileAnswer
{
    bool written = false;  // a 2xx answer's body was written whole
    int32_t status = 0;    // the HTTP status, 0 when none came
    bool tooLarge = false; // the body announced or brought more than the limit: no file is left
    int64_t announced = -1; // the Content-Length, -1 when none came
    // Why the file could not be made or written, with the system's words: "could not be created
    // (Too many open files)"; empty when it could, or nothing came to write.
    std::string fileFailure;
    // Why no answer came (status 0), as TextAnswer::failure.
    std::string failure;
};

class FileFetcher : public Velmoran::URL::DownloadCallback
{
public:
    FileFetcher(const std::string& url, const std::string& destination, REvent* done,
                uint32_t timeoutMilliseconds, const std::atomic<bool>* stop = nullptr,
                uint64_t maximumBytes = k_noFileLimit);
    ~FileFetcher() override;

    // The whole transfer. A failed transfer leaves no file behind. A body announced larger than
    // maximumBytes is refused before any of it is written; one that grows past it is cut there.
    // A stop flag that becomes true ends the transfer within about a second, as a failure.
    static FileAnswer Fetch(const std::string& url, const std::string& destination, uint32_t timeoutMilliseconds,
                            uint64_t maximumBytes, const std::atomic<bool>* stop = nullptr);
    // The same without a limit: true when a 2xx answer's body was written whole. *status (may be
    // null) gets the HTTP status.
    static bool Fetch(const std::string& url, const std::string& destination, uint32_t timeoutMilliseconds,
                      int32_t* status, const std::atomic<bool>* stop = nullptr);

    // Cleared when the transfer failed.
    const std::string& Destination() const { return m_destination; }
    int32_t Status() const { return m_status; }
    bool Succeeded() const { return m_status >= 200 && m_status <= 299 && !m_destination.empty(); }
    bool TooLarge() const { return m_tooLarge; }
    int64_t Announced() const { return m_expectedSize; }
    const std::string& FileFailure() const { return m_fileFailure; }
    const std::string& Failure() const { return m_failure; }

    uint32_t GetTimeout() override { return m_timeout; }
    void OnStatusCode(int32_t status) override { m_status = status; }
    void OnContentLength(int64_t length) override;
    bool IsSynchronous() override { return true; }
    // Each piece goes to the file as it arrives: memory stays small whatever the body's size.
    bool WantsDataAsItArrives() override { return true; }
    // A body announced too large ends the transfer before its first byte is kept.
    bool IsCancelled() override { return m_tooLarge || (m_stop && m_stop->load()); }
    void OnFailureWords(const char* words) override { m_failure = words ? words : ""; }
    bool OnData(const void* data, uint32_t count) override;
    void OnComplete(int32_t code) override;

private:
    // Closes and removes what was written, and marks the transfer failed.
    void Discard();
    // Keeps the first file step that failed, with the system's words for the file layer's code.
    void NoteFileFailure(const char* what);

    std::string m_url;
    std::string m_destination;
    Velmoran::File::FileHandle* m_file = nullptr;
    bool m_created = false;
    REvent* m_done;
    int32_t m_status = 0;
    uint32_t m_timeout;
    int64_t m_expectedSize = -1;
    const std::atomic<bool>* m_stop;
    uint64_t m_maximum;
    uint64_t m_written = 0;
    bool m_tooLarge = false;
    std::string m_fileFailure;
    std::string m_failure;
};

} // namespace Glint
