// How fast the background downloads bring data in, for the progress display, and the short
// statistics text of a streamed install. One process-wide meter: three byte counters (requested
// for download, found local, downloaded), a ring of samples of the downloaded counter taken at
// most every 101 ms, and the registered progress reporting hook, called once the meter has run for
// 5000 ms.
//
// Threading: any thread. The counters are atomic and the ring has a small lock of its own; the
// hook runs on whichever thread updated the meter, outside that lock, and must only format
// and post.
#pragma once

#include <cstdint>
#include <string>

namespace Velmoran::Streaming
{

// Where the meter's reports go: the transfer display of the program above.
struct StreamingProgressHooks
{
    void (*reportTransfer)(int64_t requested, int64_t local, int64_t downloaded, uint32_t rate) = nullptr;
};
// Null (or a null hook) switches the reports off. The table is not copied.
void InstallStreamingProgressHooks(const StreamingProgressHooks* hooks);

// Bytes of chunks that left missing for download, and of chunks written without ever being
// requested: what done (local + downloaded) is counted against.
void RateMeterAddRequested(int64_t bytes);
void RateMeterAddDownloaded(int32_t bytes);
void RateMeterAddLocal(int64_t bytes);
void RateMeterStart();
void RateMeterStop(bool reset);
void RateMeterReset();
void RateMeterReport();
// Bytes per second, in steps of 1000.
[[nodiscard]] uint32_t GetStreamingRate();
// "b,RATE" and ",NAME,CHOSEN,ACTIVE" for every server of the manifest store that was chosen.
[[nodiscard]] std::string StreamingStatisticsText();

// The millisecond tick the meter reads; null takes the system's back. For tests.
void SetRateMeterClock(uint32_t (*tick)());

} // namespace Velmoran::Streaming
