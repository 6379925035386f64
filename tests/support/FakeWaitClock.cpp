/*
 * Replaces the WaitClock source with one that reads and moves m_now, so a sleep of 50 at 1000
 * returns at once with the clock at 1050; the destructor takes the source out again.
 */
#include "tests/support/FakeWaitClock.h"

namespace Velmoran::Testing
{

FakeWaitClock::FakeWaitClock(uint32_t start) : m_now(start)
{
    WaitClock::Source source;
    source.tickMilliseconds = [](void* context) { return static_cast<FakeWaitClock*>(context)->m_now; };
    source.sleep = [](void* context, uint32_t milliseconds)
    {
        auto* clock = static_cast<FakeWaitClock*>(context);
        clock->m_sleeps.push_back(milliseconds);
        clock->m_now += milliseconds;
    };
    // The callbacks reach the object through this pointer, so it must stay at one address while
    // installed.
    source.context = this;
    WaitClock::Replace(&source);
}

FakeWaitClock::~FakeWaitClock()
{
    WaitClock::Replace(nullptr);
}

} // namespace Velmoran::Testing
