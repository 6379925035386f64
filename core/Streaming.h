// What the file system needs of the streaming file layer. Until that layer is built these are
// stand-ins: no path is streamed and the controls do nothing.
//
// Threading: every function may be called from any thread.
#pragma once

#include <cstdint>

namespace Velmoran
{

bool IsStreamingInitialized();
// True when the streaming storage holds a record for the file; a null path is never streamed.
bool IsStreamedPath(const char* path);
// Rewrites a streamed file's path into its ".part" storage path; other paths stay unchanged.
void ToStreamingPartPath(char* path, uint32_t size);
void SetBackgroundDownload(bool on, bool reset);
void SetBackgroundDownloadThrottle(uint32_t baseDelayMs, uint32_t divisor);
void ClearStreamingFileStates();
// The statistics text for the tracker report; empty while nothing streams.
const char* GetStreamingStatistics();

} // namespace Velmoran
