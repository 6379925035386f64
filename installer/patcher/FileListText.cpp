/*
 * Formats file-list lines at their full length and passes them to the line writer, merging the
 * result of each checked write into one status that Stopped tests against the error severity.
 */
#include "installer/patcher/FileListText.h"

#include "installer/services/InstallerFile.h"

#include <cstdarg>
#include <cstdio>

std::string FormatLine(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The measuring call uses up arguments, so the second call needs its own copy, taken
    // beforehand.
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string line;
    // A failed (negative) or empty format gives an empty line.
    if (length > 0)
    {
        line.resize(static_cast<size_t>(length));
        std::vsnprintf(line.data(), line.size() + 1, format, again);
    }
    va_end(again);
    return line;
}

void SectionWriter::Line(const std::string& text)
{
    m_status.Merge(m_writer.WriteLine(text));
}

void SectionWriter::UncheckedLine(const std::string& text)
{
    m_writer.WriteLine(text);
}

void SectionWriter::Heading(uint32_t indentation, const std::string& title)
{
    const std::string indent(indentation, ' ');
    const std::string banner = indent + "<!-- " + std::string(72, '=') + " -->";
    Line("");
    Line(banner);
    Line(indent + "<!-- " + title + " -->");
    Line(banner);
}

bool SectionWriter::Stopped()
{
    m_status.Merge(InstallerStatus());
    return m_status.m_severity >= k_severityError;
}
