// A wait clock for tests: time stands still except when the code under test sleeps, which moves
// it forward by the time asked at once. Installed for the object's lifetime.
//
// Threading: one test thread; the sleeps it records must come from the thread that reads them.
#pragma once

#include "core/WaitClock.h"

#include <cstdint>
#include <vector>

namespace Velmoran::Testing
{

class FakeWaitClock
{
public:
    explicit FakeWaitClock(uint32_t start = 1000);
    ~FakeWaitClock();
    FakeWaitClock(const FakeWaitClock&) = delete;
    FakeWaitClock& operator=(const FakeWaitClock&) = delete;

    uint32_t Now() const { return m_now; }
    void Advance(uint32_t milliseconds) { m_now += milliseconds; }
    // Every sleep asked for, in order.
    const std::vector<uint32_t>& Sleeps() const { return m_sleeps; }

private:
    uint32_t m_now;
    std::vector<uint32_t> m_sleeps;
};

} // namespace Velmoran::Testing
