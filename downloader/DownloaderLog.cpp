#include "downloader/DownloaderLogInternal.h"

#include "core/File.h"
#include "core/Log.h"

#include <atomic>
#include <map>
#include <mutex>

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

} // namespace

const char* GetDownloaderLogName()
{
    return k_sharedLogName;
}

void WriteDownloaderLogLine(const std::string& text)
{
    Velmoran::Log::Printf(0, k_sharedLogName, "%s\n", text.c_str());
    Velmoran::Log::Flush();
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
