#include "installer/services/InstallerStatus.h"

#include "core/FileStack.h"
#include "core/String.h"

#include <cstring>
#include <ostream>

std::ostream& operator<<(std::ostream& out, const InstallerStatus& status)
{
    return out << "{" << status.m_severity << ", \"" << status.m_message << "\"}";
}

std::string FormatToStringV(const char* format, va_list arguments)
{
    char buffer[1024];
    Velmoran::String::FormatV(buffer, sizeof buffer, format, arguments);
    return buffer;
}

std::string FormatToString(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatToStringV(format, arguments);
    va_end(arguments);
    return text;
}

std::string SystemCause(int32_t fileCode)
{
    if (fileCode <= Velmoran::File::k_codeSystemBase)
        return "";
    return std::string(" (") + std::strerror(fileCode - Velmoran::File::k_codeSystemBase) + ")";
}

void FormatAssertValue(char (&buffer)[k_assertValueSize], const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    Velmoran::String::FormatV(buffer, k_assertValueSize, format, arguments);
    va_end(arguments);
}
