// The result record of installer code: a severity and a message, combined everywhere by one
// merge rule, and the formatting helpers for unlocalized texts and (bounded) assertion values. The localized formatter, FormatLocalized, lives with the symbol tables
// (installer/services/SymbolTable.h), because it expands symbols.
//
// Threading: plain values and reentrant functions; no shared state.
#pragma once

#include "core/FileStack.h"

#include <cstdarg>
#include <cstdint>
#include <iosfwd>
#include <string>

// Severities, ordered: a larger number is a worse result: 3 or more means the work stopped
// (IsError), 2 or more that the result must be shown (IsShown).
inline constexpr int32_t k_severitySuccess = 0;
inline constexpr int32_t k_severityMessage = 1;
inline constexpr int32_t k_severityWarning = 2;
inline constexpr int32_t k_severityError = 3;
inline constexpr int32_t k_severityCancelled = 4;

// Never dropped unread: a call whose failure cannot matter says so where it is made.
struct [[nodiscard]] InstallerStatus
{
    InstallerStatus() = default;
    explicit InstallerStatus(int32_t severity) : m_severity(severity) {}
    InstallerStatus(int32_t severity, const std::string& message) : m_severity(severity), m_message(message) {}

    // The merge rule: the later result replaces the kept one, severity and message together,
    // when its severity is greater than or equal to the kept one's. So among equals the later
    // wins, a success never clears a warning or an error, and a cancellation outranks an error.
    void Merge(const InstallerStatus& later)
    {
        if (later.m_severity >= m_severity)
        {
            *this = later;
        }
    }

    bool IsError() const { return m_severity >= k_severityError; }
    bool IsShown() const { return m_severity >= k_severityWarning; }

    bool operator==(const InstallerStatus&) const = default;

    int32_t m_severity = k_severitySuccess;
    std::string m_message;
};

// The result of a step the caller goes on after whatever it says: kept to be shown, at most a
// warning, so it changes how the run ends no more than any warning does.
inline InstallerStatus AsWarning(InstallerStatus status)
{
    if (status.m_severity > k_severityWarning)
        status.m_severity = k_severityWarning;
    return status;
}

// Severity 3 with the text as it is: for fixed texts that carry no symbol and no argument.
inline InstallerStatus ErrorResult(const char* text)
{
    return InstallerStatus(k_severityError, text ? text : "");
}

// "{severity, \"message\"}", for test failures and logs.
std::ostream& operator<<(std::ostream& out, const InstallerStatus& status);

// printf-style formatting through Velmoran::String::FormatV, the whole text however long ("%I64"
// reads as "%ll"). No symbol is expanded.
std::string FormatToString(const char* format, ...);
std::string FormatToStringV(const char* format, va_list arguments);

// The system's own words for a file stack failure, as " (Too many open files)" (core/FileStack.h).
using Velmoran::File::SystemCause;

// The value text of a failed assertion ("index = %d"): at most 23 characters, terminated.
inline constexpr uint32_t k_assertValueSize = 24;
void FormatAssertValue(char (&buffer)[k_assertValueSize], const char* format, ...)
    __attribute__((format(printf, 2, 3)));
