#include "installer/engine/ShowMessages.h"

#include "core/File.h"
#include "installer/engine/InstallerFile.h"
#include "installer/engine/InstallerSheets.h"
#include "installer/engine/InstallerStartup.h"
#include "installer/engine/TimeText.h"

#include <cstdio>
#include <mutex>

namespace
{

// Two threads appending at once would both write at the same end and overwrite each other's block.
std::mutex s_messageLogLock;

std::string FormatBlock(const std::vector<InstallerStatus>& messages, const std::string& clicked)
{
    std::string block = "\r\n====  Message Log " + CurrentCTimeText() + "  ====\r\n";
    for (const InstallerStatus& message : messages)
        block += std::string(GetSeverityLogName(message.m_severity)) + ": " + message.m_message + "\r\n";
    block += "CLICKED: " + clicked + "\r\n";
    return block;
}

bool AppendToMessageLog(const std::string& path, const std::string& block)
{
    LineWriter writer;
    InstallerStatus opened = writer.Open(path);
    // Only a file that does not exist yet is created: one that exists but cannot be opened keeps
    // the blocks it has.
    if (opened.m_severity >= k_severityError)
        opened = writer.Create(path, Velmoran::File::k_modeExclusive);
    if (opened.m_severity >= k_severityError)
        return false;
    InstallerStatus written = writer.Write(block);
    written.Merge(writer.Close());
    return written.m_severity < k_severityError;
}

} // namespace

const char* GetSeverityLogName(int32_t severity)
{
    static const char* const k_names[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};
    if (severity < 0 || severity > k_severityCancelled)
        return "UNKNOWN";
    return k_names[severity];
}

int32_t ShowMessages(const std::vector<InstallerStatus>& messages, const std::string& title,
                     const std::string& button1, const char* button2, int32_t defaultAnswer, int32_t)
{
    std::string logPath = GetOption(InstallerOption::Errors);
    if (logPath.empty())
    {
        // A bare cancellation has been seen by the user already (it is the Stop button's result).
        if (messages.size() == 1 && messages[0].m_severity == k_severityCancelled &&
            messages[0].m_message.empty() && button2 == nullptr)
            return 1;
        return InstallerShowErrorSheet(messages, title, button1, button2);
    }

    std::string clicked = defaultAnswer == 1 ? button1 : std::string(button2 != nullptr ? button2 : "");
    std::string block = FormatBlock(messages, clicked);
    std::lock_guard<std::mutex> guard(s_messageLogLock);
    // A run whose only witness is the log must not lose what it was told.
    if (!AppendToMessageLog(logPath, block))
    {
        std::fputs(block.c_str(), stderr);
        std::fflush(stderr);
    }
    return defaultAnswer;
}

int32_t ShowMessage(const InstallerStatus& message, const std::string& title, const std::string& button1,
                    const char* button2, int32_t defaultAnswer, int32_t kind)
{
    return ShowMessages({message}, title, button1, button2, defaultAnswer, kind);
}
