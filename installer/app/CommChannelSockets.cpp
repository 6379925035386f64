/*
 * Moves length-prefixed frames over a stream socket and opens the connection they travel on.
 * SendFrame joins length and data in one buffer and passes it to SendAll. ReceiveFrame reads the
 * length, checks it against the caller's buffer and then reads the data, both times through
 * ReceiveAll and the whole-length loop of TimedReceive. Both ends must agree on byte order,
 * because the length goes out as it lies in memory.
 */
#include "installer/app/CommChannelInternal.h"

#include "core/Socket.h"
#include "core/Thread.h"
#include "core/Time.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace CommChannel
{

namespace
{

bool Aborted(const ReceiveControl& control)
{
    return control.m_abort && control.m_abort->load();
}

} // namespace

int32_t SendAll(int32_t socket, const void* data, uint32_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t sent = 0;
    int32_t failures = 0;
    while (sent < length)
    {
        const ssize_t result = Velmoran::Net::Send(socket, bytes + sent, length - sent);
        if (result > 0)
        {
            sent += static_cast<uint32_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR)
        {
            continue;
        }
        // Failures are counted over the whole call and progress does not reset them: two
        // would-blocks are survived, a third gives -1. Bytes sent before that stay sent, so the
        // stream may then end inside a frame.
        if (++failures >= 3 ||
            Velmoran::Net::GetSocketError(Velmoran::Net::k_operationSend) != Velmoran::Net::k_wouldBlock)
        {
            return -1;
        }
    }
    return static_cast<int32_t>(sent);
}

int32_t SendFrame(int32_t socket, const void* data, uint32_t length)
{
    // One buffer for the length and the data, so a frame leaves in one send where it can.
    std::vector<uint8_t> frame(sizeof length + length);
    std::memcpy(frame.data(), &length, sizeof length);
    // An empty frame is just its four length bytes, and data may then be null.
    if (length)
    {
        std::memcpy(frame.data() + sizeof length, data, length);
    }
    if (SendAll(socket, frame.data(), static_cast<uint32_t>(frame.size())) < 0)
    {
        return -1;
    }
    return static_cast<int32_t>(length);
}

bool WaitReadable(int32_t socket, uint64_t timeoutMicroseconds)
{
    int32_t list[2] = {socket, -1};
    return Velmoran::Net::SelectSockets(list, nullptr, static_cast<int64_t>(timeoutMicroseconds));
}

int32_t TimedReceive(int32_t socket, void* buffer, uint32_t length, const ReceiveControl& control, bool whole)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (!whole)
    {
        if (Aborted(control) || !WaitReadable(socket, control.m_timeoutMicroseconds))
        {
            return -1;
        }
        ssize_t result;
        do
        {
            result = recv(socket, bytes, length, 0);
        } while (result < 0 && (errno == EINTR || errno == EAGAIN));
        return static_cast<int32_t>(result);
    }
    uint32_t received = 0;
    // With three retries this is 4: three empty receives in a row are each followed by a pause,
    // and the fourth gives -1.
    int32_t tries = control.m_retries + 1;
    while (received < length)
    {
        // The time-out starts anew each round, so it bounds the silence between two pieces, not
        // the time for the whole length.
        if (Aborted(control) || !WaitReadable(socket, control.m_timeoutMicroseconds))
        {
            return -1;
        }
        const ssize_t result = recv(socket, bytes + received, length - received, 0);
        if (result > 0)
        {
            received += static_cast<uint32_t>(result);
            tries = control.m_retries + 1;
            continue;
        }
        if (result < 0 && errno == EINTR)
        {
            continue;
        }
        if (result < 0 && errno != EAGAIN)
        {
            return -1;
        }
        // Reached on EAGAIN and on 0, which means the peer has closed. A closed socket counts as
        // readable at once, so only the pause below spaces these tries.
        if (--tries <= 0)
        {
            return -1;
        }
        Velmoran::Thread::Sleep(control.m_pauseMilliseconds);
    }
    return static_cast<int32_t>(received);
}

int32_t ReceiveAll(int32_t socket, void* buffer, uint32_t length, const ReceiveControl& control)
{
    if (length == 0)
    {
        return 0;
    }
    return TimedReceive(socket, buffer, length, control, true) == static_cast<int32_t>(length)
               ? static_cast<int32_t>(length)
               : -1;
}

int32_t ReceiveFrame(int32_t socket, void* buffer, uint32_t bufferSize, const ReceiveControl& control)
{
    uint32_t length = 0;
    // After a length that is too large the frame's data is still in the stream, where a further
    // receive would take it for the next length.
    if (ReceiveAll(socket, &length, sizeof length, control) < 0 || length > bufferSize)
    {
        return -1;
    }
    return ReceiveAll(socket, buffer, length, control) < 0 ? -1 : static_cast<int32_t>(length);
}

int32_t ConnectSocket(const char* host, uint16_t port, uint64_t deadlineMicroseconds,
                      uint32_t retryMilliseconds)
{
    sockaddr_in address{};
    if (!Velmoran::Net::ResolveHostAddress(host, &address))
    {
        return -1;
    }
    address.sin_port = htons(port);
    const uint64_t start = Velmoran::Time::GetTickMicroseconds();
    for (;;)
    {
        int32_t socket = -1;
        if (Velmoran::Net::Connect(&address, &socket, Velmoran::Net::k_defaultBufferSize,
                                   Velmoran::Net::k_defaultBufferSize, true))
        {
            return socket;
        }
        Velmoran::Net::CloseSocket(&socket);
        // Checked after a try, so even a deadline of 0 allows one. With 5,000,000 microseconds and
        // a 500 millisecond pause, instant refusals allow about ten tries.
        if (Velmoran::Time::GetTickMicroseconds() - start >= deadlineMicroseconds)
        {
            return -1;
        }
        Velmoran::Thread::Sleep(retryMilliseconds);
    }
}

} // namespace CommChannel
