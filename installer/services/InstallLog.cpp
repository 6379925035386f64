#include "installer/services/InstallLog.h"

#include "core/File.h"
#include "core/MacServices.h"
#include "core/Path.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/OwnLockFile.h"
#include "installer/services/ServiceHooks.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

Velmoran::Bound<class InstallLog> InstallLog;

namespace
{

void Assign(Velmoran::ByteBuffer& buffer, const std::string& text)
{
    buffer.Resize(static_cast<uint32_t>(text.size()));
    if (!text.empty())
        std::memcpy(buffer.Data(), text.data(), text.size());
}

std::string Text(const Velmoran::ByteBuffer& buffer)
{
    return buffer.Size() != 0 ? std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size())
                              : std::string();
}

bool StartsWith(const Velmoran::ByteBuffer& buffer, const Velmoran::ByteBuffer& prefix)
{
    return buffer.Size() >= prefix.Size() &&
           (prefix.Size() == 0 || std::memcmp(buffer.Data(), prefix.Data(), prefix.Size()) == 0);
}

bool EndsWith(const Velmoran::ByteBuffer& buffer, const Velmoran::ByteBuffer& suffix)
{
    return buffer.Size() >= suffix.Size() &&
           (suffix.Size() == 0 ||
            std::memcmp(buffer.Data() + buffer.Size() - suffix.Size(), suffix.Data(), suffix.Size()) == 0);
}

// Runs of one product (on two games, say) write one log: each replaces the page under the log's
// lock, a lock file of the player's own beside it, so no run drops another's entry or takes the
// spare names of another's write for leftovers. A write holds it for moments; a holder that keeps
// it longer than the wait is stuck.
constexpr int k_logLockWait = 30000;

class LogLock
{
public:
    explicit LogLock(const std::string& native)
        : m_taken(OwnLockFile::Take(native + ".lock", k_logLockWait, m_lock) == OwnLockFile::Result::Taken)
    {
    }
    ~LogLock()
    {
        if (m_lock.descriptor >= 0)
            close(m_lock.descriptor);
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;
    bool Taken() const { return m_taken; }
    // Why it was not taken, in the system's words, to follow the sentence: " (Resource temporarily
    // unavailable)" when another run kept it past the wait.
    std::string Cause() const
    {
        return std::string(" (") + std::strerror(m_lock.error != 0 ? m_lock.error : EAGAIN) + ")";
    }

private:
    OwnLockFile::Lock m_lock;
    bool m_taken;
};

std::string LastPathComponent(const std::string& path)
{
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

} // namespace

std::string InstallLog::GetPath() const
{
    if (!InstallerProductData->HasSymbol("LogFileName"))
        return "";
    // Both names come from the product's data files; either could otherwise climb out of the
    // Logs folder, since the joins below keep "..".
    std::string product = InstallerProductData->Substitute("{ProductName}");
    std::string logName = InstallerProductData->Substitute("{LogFileName}");
    if (!Velmoran::File::IsContainedName(product.c_str(), product.size()) ||
        !Velmoran::File::IsContainedName(logName.c_str(), logName.size()))
        return "";
    char shared[1025];
    char vendor[1025];
    char logs[1025];
    char folder[1025];
    if (!GetSharedUserDataFolder(shared, sizeof shared) ||
        Velmoran::File::JoinPath(vendor, sizeof vendor, shared, "Velmoran Entertainment") == nullptr ||
        Velmoran::File::JoinPath(logs, sizeof logs, vendor, "Logs") == nullptr ||
        Velmoran::File::JoinPath(folder, sizeof folder, logs, product.c_str()) == nullptr)
        return "";
    std::string path = ToNativePath(AppendIfMissing(folder, '\\') + logName + ".html");
    return path.size() < 1024 ? path : "";
}

void InstallLog::LoadTemplates()
{
    static constexpr const char* k_names[] = {
        "InstallLogTemplate/BaseHeader.html", "InstallLogTemplate/EntryStartToTitle.html",
        "InstallLogTemplate/EntryTitleToContent.html", "InstallLogTemplate/EntryContentToEnd.html",
        "InstallLogTemplate/BaseFooter.html"};
    Velmoran::ByteBuffer* const pieces[] = {&m_header, &m_entryStart, &m_titleToContent, &m_contentToEnd,
                                            &m_footer};
    InstallerStatus merged;
    for (size_t i = 0; i < std::size(k_names); ++i)
    {
        InstallerStatus resolved;
        std::string path = ResolveResource(k_names[i], resolved);
        merged.Merge(InstallerFile::ReadAll(path, *pieces[i]));
    }
    if (!merged.IsError())
        return;
    // Pieces of two sets would not match each other's markup: all five are replaced.
    std::string title = EscapeXML(LastPathComponent(InstallerProductData->Substitute("{LogFileName}")));
    Assign(m_header,
           FormatToString("<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; "
                          "charset=UTF-8\">\r\n  <title>%s</title>\r\n  <style type=\"text/css\">\r\n"
                          "     pre { font-family: serif }\r\n  </style>\r\n</head>\r\n<body>\r\n",
                          title.c_str()));
    Assign(m_entryStart, "<h2>");
    Assign(m_titleToContent, "</h2>\r\n<pre>\r\n");
    Assign(m_contentToEnd, "</pre>\r\n");
    Assign(m_footer, "</body>\r\n</html>\r\n");
}

bool InstallLog::ReadWholePage(const std::string& path, Velmoran::ByteBuffer& page) const
{
    const uint64_t piecesSize = uint64_t{m_header.Size()} + m_entryStart.Size() + m_titleToContent.Size() +
                                m_contentToEnd.Size() + m_footer.Size();
    InstallerFile file;
    uint32_t size = 0;
    InstallerStatus opened = file.Open(path);
    if (!opened.IsError())
        opened.Merge(file.GetFileSize(size));
    if (opened.IsError() || size <= piecesSize || size >= k_restartSize)
        return false;
    page.Resize(size);
    return !file.Read(0, size, page.Data()).IsError() && StartsWith(page, m_header) && EndsWith(page, m_footer);
}

void InstallLog::FinishInterruptedWrite(const std::string& path)
{
    if (!m_templatesLoaded)
    {
        m_templatesLoaded = true;
        LoadTemplates();
    }
    const std::string native = ToNativePath(path);
    // Without the lock another run's replace may be under way: it is that run's to finish.
    const LogLock lock(native);
    if (lock.Taken())
        FinishInterruptedWriteLocked(native);
}

void InstallLog::FinishInterruptedWriteLocked(const std::string& native)
{
    // Write steps the log aside to ".old" and puts ".temp" (the old entries and the new one) in its
    // place: a run killed between the two moves left no log, and the history stands only beside it.
    bool link = false;
    if (Velmoran::File::ExistsNoFollow(native.c_str(), &link) != Velmoran::File::missing)
        return;
    const std::string temporary = native + ".temp";
    const std::string backup = native + ".old";
    Velmoran::ByteBuffer page;
    if (ReadWholePage(temporary, page) && Velmoran::File::Move(temporary.c_str(), native.c_str()))
        return;
    if (Velmoran::File::ExistsNoFollow(backup.c_str(), &link) == Velmoran::File::k_kindFile && !link)
        (void)Velmoran::File::Move(backup.c_str(), native.c_str());
}

InstallerStatus InstallLog::Open(const std::string& path)
{
    FinishInterruptedWrite(path);
    m_opened = true;
    if (ReadWholePage(path, m_previous))
        return InstallerStatus();
    Assign(m_previous, Text(m_header) + Text(m_footer));
    return InstallerStatus();
}

void InstallLog::AddLine(const std::string& text)
{
    std::string line = EscapeXML(text);
    line += "\r\n";
    if (m_lines.empty() || m_lines.back().size() + line.size() > m_lines.back().capacity())
    {
        m_lines.emplace_back();
        m_lines.back().reserve(std::max(k_lineBlockSize, line.size()));
    }
    m_lines.back() += line;
}

std::string InstallLog::GetLines() const
{
    std::string lines;
    for (const std::string& block : m_lines)
        lines += block;
    return lines;
}

void InstallLog::AddMessage(const InstallerStatus& status)
{
    if (status.m_message.empty())
        return;
    if (status.m_severity == k_severityWarning)
        AddLine(FormatLocalized("{Warning}: %s", status.m_message.c_str()));
    else if (status.m_severity == k_severityError)
        AddLine(FormatLocalized("{Error}: %s", status.m_message.c_str()));
    else
        AddLine(status.m_message);
}

std::string InstallLog::EntryTitle() const
{
    // The patch planner's title shows the versions.
    if (const auto title = GetServiceHooks().Get(&ServiceHooks::logEntryTitle))
    {
        std::string built = title();
        if (!built.empty())
            return built;
    }
    return EscapeXML(InstallerProductData->Substitute("{ProductName}"));
}

InstallerStatus InstallLog::Write(const std::string& path)
{
    if (!m_templatesLoaded)
    {
        m_templatesLoaded = true;
        LoadTemplates();
    }
    m_opened = true;
    const std::string native = ToNativePath(path);
    const LogLock lock(native);
    if (!lock.Taken())
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("{ErrorWriting%s}%s {ContactTechSupport} (InstallLog::Write/lock)",
                                               native.c_str(), lock.Cause().c_str()));
    }
    FinishInterruptedWriteLocked(native);
    // The page as it stands now, with the entries of every run that wrote it since this one began.
    if (!ReadWholePage(native, m_previous))
        Assign(m_previous, Text(m_header) + Text(m_footer));
    const std::string temporary = native + ".temp";
    const std::string backup = native + ".old";
    // Left by a run that ended while writing; created afresh and exclusively below.
    (void)Velmoran::File::Delete(temporary.c_str());
    InstallerFile file;
    InstallerStatus result = file.Create(temporary, Velmoran::File::k_modeExclusive);
    if (result.IsError())
        return result;

    const std::string title = EntryTitle();
    const uint32_t olderSize = m_previous.Size() > m_header.Size() ? m_previous.Size() - m_header.Size() : 0;
    struct Part
    {
        const void* data;
        uint32_t size;
    };
    std::vector<Part> parts = {
        {m_header.Data(), m_header.Size()},
        {m_entryStart.Data(), m_entryStart.Size()},
        {title.data(), static_cast<uint32_t>(title.size())},
        {m_titleToContent.Data(), m_titleToContent.Size()},
    };
    for (const std::string& block : m_lines)
        parts.push_back({block.data(), static_cast<uint32_t>(block.size())});
    parts.push_back({m_contentToEnd.Data(), m_contentToEnd.Size()});
    parts.push_back({olderSize != 0 ? m_previous.Data() + m_header.Size() : nullptr, olderSize});
    uint32_t offset = 0;
    for (const Part& part : parts)
    {
        if (part.size == 0)
            continue;
        result.Merge(file.Overwrite(offset, part.size, part.data));
        offset += part.size;
    }
    result.Merge(file.Close());
    if (result.IsError())
    {
        (void)Velmoran::File::Delete(temporary.c_str());
        return result;
    }

    // The file stack's move never replaces, so the old log steps aside until the new one is in
    // place and comes back when it cannot be.
    auto notReplaced = [&]
    {
        return InstallerStatus(k_severityError, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} "
                                                                "(InstallLog::Write)",
                                                                native.c_str()));
    };
    const bool replacing = Velmoran::File::Exists(native.c_str()) == 1;
    if (replacing)
    {
        (void)Velmoran::File::Delete(backup.c_str());
        if (!Velmoran::File::Move(native.c_str(), backup.c_str()))
        {
            (void)Velmoran::File::Delete(temporary.c_str());
            return notReplaced();
        }
    }
    if (!Velmoran::File::Move(temporary.c_str(), native.c_str()))
    {
        if (replacing)
            (void)Velmoran::File::Move(backup.c_str(), native.c_str());
        (void)Velmoran::File::Delete(temporary.c_str());
        return notReplaced();
    }
    if (replacing)
        (void)Velmoran::File::Delete(backup.c_str());
    return result;
}

void InstallLog::Clear()
{
    m_opened = false;
    m_lines.clear();
    m_previous.Resize(0);
}
