#pragma once
// One running instance per name and user: the first process to claim a name holds a lock
// (flock) on a file in the per-user folder and listens on a Unix socket beside it; a later
// process that finds the name held wakes the holder over that socket and learns that another
// instance runs. The lock goes with its process, so a crashed holder never blocks the name. Only
// connections from processes of the same user wake the holder.
//
// Threading: create, claim and destroy on the main thread (the wake-ups are served by the main
// thread's loop, MainThreadQueue, and the handler runs there).

#include "platform/MainThreadQueue.h"

#include <functional>
#include <string>

namespace Velmoran::Platform
{

class SingleInstance final : private MainLoopSource
{
public:
    // `onWake` runs on the main thread each time another process of this user claims the name
    // while this one holds it.
    SingleInstance(std::string name, std::function<void()> onWake);
    // Gives up the claim.
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another process holds the name (it has been woken, when it could be reached).
    // Otherwise this process claims the name and the answer is false; a claim that cannot be set
    // up (no per-user folder, no socket) also answers false, so a program still starts.
    bool CheckOtherInstance();
    // Gives up the claim, so that another process (a replacement of this program) can take it.
    void Release();
    bool IsRegistered() const { return m_listener >= 0; }

    // The files of a name: the lock file and the socket beside it. Empty when there is no
    // per-user folder.
    static std::string LockPath(const std::string& name);
    static std::string SocketPath(const std::string& name);

private:
    size_t Prepare(pollfd* fds, size_t room, int& timeoutMs) override;
    void Dispatch(const pollfd* fds, size_t count) override;
    bool Listen(const std::string& path);

    std::string m_name;
    std::function<void()> m_onWake;
    int m_lock = -1;
    int m_listener = -1;
};

} // namespace Velmoran::Platform
