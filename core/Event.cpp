#include "core/Event.h"

#include "core/String.h"
#include "core/Time.h"
#include "platform/NamedSemaphore.h"

#include <cerrno>
#include <ctime>

namespace Velmoran::Event
{

sem_t* Create(REvent* event)
{
    return CreateNamed(event, k_defaultNameFormat);
}

sem_t* CreateNamed(REvent* event, const char* format)
{
    event->m_semaphore = nullptr;
    // Semaphore names live in one namespace rooted at '/'.
    const bool rooted = format && format[0] == '/';
    for (;;)
    {
        event->m_number = static_cast<uint32_t>(Time::GetTickNanoseconds());
        char name[1024];
        name[0] = '/';
        String::Format(name + (rooted ? 0 : 1), sizeof name - 1, format ? format : "", event->m_number);
        event->m_semaphore = Platform::CreateNamedSemaphore(name, 0600, 0);
        if (event->m_semaphore || errno != EEXIST)
        {
            return event->m_semaphore;
        }
    }
}

void Signal(REvent* event)
{
    sem_trywait(event->m_semaphore);
    sem_post(event->m_semaphore);
}

void Wait(REvent* event)
{
    while (sem_wait(event->m_semaphore) != 0 && errno == EINTR)
    {
    }
}

REvent* TimedWait(uint32_t timeoutMilliseconds, REvent* event)
{
    if (sem_trywait(event->m_semaphore) == 0)
    {
        return event;
    }
    if (timeoutMilliseconds == 0)
    {
        return nullptr;
    }
    // The deadline is on the monotonic clock so that a change of the wall clock neither cuts a
    // wait short nor stretches it.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMilliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMilliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;)
    {
        if (sem_clockwait(event->m_semaphore, CLOCK_MONOTONIC, &deadline) == 0)
        {
            return event;
        }
        if (errno != EINTR)
        {
            return nullptr;
        }
    }
}

void Destroy(REvent* event)
{
    // The name is not unlinked here: it went at creation and may belong to a newer event now.
    Platform::CloseNamedSemaphore(event->m_semaphore);
    event->m_semaphore = nullptr;
}

} // namespace Velmoran::Event
