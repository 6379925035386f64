#include "installer/app/GlintFetchersInternal.h"

#include "core/File.h"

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

} // namespace

TextFetcher::TextFetcher(const std::string& url, REvent* done, uint32_t timeoutMilliseconds,
                         const std::atomic<bool>* stop)
    : m_url(url), m_done(done), m_timeout(timeoutMilliseconds), m_stop(stop)
{
}

bool TextFetcher::OnData(const void* data, uint32_t count)
{
    if (data && count >= 1)
        m_text.append(static_cast<const char*>(data), count);
    return true;
}

void TextFetcher::OnComplete(int32_t code)
{
    if (code == 0 && m_status == 204)
        m_text.clear();
    if (m_done)
        Velmoran::Event::Signal(m_done);
}

std::string TextFetcher::Fetch(const std::string& url, uint32_t timeoutMilliseconds, int32_t* status,
                               const std::atomic<bool>* stop)
{
    TransferEvent done;
    TextFetcher fetcher(url, done.Get(), timeoutMilliseconds, stop);
    Transfer(url, fetcher, done.Get());
    if (status)
        *status = fetcher.Status();
    return fetcher.Text();
}

FileFetcher::FileFetcher(const std::string& url, const std::string& destination, REvent* done,
                         uint32_t timeoutMilliseconds, const std::atomic<bool>* stop)
    : m_url(url), m_destination(destination), m_done(done), m_timeout(timeoutMilliseconds), m_stop(stop)
{
}

FileFetcher::~FileFetcher()
{
    if (m_file)
        Velmoran::File::CloseQuietly(m_file);
}

bool FileFetcher::OnData(const void* data, uint32_t count)
{
    if (m_destination.empty())
        return false;
    if (!m_file)
    {
        if (!Velmoran::File::Open(m_destination.c_str(), 0x403, &m_file))
            return false;
        m_created = true;
    }
    return count == 0 || Velmoran::File::WriteExactly(m_file, data, count);
}

void FileFetcher::OnComplete(int32_t code)
{
    int64_t written = 0;
    if (m_file)
    {
        // Without the count the body cannot be checked against the announced length.
        if (!Velmoran::File::GetPosition(m_file, &written))
            code = code ? code : -1;
        if (!Velmoran::File::Close(m_file))
            code = code ? code : -1;
        m_file = nullptr;
    }
    // A body shorter than announced is a transfer cut short, whatever the layer below said.
    if (code == 0 && m_expectedSize >= 0 && written != m_expectedSize)
        code = -1;
    if (code != 0)
        Discard();
    else if (m_status < 200 || m_status > 299)
    {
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
            m_destination.clear();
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
    m_destination.clear();
}

bool FileFetcher::Fetch(const std::string& url, const std::string& destination, uint32_t timeoutMilliseconds,
                        int32_t* status, const std::atomic<bool>* stop)
{
    TransferEvent done;
    FileFetcher fetcher(url, destination, done.Get(), timeoutMilliseconds, stop);
    if (!Transfer(url, fetcher, done.Get()))
        fetcher.Discard();
    if (status)
        *status = fetcher.Status();
    return fetcher.Succeeded();
}

} // namespace Glint
