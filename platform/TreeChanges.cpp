/*
 * Calls one process-wide observer, when set, with each change noted.
 */
#include "platform/TreeChanges.h"

#include <atomic>

namespace Velmoran::Platform
{

namespace
{

std::atomic<TreeChangeObserver> s_observer{nullptr};

} // namespace

void SetTreeChangeObserver(TreeChangeObserver observer)
{
    s_observer = observer;
}

void NoteTreeChange(const char* call, const char* path)
{
    // Loaded once, so the pointer tested is the one called even if it is replaced meanwhile.
    if (TreeChangeObserver observer = s_observer.load())
        observer(call, path);
}

} // namespace Velmoran::Platform
