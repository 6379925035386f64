#include "core/Streaming.h"

#include <atomic>

namespace Velmoran
{

namespace
{

std::atomic<const StreamingHooks*> s_hooks{nullptr};

// The installed hook of that slot, or null.
template <class Hook>
Hook Installed(Hook StreamingHooks::*slot)
{
    const StreamingHooks* hooks = s_hooks.load(std::memory_order_acquire);
    return hooks ? hooks->*slot : nullptr;
}

} // namespace

void InstallStreamingHooks(const StreamingHooks* hooks)
{
    s_hooks.store(hooks, std::memory_order_release);
}

bool IsStreamingInitialized()
{
    auto hook = Installed(&StreamingHooks::isInitialized);
    return hook && hook();
}

bool IsStreamedPath(const char* path)
{
    auto hook = Installed(&StreamingHooks::isStreamedPath);
    return path && hook && hook(path);
}

void ToStreamingPartPath(char* path, uint32_t size)
{
    if (auto hook = Installed(&StreamingHooks::toPartPath))
    {
        hook(path, size);
    }
}

void SetBackgroundDownload(bool on, bool reset)
{
    if (auto hook = Installed(&StreamingHooks::setBackgroundDownload))
    {
        hook(on, reset);
    }
}

void SetBackgroundDownloadThrottle(uint32_t baseDelayMs, uint32_t divisor)
{
    if (auto hook = Installed(&StreamingHooks::setBackgroundDownloadThrottle))
    {
        hook(baseDelayMs, divisor);
    }
}

void ClearStreamingFileStates()
{
    if (auto hook = Installed(&StreamingHooks::clearFileStates))
    {
        hook();
    }
}

uint32_t GetStreamingQueueLength(int32_t priority)
{
    auto hook = Installed(&StreamingHooks::queueLength);
    return hook && priority >= 0 && priority <= 5 ? hook(priority) : 0;
}

const char* GetStreamingStatistics()
{
    auto hook = Installed(&StreamingHooks::statistics);
    const char* text = hook ? hook() : nullptr;
    return text ? text : "";
}

bool PreloadStreamedFile(const char* path)
{
    auto hook = Installed(&StreamingHooks::preloadStreamedFile);
    return !hook || hook(path);
}

bool PrefetchStreamedRange(File::FileHandle* handle, uint64_t offset, uint32_t size, uint32_t priority,
                           const char* name)
{
    auto hook = Installed(&StreamingHooks::prefetchStreamedRange);
    return !hook || hook(handle, offset, size, priority, name);
}

int32_t GetStreamedRangeState(const char* file, uint64_t offset, uint32_t size, const char* name,
                              uint32_t priority)
{
    auto hook = Installed(&StreamingHooks::getStreamedRangeState);
    return hook ? hook(file, offset, size, name, priority) : k_rangeUnknown;
}

} // namespace Velmoran
