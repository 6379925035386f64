#include "installer/services/InstallerStatus.h"

#include "core/String.h"

#include <ostream>

std::ostream& operator<<(std::ostream& out, const InstallerStatus& status)
{
    return out << "{" << status.m_severity << ", \"" << status.m_message << "\"}";
}

std::string FormatToStringV(const char* format, va_list arguments)
{
    // Most texts fit the first buffer; a longer one (a message naming two deep paths, a line of
    // the file list) is formatted again whole: cut, a message would lose its end unseen and a
    // line its closing quote.
    char buffer[1024];
    va_list again;
    va_copy(again, arguments);
    const int32_t count = Velmoran::String::FormatV(buffer, sizeof buffer, format, arguments);
    std::string text;
    if (count < int32_t(sizeof buffer))
        text = buffer;
    else
    {
        text.resize(size_t(count) + 1);
        Velmoran::String::FormatV(text.data(), uint32_t(text.size()), format, again);
        text.resize(size_t(count));
    }
    va_end(again);
    return text;
}

std::string FormatToString(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatToStringV(format, arguments);
    va_end(arguments);
    return text;
}

void FormatAssertValue(char (&buffer)[k_assertValueSize], const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Velmoran::String::FormatV(buffer, k_assertValueSize, format, arguments);
    va_end(arguments);
}
