#include "core/Event.h"

#include "core/String.h"
#include "core/Thread.h"
#include "core/Time.h"
#include "platform/NamedSemaphore.h"

#include <cerrno>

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
    const uint32_t start = Time::GetTickMilliseconds();
    for (;;)
    {
        if (sem_trywait(event->m_semaphore) == 0)
        {
            return event;
        }
        if (Time::GetTickMilliseconds() - start >= timeoutMilliseconds)
        {
            return nullptr;
        }
        Thread::Sleep(1);
    }
}

void Destroy(REvent* event)
{
    // The name is not unlinked here: it went at creation and may belong to a newer event now.
    Platform::CloseNamedSemaphore(event->m_semaphore);
    event->m_semaphore = nullptr;
}

} // namespace Velmoran::Event
