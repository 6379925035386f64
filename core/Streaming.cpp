#include "core/Streaming.h"

namespace Velmoran
{

bool IsStreamingInitialized()
{
    return false;
}

bool IsStreamedPath(const char*)
{
    return false;
}

void ToStreamingPartPath(char*, uint32_t) {}

void SetBackgroundDownload(bool, bool) {}

void SetBackgroundDownloadThrottle(uint32_t, uint32_t) {}

void ClearStreamingFileStates() {}

const char* GetStreamingStatistics()
{
    return "";
}

} // namespace Velmoran
