// What the sections of the generated installer file list share: a line formatter that never cuts
// a line (a cut line would leave the list unreadable), and the section's writer, which merges
// every write's result and writes the sections' headings.
//
// Threading: SectionWriter belongs to the thread that writes the list; the functions are reentrant.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

class LineWriter;

// printf-style formatting of one file-list line, as long as the line is.
std::string FormatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes lines and keeps the merged result of every write.
class SectionWriter
{
public:
    explicit SectionWriter(LineWriter& writer) : m_writer(writer) {}
    SectionWriter(const SectionWriter&) = delete;
    SectionWriter& operator=(const SectionWriter&) = delete;

    void Line(const std::string& text);
    SectionWriter& operator<<(const std::string& text)
    {
        Line(text);
        return *this;
    }
    // The line's result is dropped (lines the section writes without checking them).
    void UncheckedLine(const std::string& text);
    // A blank line, then the title as a comment between two banners of 72 '=', all indented.
    void Heading(uint32_t indentation, const std::string& title);
    void Merge(const InstallerStatus& status) { m_status.Merge(status); }
    // Merges a success, as the sections do at their check points, and tells whether the merged
    // result stops the section.
    bool Stopped();

    LineWriter& Writer() { return m_writer; }
    const InstallerStatus& Status() const { return m_status; }
    InstallerStatus& Status() { return m_status; }

private:
    LineWriter& m_writer;
    InstallerStatus m_status;
};
