#pragma once
// The HTML install log: one file per product in the user's shared data folder
// ("Velmoran Entertainment/Logs/<ProductName>/<LogFileName>.html"), one entry for every run that
// installed something, the newest right after the page header. The page is built from five
// template pieces shipped with the installer's data, or from built-in pieces when any of them is
// missing; an entry's title is the service hooks' (ServiceHooks.h: the patch planner's shows the
// versions), else the product name. Operations and the engine add lines during the run; the
// engine opens the log before the install thread starts and writes it once the run has ended. A
// log that grows to 0x40000 bytes starts afresh with the current entry alone.
//
// Threading: not locked. Lines come from the install thread while it runs and from the main thread
// before and after it; Open and Write run on the main thread while no install thread runs.

#include "core/Bound.h"
#include "core/ByteBuffer.h"
#include "installer/services/InstallerStatus.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class InstallLog
{
public:
    InstallLog() = default;
    InstallLog(const InstallLog&) = delete;
    InstallLog& operator=(const InstallLog&) = delete;

    // The log file's native path; "" when the product data names no log file, when the product or
    // log name would lead out of the Logs folder, when the path does not fit or when there is no
    // shared data folder: no log is kept then.
    std::string GetPath() const;

    // Loads the templates (first call only) and the log at the path, once FinishInterruptedWrite
    // has run. A missing, unreadable, too large or foreign file is replaced by an empty page when
    // the log is written. Success.
    InstallerStatus Open(const std::string& path);

    // A replace of the log that a killed run left half done is finished when the new page stands
    // whole beside the log, else undone from the old page kept beside it; nothing is done while a
    // log stands at the path, or while another run holds the log's lock. Loads the templates (first
    // call only).
    void FinishInterruptedWrite(const std::string& path);

    // Appends the text, escaped for HTML, and CR LF to this run's lines.
    void AddLine(const std::string& text);
    // Nothing for an empty message; "{Warning}: " before a warning, "{Error}: " before an error.
    void AddMessage(const InstallerStatus& status);
    bool HasLines() const { return !m_lines.empty(); }
    // This run's lines as added (escaped, CR LF after each).
    std::string GetLines() const;

    // Writes the page with this run's entry first: into a new file beside the log, which then
    // replaces it, so a failed write leaves the old log as it was. The entry is added to the page
    // as it stands at the write, under the log's lock (a lock file beside it, "<log>.lock"), so the
    // entries another run wrote meanwhile are kept. The results of taking the lock, creating,
    // writing and closing the file, merged.
    InstallerStatus Write(const std::string& path);

    // Forgets this run's lines and the loaded previous log.
    void Clear();

    static constexpr uint32_t k_restartSize = 0x40000;

private:
    void LoadTemplates();
    // FinishInterruptedWrite's work, under the log's lock (native path).
    void FinishInterruptedWriteLocked(const std::string& native);
    // The page at the path, when it is one of ours whole (header to footer, under the restart size).
    bool ReadWholePage(const std::string& path, Velmoran::ByteBuffer& page) const;
    std::string EntryTitle() const;

    // A run over a hundred thousand files logs megabytes: the lines are kept in blocks of about
    // k_lineBlockSize, never in one text that doubles as it grows.
    static constexpr size_t k_lineBlockSize = 0x10000;
    std::vector<std::string> m_lines;
    bool m_templatesLoaded = false;
    bool m_opened = false;
    Velmoran::ByteBuffer m_previous;
    Velmoran::ByteBuffer m_header;
    Velmoran::ByteBuffer m_entryStart;
    Velmoran::ByteBuffer m_titleToContent;
    Velmoran::ByteBuffer m_contentToEnd;
    Velmoran::ByteBuffer m_footer;
};

// The run's log, bound by start-up to the instance the application owns (core/Bound.h). The type
// is written `class InstallLog` where it is needed.
extern Velmoran::Bound<class InstallLog> InstallLog;
