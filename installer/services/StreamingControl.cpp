/*
 * Forwards the install's requests to the streaming layer, its read-ahead cache and the downloader.
 * Two pieces of shared state link the functions: the streaming flag, which EnableStreaming sets,
 * and the session handle, which StartStreamingDownloader clears when the session cannot run, so
 * that later start and pause calls do nothing. StreamedReadFailures turns the calling thread's
 * error chain into a list of distinct texts.
 */
#include "installer/services/StreamingControl.h"

#include "core/Error.h"
#include "core/File.h"
#include "downloader/DownloaderApi.h"
#include "installer/services/InstallerStartup.h"
#include "streaming/PrereadCache.h"
#include "streaming/StreamingLayer.h"

#include <algorithm>

bool InitializeStreaming(const std::string& manifestPath, const std::string& dataFolder)
{
    return Velmoran::Streaming::InitializeStreaming(manifestPath.c_str(), nullptr, nullptr,
                                                    dataFolder.empty() ? nullptr : dataFolder.c_str(), 0);
}

bool InitializePrereadCache(uint32_t blockSize, uint64_t totalSize)
{
    return Velmoran::Streaming::InitializePrereadCache(blockSize, totalSize);
}

void ShutdownPrereadCache()
{
    Velmoran::Streaming::ShutdownPrereadCache();
}

bool EnableStreaming(const std::string& manifestPath)
{
    const bool started = Velmoran::File::IsFile(manifestPath.c_str()) &&
                         Velmoran::Streaming::InitializeStreaming(manifestPath.c_str(), nullptr, nullptr, nullptr, 0);
    // Runs after a failure as well, so the flag matches the value returned.
    SetStreaming(started);
    return started;
}

void StartStreamingDownloader()
{
    namespace D = Velmoran::Downloader;
    D::DownloaderHandle* session = GetDownloaderSession();
    if (session == nullptr)
        return;
    if (D::DownloaderIsIdle(session) == 0)
    {
        D::DownloaderResume(session);
        return;
    }
    // The order matters, and the first 0 skips the rest: a session that was not added is neither
    // configured nor started.
    if (D::DownloaderAddSession(session, nullptr, nullptr, nullptr, nullptr, nullptr) == 0 ||
        D::DownloaderConfigure(nullptr, nullptr, 0, nullptr, GetDownloaderCompletionEvent(), nullptr, nullptr,
                               nullptr) == 0 ||
        D::DownloaderStart() == 0)
    {
        D::DownloaderDestroySession(session);
        // The destroyed handle must be forgotten, or PauseStreamingDownloader would pass it on to
        // the downloader.
        SetDownloaderSession(nullptr);
    }
}

void PauseStreamingDownloader()
{
    if (Velmoran::Downloader::DownloaderHandle* session = GetDownloaderSession())
        Velmoran::Downloader::DownloaderPause(session, 1);
}

std::vector<std::string> StreamedReadFailures()
{
    std::vector<Velmoran::ErrorEntry*> entries;
    Velmoran::CollectErrors(Velmoran::GetErrorChain(), Velmoran::k_errorDomainStreamingDownload, entries);
    // The backward walk puts the oldest first: entries B, A, A are read as A, A, B and give A, B.
    // An entry without a message counts as an empty text.
    std::vector<std::string> texts;
    // Each failed read of the same server records the same text: the player reads it once.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    {
        const std::string text = (*it)->m_message ? (*it)->m_message : "";
        if (std::find(texts.begin(), texts.end(), text) == texts.end())
            texts.push_back(text);
    }
    return texts;
}
