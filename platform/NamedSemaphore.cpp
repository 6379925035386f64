#include "platform/NamedSemaphore.h"

#include <fcntl.h>

#include <mutex>

namespace Velmoran::Platform
{

namespace
{
// The C library keeps its table of opened semaphores under a lock of its own, which
// ThreadSanitizer cannot see: opens and closes from several threads were reported as races on
// that table. Taking ours around them makes the ordering visible and costs nothing that matters.
std::mutex s_tableLock;
} // namespace

sem_t* CreateNamedSemaphore(const char* name, unsigned int mode, unsigned int initialCount)
{
    const std::lock_guard<std::mutex> lock(s_tableLock);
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
        const std::lock_guard<std::mutex> lock(s_tableLock);
        sem_close(semaphore);
    }
}

} // namespace Velmoran::Platform
