// A tracker on 127.0.0.1 that takes connections and never answers: what reaches it is counted,
// and a download announcing to it keeps running without peers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace Velmoran::Testing
{

class SilentTracker
{
public:
    SilentTracker(const SilentTracker&) = delete;
    SilentTracker& operator=(const SilentTracker&) = delete;
    SilentTracker()
    {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_socket, 16);
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentTracker() { close(m_socket); }
    std::string AnnounceURL() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/announce"; }
    // The connections taken since the last call.
    int Connections()
    {
        int count = 0;
        for (int accepted; (accepted = accept(m_socket, nullptr, nullptr)) >= 0; ++count)
            close(accepted);
        return count;
    }

private:
    int m_socket = -1;
    uint16_t m_port = 0;
};

} // namespace Velmoran::Testing
