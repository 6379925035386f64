// The downloader's plain-English logs, written through the core's named logs: the shared
// "Logs/Downloader.log", and per-object logs (a session, a connection, the storage) each in a
// folder of its own whose name is made unique per run. Any thread may open and write; the
// process-wide settings are guarded by one mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Velmoran::Downloader
{

// The process-wide settings, kept in the downloader's context.
struct DownloaderLogSettings
{
    std::atomic<uint32_t> level{0};
    std::atomic<bool> enabled{true};
    std::string baseFolder; // nothing sets it; kept as the prefix of every per-object path
    std::mutex mutex;       // guards folderMap: logs open on the session's and connections' threads
    std::map<std::string, std::string> folderMap;
};
DownloaderLogSettings& ProcessLogSettings();

const char* GetDownloaderLogName(); // "Logs/Downloader.log"
// One line into the shared log, flushed at once.
void WriteDownloaderLogLine(const std::string& text);

// Once off (as the downloader's start sets it), per-object logs neither open nor write.
void SetDownloaderLogEnabled(bool enabled);
// The highest level WriteLevel lines are written at; 0 unless a test sets it.
void SetDownloaderLogLevel(uint32_t level);

class DownloaderLog
{
public:
    DownloaderLog() = default;

    // The path becomes base folder + the run's unique folder for `subfolder` (when given) + name.
    void Open(const std::string& subfolder, const std::string& fileName);
    void Write(const std::string& text) const;
    void WriteLevel(uint32_t level, const std::string& text) const;
    const std::string& Path() const { return m_sPath; }

private:
    std::string m_sPath; // empty: closed, writes are ignored
};

// The folder given out for `folder` (ending in "/") in this run: the first of folder, folder-1,
// ... folder-998 that does not exist yet in the log folder, the same answer on every later call.
std::string MakeUniqueLogFolder(const std::string& folder);

} // namespace Velmoran::Downloader
