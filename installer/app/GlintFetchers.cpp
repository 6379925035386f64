/*
 * Downloads a URL into memory as text or into a file on disk, and reports the outcome as a plain
 * answer. Each full Fetch builds an event and a fetcher on its stack and hands both to Transfer;
 * the download then feeds OnData piece by piece and ends in OnComplete, which settles the result
 * and signals the event. Fetch reads the fetcher's fields only after that. A file this code
 * created stays only when the transfer completed without error and the status is in the 200 range.
 */
#include "installer/app/GlintFetchersInternal.h"

#include "core/Error.h"
#include "core/File.h"

#include <string_view>

namespace Glint
{

namespace
{

// An event for one transfer, destroyed with it; a fetcher without one is simply not waited for.
class TransferEvent
{
public:
    TransferEvent() : m_made(Velmoran::Event::Create(&m_event) != nullptr) {}
    TransferEvent(const TransferEvent&) = delete;
    TransferEvent& operator=(const TransferEvent&) = delete;
    ~TransferEvent()
    {
        if (m_made)
            Velmoran::Event::Destroy(&m_event);
    }
    REvent* Get() { return m_made ? &m_event : nullptr; }

private:
    // Must stay declared before m_made: members are initialised in this order, and m_made's
    // initialiser creates the event in here. The other way round, the braces would wipe the
    // created event.
    REvent m_event{};
    bool m_made;
};

// The transfer is synchronous, so its completion has been signalled when DownloadURL returns
// true; false may come without any completion, and then nothing is waited for.
bool Transfer(const std::string& url, Velmoran::URL::DownloadCallback& fetcher, REvent* done)
{
    const bool completed = DownloadURL(url.c_str(), &fetcher);
    if (completed && done)
        Velmoran::Event::Wait(done);
    return completed;
}

// What ended a transfer that brought no answer, where the URL layer gave no words for it.
const char* NoAnswerWords(int32_t code)
{
    switch (code)
    {
    case Velmoran::URL::k_completeTimedOut:
        return "timed out";
    case Velmoran::URL::k_completeCancelled:
        return "stopped";
    default:
        return "the request could not be made";
    }
}

// Kept only when no answer came: a status says the rest.
void KeepNoAnswerWords(int32_t status, int32_t code, std::string& failure)
{
    if (status != 0)
        failure.clear();
    else if (failure.empty())
        failure = NoAnswerWords(code);
}

} // namespace

TextFetcher::TextFetcher(const std::string& url, REvent* done, uint32_t timeoutMilliseconds,
                         const std::atomic<bool>* stop, TextExtent extent)
    : m_url(url), m_done(done), m_timeout(timeoutMilliseconds), m_stop(stop), m_extent(extent)
{
}

bool TextFetcher::OnData(const void* data, uint32_t count)
{
    if (!data || count < 1)
        return true;
    const std::string_view piece(static_cast<const char*>(data), count);
    size_t taken = piece.size();
    if (m_extent == TextExtent::firstLine)
    {
        // Pieces may split the line anywhere: "1.2" followed by ".3\r\nmore" gives "1.2.3". An
        // answer that begins with a line break gives empty text.
        const size_t end = piece.find_first_of("\r\n");
        if (end != std::string_view::npos)
        {
            taken = end;
            m_lineEnded = true;
        }
    }
    // Text is appended only after this check, so its size stays within the limit and the
    // subtraction cannot wrap. In first-line mode only the part before the line break counts, so a
    // big piece with a short first line passes.
    if (taken > k_textLimit - m_text.size())
    {
        m_tooLong = true;
        // Over the limit the caller gets no text at all, not a cut-off beginning.
        m_text.clear();
        return false;
    }
    m_text.append(piece.substr(0, taken));
    // The rest of the answer is not wanted: refusing it ends the transfer.
    return !m_lineEnded;
}

void TextFetcher::OnComplete(int32_t code)
{
    if (code == 0 && m_status == 204)
        m_text.clear();
    KeepNoAnswerWords(m_status, code, m_failure);
    // Signalled last, since the waiting side reads the fields as soon as it wakes.
    if (m_done)
        Velmoran::Event::Signal(m_done);
}

TextAnswer TextFetcher::Fetch(const std::string& url, uint32_t timeoutMilliseconds, TextExtent extent,
                              const std::atomic<bool>* stop)
{
    // Declared before the fetcher, so it is destroyed after it; the fetcher holds a pointer to
    // this event.
    TransferEvent done;
    TextFetcher fetcher(url, done.Get(), timeoutMilliseconds, stop, extent);
    if (!Transfer(url, fetcher, done.Get()))
        KeepNoAnswerWords(fetcher.m_status, -1, fetcher.m_failure);
    return {.text = fetcher.Text(), .status = fetcher.Status(), .tooLong = fetcher.TooLong(), .failure = fetcher.Failure()};
}

// Keeps only text and status: here an answer that was too long looks like an empty one.
std::string TextFetcher::Fetch(const std::string& url, uint32_t timeoutMilliseconds, int32_t* status,
                               const std::atomic<bool>* stop)
{
    TextAnswer answer = Fetch(url, timeoutMilliseconds, TextExtent::whole, stop);
    if (status)
        *status = answer.status;
    return std::move(answer.text);
}

FileFetcher::FileFetcher(const std::string& url, const std::string& destination, REvent* done,
                         uint32_t timeoutMilliseconds, const std::atomic<bool>* stop, uint64_t maximumBytes)
    : m_url(url), m_destination(destination), m_done(done), m_timeout(timeoutMilliseconds), m_stop(stop),
      m_maximum(maximumBytes)
{
}

void FileFetcher::OnContentLength(int64_t length)
{
    m_expectedSize = length;
    // Only sets the flag; the next OnData refuses its piece because of it, before opening a file.
    if (length > 0 && static_cast<uint64_t>(length) > m_maximum)
        m_tooLarge = true;
}

FileFetcher::~FileFetcher()
{
    if (m_file)
        Velmoran::File::CloseQuietly(m_file);
}

bool FileFetcher::OnData(const void* data, uint32_t count)
{
    if (m_destination.empty() || m_tooLarge)
        return false;
    // m_written never passes m_maximum, so the subtraction cannot wrap. With a maximum of 100 and
    // 90 written, a piece of 11 is refused whole and none of it reaches the file.
    if (count > m_maximum - m_written)
    {
        m_tooLarge = true;
        return false;
    }
    m_written += count;
    if (!m_file)
    {
        if (!Velmoran::File::Open(m_destination.c_str(), 0x403, &m_file))
        {
            NoteFileFailure("could not be created");
            return false;
        }
        // Set only once the open has succeeded, so a file that could not be opened here is not
        // deleted later.
        m_created = true;
    }
    if (count == 0 || Velmoran::File::WriteExactly(m_file, data, count))
        return true;
    NoteFileFailure("could not be written");
    return false;
}

void FileFetcher::NoteFileFailure(const char* what)
{
    // The first failure is the one kept. The system's error code is read here, so call this
    // directly after the failing operation, before another call can change it.
    if (m_fileFailure.empty())
        m_fileFailure = what + Velmoran::File::SystemCause(Velmoran::GetLastErrorCode());
}

void FileFetcher::OnComplete(int32_t code)
{
    int64_t written = 0;
    if (m_file)
    {
        // Without the count the body cannot be checked against the announced length.
        if (!Velmoran::File::GetPosition(m_file, &written))
            code = code ? code : -1;
        // A close can still report a failed write, so it turns a success into a failure; an error
        // code that is already set is kept.
        if (!Velmoran::File::Close(m_file))
        {
            NoteFileFailure("could not be written");
            code = code ? code : -1;
        }
        // Cleared so that neither Discard nor the destructor closes the handle a second time.
        m_file = nullptr;
    }
    // A body shorter than announced is a transfer cut short, whatever the layer below said.
    if (code == 0 && m_expectedSize >= 0 && written != m_expectedSize)
        code = -1;
    KeepNoAnswerWords(m_status, code, m_failure);
    if (code != 0)
        Discard();
    else if (m_status < 200 || m_status > 299)
    {
        // The transfer itself went well, but the file holds the body of, say, a 404 page and not
        // the wanted content.
        if (m_created)
            (void)Velmoran::File::Delete(m_destination.c_str());
        m_created = false;
    }
    else if (written == 0)
    {
        // An empty body still leaves the (empty) file the caller expects.
        Velmoran::File::FileHandle* empty = nullptr;
        if (Velmoran::File::Open(m_destination.c_str(), 0x403, &empty))
            Velmoran::File::CloseQuietly(empty);
        else
        {
            NoteFileFailure("could not be created");
            m_destination.clear();
        }
    }
    if (m_done)
        Velmoran::Event::Signal(m_done);
}

void FileFetcher::Discard()
{
    if (m_file)
    {
        Velmoran::File::CloseQuietly(m_file);
        m_file = nullptr;
    }
    // Nothing half-written may stay where the caller looks for the file.
    if (m_created)
        (void)Velmoran::File::Delete(m_destination.c_str());
    m_created = false;
    // With no destination OnData refuses further data, so the deleted file is not created again.
    m_destination.clear();
}

FileAnswer FileFetcher::Fetch(const std::string& url, const std::string& destination, uint32_t timeoutMilliseconds,
                              uint64_t maximumBytes, const std::atomic<bool>* stop)
{
    TransferEvent done;
    FileFetcher fetcher(url, destination, done.Get(), timeoutMilliseconds, stop, maximumBytes);
    if (!Transfer(url, fetcher, done.Get()))
    {
        // The download can fail without OnComplete having run, so the file may still be open and
        // partly written. If OnComplete has already discarded it, this finds no handle and no
        // created file and changes nothing.
        fetcher.Discard();
        KeepNoAnswerWords(fetcher.m_status, -1, fetcher.m_failure);
    }
    return {.written = fetcher.Succeeded(),
            .status = fetcher.Status(),
            .tooLarge = fetcher.TooLarge(),
            .announced = fetcher.Announced(),
            .fileFailure = fetcher.FileFailure(),
            .failure = fetcher.Failure()};
}

// Fetches without a caller's size limit and drops the failure words; only success and status come
// back.
bool FileFetcher::Fetch(const std::string& url, const std::string& destination, uint32_t timeoutMilliseconds,
                        int32_t* status, const std::atomic<bool>* stop)
{
    const FileAnswer answer = Fetch(url, destination, timeoutMilliseconds, k_noFileLimit, stop);
    if (status)
        *status = answer.status;
    return answer.written;
}

} // namespace Glint
