// Stand-in for the system's named semaphores as the core uses them: opened exclusively by
// name and unlinked at once, so no name is left behind in the system's namespace even when the
// process dies. The semaphore itself lives until it is closed. Safe from any thread.
#pragma once

#include <semaphore.h>

namespace Velmoran::Platform
{

// Creates a semaphore with the initial count, failing when the name exists (errno EEXIST).
// A name must start with '/' and hold no other '/'. Returns null on failure, errno set.
sem_t* CreateNamedSemaphore(const char* name, unsigned int mode, unsigned int initialCount);

// Closes a semaphore of CreateNamedSemaphore; null is ignored.
void CloseNamedSemaphore(sem_t* semaphore);

} // namespace Velmoran::Platform
