/*
 * Forwards streaming calls to the hooks of the installed table and falls back to a default where a
 * hook is null. A function fetches its hook once from s_hooks, tests that local copy and calls
 * through the same copy, so a table installed in between cannot turn the tested pointer null.
 * s_hooks is the only state kept here; arguments and results otherwise pass straight through. The
 * defaults let callers carry on as if files were ordinary local ones.
 */
#include "core/Streaming.h"

#include "core/HookTable.h"
#include "core/WaitClock.h"

namespace Velmoran
{

namespace
{

HookTable<StreamingHooks> s_hooks;

} // namespace

void CancelStreamingRequests()
{
    if (auto hook = s_hooks.Get(&StreamingHooks::cancelRequests))
    {
        hook();
    }
}

void ResumeStreamingRequests()
{
    if (auto hook = s_hooks.Get(&StreamingHooks::resumeRequests))
    {
        hook();
    }
}

void InstallStreamingHooks(const StreamingHooks* hooks)
{
    s_hooks.Install(hooks);
}

bool IsStreamingInitialized()
{
    auto hook = s_hooks.Get(&StreamingHooks::isInitialized);
    return hook && hook();
}

bool IsStreamedPath(const char* path)
{
    auto hook = s_hooks.Get(&StreamingHooks::isStreamedPath);
    // The path is tested before the call, so the hook never receives null.
    return path && hook && hook(path);
}

void ToStreamingPartPath(char* path, uint32_t size)
{
    if (auto hook = s_hooks.Get(&StreamingHooks::toPartPath))
    {
        hook(path, size);
    }
}

void SetBackgroundDownload(bool on, bool reset)
{
    if (auto hook = s_hooks.Get(&StreamingHooks::setBackgroundDownload))
    {
        hook(on, reset);
    }
}

void SetBackgroundDownloadThrottle(uint32_t baseDelayMs, uint32_t divisor)
{
    if (auto hook = s_hooks.Get(&StreamingHooks::setBackgroundDownloadThrottle))
    {
        hook(baseDelayMs, divisor);
    }
}

void ClearStreamingFileStates()
{
    if (auto hook = s_hooks.Get(&StreamingHooks::clearFileStates))
    {
        hook();
    }
}

uint32_t GetStreamingQueueLength(int32_t priority)
{
    auto hook = s_hooks.Get(&StreamingHooks::queueLength);
    // The hook sees only priorities 0 to 5; 6 or -1 gives 0 without a call.
    return hook && priority >= 0 && priority <= 5 ? hook(priority) : 0;
}

const char* GetStreamingStatistics()
{
    auto hook = s_hooks.Get(&StreamingHooks::statistics);
    const char* text = hook ? hook() : nullptr;
    // Covers both a missing hook and a hook that returns null, so callers can print the result
    // untested.
    return text ? text : "";
}

bool PreloadStreamedFile(const char* path)
{
    auto hook = s_hooks.Get(&StreamingHooks::preloadStreamedFile);
    // A missing hook counts as success here and in PrefetchStreamedRange, but as false in
    // DiscardStreamedRange, where true means stored chunks were dropped.
    return !hook || hook(path);
}

bool PrefetchStreamedRange(File::FileHandle* handle, uint64_t offset, uint32_t size, uint32_t priority,
                           const char* name)
{
    auto hook = s_hooks.Get(&StreamingHooks::prefetchStreamedRange);
    return !hook || hook(handle, offset, size, priority, name);
}

bool DiscardStreamedRange(File::FileHandle* handle, uint64_t offset, uint64_t size)
{
    auto hook = s_hooks.Get(&StreamingHooks::discardStreamedRange);
    return hook && hook(handle, offset, size);
}

int32_t GetStreamedRangeState(const char* file, uint64_t offset, uint32_t size, const char* name,
                              uint32_t priority)
{
    auto hook = s_hooks.Get(&StreamingHooks::getStreamedRangeState);
    return hook ? hook(file, offset, size, name, priority) : k_rangeUnknown;
}

uint64_t GetStreamingChangeCount()
{
    auto hook = s_hooks.Get(&StreamingHooks::changeCount);
    return hook ? hook() : 0;
}

void WaitForStreamingChange(uint64_t seen, uint32_t timeoutMs)
{
    if (auto hook = s_hooks.Get(&StreamingHooks::waitForChange))
        hook(seen, timeoutMs);
    else
        WaitClock::Sleep(timeoutMs);
}

} // namespace Velmoran
