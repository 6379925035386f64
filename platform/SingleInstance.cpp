#include "platform/SingleInstance.h"

#include "platform/Folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Velmoran::Platform
{

namespace
{

// Names are product texts (blanks, parentheses, any length); the files are named after a hash
// so that every name gives a short, plain file name and a socket path that fits.
std::string FileStem(const std::string& name)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : name)
        hash = (hash ^ c) * 0x100000001B3ull;
    char stem[48];
    std::snprintf(stem, sizeof stem, "velmoran-instance-%016llx", static_cast<unsigned long long>(hash));
    return stem;
}

std::string PathFor(const std::string& name, const char* extension)
{
    std::string folder;
    if (!GetPerUserFolder(folder))
        return {};
    return folder + "/" + FileStem(name) + extension;
}

bool MakeAddress(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool IsSameUser(int connection)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           peer.uid == geteuid();
}

// Tells the holder of the name to come forward; nothing more is said.
void WakeHolder(const std::string& path)
{
    sockaddr_un address;
    if (!MakeAddress(path, address))
        return;
    int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0)
        return;
    // The listener may belong to someone else when the folder was not ours; only a holder of
    // this user is told anything.
    if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        IsSameUser(connection))
    {
        const char wake = 'w';
        (void)send(connection, &wake, 1, MSG_NOSIGNAL);
    }
    close(connection);
}

} // namespace

SingleInstance::SingleInstance(std::string name, std::function<void()> onWake)
    : m_name(std::move(name)), m_onWake(std::move(onWake))
{
}

SingleInstance::~SingleInstance()
{
    Release();
}

std::string SingleInstance::LockPath(const std::string& name)
{
    return PathFor(name, ".lock");
}

std::string SingleInstance::SocketPath(const std::string& name)
{
    return PathFor(name, ".socket");
}

bool SingleInstance::CheckOtherInstance()
{
    if (m_lock >= 0)
        return false;
    std::string lockPath = LockPath(m_name);
    if (lockPath.empty())
        return false;
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0)
        return false;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0)
    {
        bool held = errno == EWOULDBLOCK;
        close(lock);
        if (held)
            WakeHolder(SocketPath(m_name));
        return held;
    }
    m_lock = lock;
    if (Listen(SocketPath(m_name)))
        MainThreadQueue::Get().Perform([this] { MainThreadQueue::Get().AddSource(this); }, true);
    return false;
}

// Only the holder of the lock gets here, so a socket file left at the path is a dead holder's.
bool SingleInstance::Listen(const std::string& path)
{
    sockaddr_un address;
    if (!MakeAddress(path, address))
        return false;
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return false;
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0)
    {
        close(listener);
        return false;
    }
    m_listener = listener;
    return true;
}

void SingleInstance::Release()
{
    if (m_listener >= 0)
    {
        MainThreadQueue::Get().Perform([this] { MainThreadQueue::Get().RemoveSource(this); }, true);
        close(m_listener);
        m_listener = -1;
        unlink(SocketPath(m_name).c_str());
    }
    if (m_lock >= 0)
    {
        // Closing the descriptor drops the lock; the lock file itself stays, so that two
        // claimants never lock two different files under one name.
        close(m_lock);
        m_lock = -1;
    }
}

size_t SingleInstance::Prepare(pollfd* fds, size_t room, int&)
{
    if (m_listener < 0 || room == 0)
        return 0;
    fds[0] = {m_listener, POLLIN, 0};
    return 1;
}

void SingleInstance::Dispatch(const pollfd* fds, size_t count)
{
    if (count == 0 || !(fds[0].revents & POLLIN))
        return;
    int connection;
    while ((connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
    {
        bool wake = IsSameUser(connection);
        close(connection);
        if (wake && m_onWake)
            m_onWake();
    }
}

} // namespace Velmoran::Platform
