#include "platform/NamedSemaphore.h"

#include <fcntl.h>

namespace Velmoran::Platform
{

sem_t* CreateNamedSemaphore(const char* name, unsigned int mode, unsigned int initialCount)
{
    sem_t* semaphore = sem_open(name, O_CREAT | O_EXCL, mode, initialCount);
    if (semaphore == SEM_FAILED)
    {
        return nullptr;
    }
    // Only this open handle keeps the semaphore now; nothing to clean up after a crash.
    sem_unlink(name);
    return semaphore;
}

void CloseNamedSemaphore(sem_t* semaphore)
{
    if (semaphore)
    {
        sem_close(semaphore);
    }
}

} // namespace Velmoran::Platform
