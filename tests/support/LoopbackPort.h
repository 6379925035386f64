// A port on 127.0.0.1 that nothing listens on at the moment of the call, for a test's own server
// (or for a connection that must be refused). No state.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmoran::Testing
{

// type: SOCK_STREAM or SOCK_DGRAM.
inline uint16_t FreeLoopbackPort(int type = SOCK_STREAM)
{
    const int probe = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    close(probe);
    return bound ? ntohs(address.sin_port) : 0;
}

// A port on 127.0.0.1 that refuses every connection for as long as this object lives: a socket
// is bound to it and never listens, so no other program's server (nor a connection of our own
// that happens to take it as its source port) can answer there in the meantime.
class RefusingLoopbackPort
{
public:
    RefusingLoopbackPort() : m_socket(socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_socket >= 0 && bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RefusingLoopbackPort()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

    // 0 when no port could be bound.
    uint16_t Port() const { return m_port; }

private:
    int m_socket;
    uint16_t m_port = 0;
};

} // namespace Velmoran::Testing
