// A downloader clock for tests: the tick and the wall clock stand still until the test moves
// them. Installed for the object's lifetime.
//
// Threading: read from any thread; moved by the test thread only.
#pragma once

#include "downloader/DownloaderClockInternal.h"

#include <atomic>
#include <cstdint>

namespace Velmoran::Testing
{

class FakeDownloaderClock
{
public:
    // Far from 0, so that windows reaching back a minute stay in range.
    explicit FakeDownloaderClock(uint64_t startNanoseconds = 1000000000000ull) : m_now(startNanoseconds)
    {
        Downloader::ReplaceClock(&m_source);
    }
    ~FakeDownloaderClock() { Downloader::ReplaceClock(nullptr); }
    FakeDownloaderClock(const FakeDownloaderClock&) = delete;
    FakeDownloaderClock& operator=(const FakeDownloaderClock&) = delete;

    uint64_t Now() const { return m_now; }
    void Set(uint64_t nanoseconds) { m_now = nanoseconds; }
    void AdvanceMilliseconds(uint64_t milliseconds) { m_now += milliseconds * 1000000; }

private:
    static uint64_t Tick(void* context) { return static_cast<FakeDownloaderClock*>(context)->m_now; }
    // The wall clock moves with the tick.
    static int64_t Wall(void* context) { return static_cast<int64_t>(Tick(context)); }

    std::atomic<uint64_t> m_now;
    Downloader::ClockSource m_source{.tickNanoseconds = Tick, .currentTime = Wall, .context = this};
};

} // namespace Velmoran::Testing
