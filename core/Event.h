// REvent: an auto-reset event over a named semaphore, safe between threads. At most one signal
// stays pending: signalling twice before a wait wakes one waiter once. Create, wait, signal
// and destroy only through the functions below; an event must not be waited on once destroyed.
#pragma once

#include <cstdint>
#include <semaphore.h>

struct REvent
{
    sem_t* m_semaphore;
    uint32_t m_number; // the number its name was made with
};

namespace Velmoran::Event
{

// The default name format: the program's identifier prefix and the event number.
constexpr const char* k_defaultNameFormat = "/com.velmoran.orrenhold.event-%08x";

// CreateNamed with the default format.
sem_t* Create(REvent* event);

// Creates the semaphore (count 0, mode 0600) exclusively under format formatted with a
// tick-based number, taking a new number while the name is taken. Returns the semaphore, or
// null (errno set) when the system refuses it for another reason.
sem_t* CreateNamed(REvent* event, const char* format);

// Takes a pending signal, if any, then posts.
void Signal(REvent* event);

// Waits until signalled and consumes the signal; a wait interrupted by a signal handler is
// restarted, any other failure returns at once.
void Wait(REvent* event);

// The event when it was signalled within the time-out (the signal consumed), null on time-out.
// 0 makes one try; otherwise the thread sleeps in the kernel until the signal or the deadline,
// measured on the monotonic clock.
REvent* TimedWait(uint32_t timeoutMilliseconds, REvent* event);

// Closes the semaphore. Its name was removed when it was created.
void Destroy(REvent* event);

} // namespace Velmoran::Event
