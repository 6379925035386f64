/*
 * Routes a message list to one of two outlets, chosen by the `errors` start-up option. When it is
 * empty, the sheet is shown and its answer passed back; when it holds a path, a block is formatted
 * in memory, appended to that log under a lock, and the default answer returned.
 * CheckMessageLogOption opens the log through the same call as the later appends, so both meet the
 * same rules. LogUnusedResult takes neither outlet and prints to standard error.
 */
#include "installer/services/ShowMessages.h"

#include "installer/services/InstallerSheets.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/InterfaceText.h"
#include "installer/services/TimeText.h"
#include "platform/TrustedFiles.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace
{

// Two threads appending at once would both write at the same end and overwrite each other's block.
std::mutex s_messageLogLock;

// Builds the whole block before the log is opened, so the same text can go to standard error when
// the append fails. A severity of 2 with the text "Disk full" gives the line "WARNING: Disk full".
std::string FormatBlock(const std::vector<InstallerStatus>& messages, const std::string& clicked)
{
    std::string block = "\r\n====  Message Log " + CurrentCTimeText() + "  ====\r\n";
    for (const InstallerStatus& message : messages)
        block += std::string(GetSeverityLogName(message.m_severity)) + ": " + message.m_message + "\r\n";
    // The log names the button as its reader saw it, without the keyboard marker.
    block += "CLICKED: " + StripMnemonic(clicked) + "\r\n";
    return block;
}

bool AppendToMessageLog(const std::string& path, const std::string& block)
{
    std::string why;
    const int file = Velmoran::Platform::OpenMessageLog(path, why);
    if (file < 0)
        return false;
    bool written = true;
    for (size_t done = 0; written && done < block.size();)
    {
        // write may take fewer bytes than offered: if 60 of 100 go out, the next pass offers the
        // 40 from offset 60.
        const ssize_t count = write(file, block.data() + done, block.size() - done);
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 ends the loop as a failure, since repeating it might make no progress.
        written = count > 0;
        done += written ? size_t(count) : 0;
    }
    // close stands first so that the descriptor is released after a failed write too; an error
    // from it also makes the append fail.
    return close(file) == 0 && written;
}

} // namespace

bool CheckMessageLogOption()
{
    const std::string& path = GetStartupOptions().errors;
    if (path.empty())
        return true;
    std::string why;
    const int file = Velmoran::Platform::OpenMessageLog(path, why);
    if (file >= 0)
    {
        close(file);
        return true;
    }
    std::fprintf(stderr, "The message log \"%s\" cannot be used: %s.\n", path.c_str(), why.c_str());
    std::fflush(stderr);
    return false;
}

const char* GetSeverityLogName(int32_t severity)
{
    static constexpr const char* k_names[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};
    // Keeps the index inside the table, whose order follows the severity numbers: 3 gives "
    // ERROR".
    if (severity < 0 || severity > k_severityCancelled)
        return "UNKNOWN";
    return k_names[severity];
}

void LogUnusedResult(const InstallerStatus& status)
{
    if (!status.IsShown())
        return;
    std::fprintf(stderr, "WARNING: %s\n", status.m_message.c_str());
    std::fflush(stderr);
}

int32_t ShowMessages(const std::vector<InstallerStatus>& messages, const std::string& title,
                     const std::string& button1, const char* button2, int32_t defaultAnswer, int32_t)
{
    std::string logPath = GetStartupOptions().errors;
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
    // Held until the function returns, so fallback blocks from two threads do not mix on standard
    // error either.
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
