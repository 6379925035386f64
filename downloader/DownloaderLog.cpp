#include "downloader/DownloaderLogInternal.h"

#include "core/File.h"
#include "core/Log.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace Velmoran::Downloader
{
namespace
{

DownloaderLogSettings& Settings()
{
    return ProcessLogSettings();
}

constexpr const char* k_sharedLogName = "Logs/Downloader.log";
constexpr int k_lastFolderSuffix = 998;
// Every run adds to the shared log: past this size it is moved aside to "Downloader.log.old"
// (replacing the one before), so the two hold the last runs and never grow without end.
constexpr off_t k_sharedLogLimit = 1 << 20;
// The log's size is looked at before the first line of a process and then after each this much.
constexpr size_t k_sharedLogCheckEvery = 64 * 1024;

// Bytes written since the size was last looked at; the first line of a process looks at once.
size_t s_unchecked = k_sharedLogCheckEvery;

// Lines whose file could not be opened (Log::Lock held). A process short of descriptors cannot
// open its log either, and the line lost would be the one saying so: held, they go out in their
// order ahead of the next line that gets through. The oldest go past the bound.
std::deque<std::string> s_held;
constexpr size_t k_heldLines = 32;

// Log::Lock held, so no line is written between the look and the move.
void KeepSharedLogBounded(size_t adding)
{
    s_unchecked += adding;
    if (s_unchecked < k_sharedLogCheckEvery)
        return;
    s_unchecked = 0;
    char path[1024];
    struct stat status{};
    if (!Velmoran::Log::MakeLogPath(0, k_sharedLogName, path, sizeof path, false) ||
        ::lstat(path, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < k_sharedLogLimit)
        return;
    const std::string older = std::string(path) + ".old";
    (void)std::rename(path, older.c_str()); // a log that cannot be moved grows on, as before
}

} // namespace

const char* GetDownloaderLogName()
{
    return k_sharedLogName;
}

void WriteDownloaderLogLine(const std::string& text)
{
    if (!Velmoran::Log::Lock(0))
        return;
    KeepSharedLogBounded(text.size() + 1);
    while (!s_held.empty() && Velmoran::Log::Printf(0, k_sharedLogName, "%s\n", s_held.front().c_str()))
        s_held.pop_front();
    if (!s_held.empty() || !Velmoran::Log::Printf(0, k_sharedLogName, "%s\n", text.c_str()))
    {
        s_held.push_back(text);
        if (s_held.size() > k_heldLines)
            s_held.pop_front();
    }
    Velmoran::Log::Flush();
    Velmoran::Log::Unlock();
}

void SetDownloaderLogEnabled(bool enabled)
{
    Settings().enabled = enabled;
}

void SetDownloaderLogLevel(uint32_t level)
{
    Settings().level = level;
}

std::string MakeUniqueLogFolder(const std::string& folder)
{
    auto& settings = Settings();
    std::lock_guard lock(settings.mutex);
    if (const auto found = settings.folderMap.find(folder); found != settings.folderMap.end())
        return found->second;
    const std::string stem = folder.empty() ? folder : folder.substr(0, folder.size() - 1);
    std::string candidate;
    for (int i = 0; i <= k_lastFolderSuffix; ++i)
    {
        candidate = stem;
        if (i > 0)
            candidate += '-' + std::to_string(i);
        candidate += '/';
        char place[512];
        if (!Velmoran::Log::MakeLogPath(0, (candidate + "dummy.txt").c_str(), place, sizeof place, false))
            continue;
        std::string placeFolder = place;
        placeFolder.resize(placeFolder.find_last_of('/') == std::string::npos ? 0 : placeFolder.find_last_of('/'));
        if (!Velmoran::File::IsDirectory(placeFolder.c_str()))
            break;
    }
    settings.folderMap[folder] = candidate;
    return candidate;
}

void DownloaderLog::Open(const std::string& subfolder, const std::string& fileName)
{
    auto& settings = Settings();
    if (!settings.enabled)
        return;
    std::string path = settings.baseFolder;
    if (!subfolder.empty())
        path = MakeUniqueLogFolder(path + subfolder + "/");
    m_sPath = path + fileName;
}

void DownloaderLog::Write(const std::string& text) const
{
    if (Settings().enabled && !m_sPath.empty())
    {
        Velmoran::Log::Printf(0, m_sPath.c_str(), "%s\n", text.c_str());
        Velmoran::Log::Flush();
    }
}

void DownloaderLog::WriteLevel(uint32_t level, const std::string& text) const
{
    if (Settings().enabled && !m_sPath.empty() && level <= Settings().level)
    {
        Velmoran::Log::Printf(0, m_sPath.c_str(), "%s (L:%d)\n", text.c_str(), static_cast<int>(level));
        Velmoran::Log::Flush();
    }
}

} // namespace Velmoran::Downloader
