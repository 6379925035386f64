/*
 * Wraps a function and its argument in a closure for the main-thread queue or a new thread. Only
 * the pointer is captured, so what it points to must outlive the call.
 */
#include "installer/services/MainThreadBridge.h"

#include "platform/MainThreadQueue.h"

void RunOnMainThread(MainThreadFunction function, void* argument, bool wait)
{
    Velmoran::Platform::MainThreadQueue& queue = Velmoran::Platform::MainThreadQueue::Get();
    auto call = [function, argument] { function(argument); };
    if (wait)
    {
        queue.Perform(call, true);
    }
    else
    {
        queue.Post(call);
    }
}

bool RunInThread(MainThreadFunction function, void* argument)
{
    return Velmoran::Platform::MainThreadQueue::StartThread([function, argument] { function(argument); });
}
