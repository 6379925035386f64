#include "platform/ui/gtk/GtkBackendInternal.h"

#include "platform/MainThreadQueue.h"

#include <gtk/gtk.h>

#include <cassert>
#include <vector>

// The main-thread queue turned by GLib's main context: one source whose prepare, check and
// dispatch are the queue's turn.

namespace Velmoran::UI
{

namespace
{

using Platform::MainThreadQueue;

// The queue's turn between the source's prepare, check and dispatch.
struct QueueLoop
{
    MainThreadQueue::Turn turn;
    std::vector<GPollFD> polls; // registered with the source
    gint64 deadline = -1;       // monotonic microseconds, -1: none
};

QueueLoop* s_queueLoop = nullptr;

bool SamePolls(const std::vector<GPollFD>& polls, const std::vector<pollfd>& fds)
{
    if (polls.size() != fds.size())
        return false;
    for (size_t i = 0; i < fds.size(); ++i)
        if (polls[i].fd != fds[i].fd || polls[i].events != static_cast<gushort>(fds[i].events))
            return false;
    return true;
}

gboolean PrepareQueue(GSource* source, gint* timeout)
{
    QueueLoop& loop = *s_queueLoop;
    loop.turn = MainThreadQueue::Get().PrepareTurn(-1);
    // Changing the source's descriptors wakes the context up, so they change only when the
    // queue's do.
    if (!SamePolls(loop.polls, loop.turn.fds))
    {
        for (GPollFD& poll : loop.polls)
            g_source_remove_poll(source, &poll);
        loop.polls.resize(loop.turn.fds.size());
        for (size_t i = 0; i < loop.polls.size(); ++i)
        {
            // GLib's poll flags are poll(2)'s on this system.
            loop.polls[i] = {.fd = loop.turn.fds[i].fd,
                             .events = static_cast<gushort>(loop.turn.fds[i].events),
                             .revents = 0};
            g_source_add_poll(source, &loop.polls[i]);
        }
    }
    *timeout = loop.turn.timeoutMs;
    loop.deadline =
        loop.turn.timeoutMs < 0 ? -1 : g_get_monotonic_time() + gint64(loop.turn.timeoutMs) * 1000;
    return loop.turn.timeoutMs == 0;
}

gboolean CheckQueue(GSource*)
{
    QueueLoop& loop = *s_queueLoop;
    for (size_t i = 0; i < loop.polls.size() && i < loop.turn.fds.size(); ++i)
        loop.turn.fds[i].revents = static_cast<short>(loop.polls[i].revents);
    if (MainThreadQueue::Get().HasWork(loop.turn))
        return TRUE;
    return loop.deadline >= 0 && g_get_monotonic_time() >= loop.deadline;
}

gboolean DispatchQueue(GSource*, GSourceFunc, gpointer)
{
    // A task may turn the context again, which prepares a new turn meanwhile.
    const MainThreadQueue::Turn turn = std::move(s_queueLoop->turn);
    MainThreadQueue::Get().DispatchTurn(turn);
    return G_SOURCE_CONTINUE;
}

GSourceFuncs s_queueFuncs = {
    .prepare = PrepareQueue,
    .check = CheckQueue,
    .dispatch = DispatchQueue,
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

} // namespace

bool StartGtkLoop()
{
    VELMORAN_ASSERT_MAIN_THREAD();
    if (s_queueLoop != nullptr)
        return true;
    if (!gtk_init_check(nullptr, nullptr))
        return false;
    s_queueLoop = new QueueLoop;
    GSource* source = g_source_new(&s_queueFuncs, sizeof(GSource));
    // Tasks open modal runs, which turn the context inside the source's dispatch.
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    MainThreadQueue::Get().SetForeignLoop([] { g_main_context_iteration(nullptr, TRUE); });
    return true;
}

} // namespace Velmoran::UI
