// Shared between the thread facility and thread-local storage only: the facility's start sets
// up the key-table lock and creates its self slot before the facility counts as started.
#pragma once

#include "core/ThreadLocalStorage.h"

namespace Velmoran::ThreadLocalStorage::Internal
{

extern pthread_mutex_t s_keyTableLock;

// CreateKey without starting the thread facility first.
bool CreateKeyUnstarted(Key& key, DestroyFunction destroy);

} // namespace Velmoran::ThreadLocalStorage::Internal
