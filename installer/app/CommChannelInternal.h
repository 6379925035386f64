// The channel's socket layer: frames of a 32-bit host-order length and that many bytes, sends
// and receives that go on until every byte has moved, and the connect loop. Every receive waits
// for readability first, bounded by the time-out, so a peer that stops in the middle of a frame
// cannot hold a receive for ever; the channel's abort flag ends a receive in progress.
//
// Threading: the functions keep no state; a socket is used by one sender (under the channel's
// mutex) and one receiver at a time.
#pragma once

#include <atomic>
#include <cstdint>

namespace CommChannel
{

struct ReceiveControl
{
    const std::atomic<bool>* m_abort = nullptr;
    uint64_t m_timeoutMicroseconds = 3'000'000;
    int32_t m_retries = 3;
    uint32_t m_pauseMilliseconds = 1000;
};

// The length, then a copy of the data; the count sent or -1.
int32_t SendFrame(int32_t socket, const void* data, uint32_t length);
// The length, then the frame into the buffer. -1 when the length exceeds the buffer (nothing more
// is read) or a receive fails; else the frame's length.
int32_t ReceiveFrame(int32_t socket, void* buffer, uint32_t bufferSize, const ReceiveControl& control);
// Sends until every byte is gone; the third failed send, or any failure other than would-block,
// gives -1.
int32_t SendAll(int32_t socket, const void* data, uint32_t length);
// Receives until every byte is in; -1 on failure, abort or time-out.
int32_t ReceiveAll(int32_t socket, void* buffer, uint32_t length, const ReceiveControl& control);
// Waits up to the time-out for the socket to become readable, then receives: without `whole` one
// receive; with it until the length is in, where a receive that gives nothing costs one of
// retries + 1 tries and a pause, and one that gives data restores the tries.
int32_t TimedReceive(int32_t socket, void* buffer, uint32_t length, const ReceiveControl& control,
                     bool whole);
bool WaitReadable(int32_t socket, uint64_t timeoutMicroseconds);
// A connected socket or -1: retries a refused connection every retry interval until the
// deadline has passed since the first try.
int32_t ConnectSocket(const char* host, uint16_t port, uint64_t deadlineMicroseconds,
                      uint32_t retryMilliseconds);

} // namespace CommChannel
