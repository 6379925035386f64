// The clock and the sleep of waits that end at a deadline, such as the retries of a delete or a
// move that the system refused. They are the monotonic millisecond tick and Thread::Sleep unless a
// test puts a source of its own in place, so that minutes of waiting run at once and the
// deadline is met on a known attempt.
//
// Threading: the calls may come from any thread; replace the source only while no wait runs.
#pragma once

#include <cstdint>

namespace Velmoran::WaitClock
{

struct Source
{
    uint32_t (*tickMilliseconds)(void* context) = nullptr;
    void (*sleep)(void* context, uint32_t milliseconds) = nullptr;
    void* context = nullptr;
};

// Low 32 bits of a monotonic millisecond count: compare differences, not values.
uint32_t GetTickMilliseconds();
void Sleep(uint32_t milliseconds);

// Puts the source in place; null (or a source with an empty field) restores the system's.
void Replace(const Source* source);

} // namespace Velmoran::WaitClock
