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

} // namespace Velmoran::Testing
