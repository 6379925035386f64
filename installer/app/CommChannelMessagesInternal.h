// A small message channel between two processes on one machine, over a TCP connection to the
// loopback address. A message is a 52-byte header (CommBuf), optionally followed by a data block;
// both travel as frames of a 32-bit length and that many bytes, every integer in the sending
// processor's byte order (both ends run on one machine). A sender may wait for a reply, which the
// peer sends back with the same message id; replies are matched through 100 reply slots. One
// receive thread per connection hands replies to the waiting senders and every other message to
// the owner's handler. Only the client side is used by this program.
//
// Threading: Send and IsConnected may be called from any thread; one recursive mutex per channel
// guards the slots, the connection and thread lists and the sending of frames, so the frames of
// one message are never interleaved with another's. The wait for a reply runs outside it. The
// message handler and reply callbacks run on the receive thread, outside the mutex.
#pragma once

#include "core/Lock.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmoran
{
struct ThreadRecord;
}

namespace CommChannel
{

inline constexpr uint32_t k_headerSize = 52;
// A data block must stay below this size; a header announcing more ends the connection.
inline constexpr uint32_t k_dataSizeLimit = 10 * 1024 * 1024;
inline constexpr int32_t k_slotCount = 100;
inline constexpr int32_t k_firstOneWayId = 101;

// Bits of CommBuf::m_flags.
inline constexpr uint8_t k_flagWantsReply = 1;
inline constexpr uint8_t k_flagIsReply = 2;

// The connection handshake's message type; the peer answers with type 0.
inline constexpr uint16_t k_typeHandshake = 0x7000;

// The reason of a channel's last failure (GetLastError).
enum ChannelError : int32_t
{
    k_errorNone = 0,
    k_errorNoReply = 1,   // time-out or lost connection while waiting for a reply
    k_errorReceive = 2,   // handshake answer missing or refused, or a receive failed
    k_errorSend = 3,      // a frame could not be sent
    k_errorNoSocket = 5,  // a server-side send named no socket
    k_errorNoSlot = 6,    // all reply slots are taken
    k_errorConnect = 7,   // the connection could not be made
    k_errorNoHandler = 8, // Connect before a message handler was set
    k_errorNoHost = 9,    // Connect without a host
    k_errorForeignPeer = 10, // the peer is not a process of this user
};

// A message header as this process holds it. On the wire each field goes in host order at its
// offset; the data pointer's four bytes at 48 are always sent as 0, so no address leaves the
// process.
struct CommBuf
{
    uint8_t m_bigEndian = 0;   // 0: set by the sender, not acted on
    uint8_t m_flags = 0;       // 1
    uint16_t m_type = 0;       // 4
    int32_t m_param1 = 0;      // 8: a reply's status
    int32_t m_param2 = 0;      // 12
    int32_t m_msgId = 0;       // 36: 1-100 a reply slot, 101 and up one-way
    int32_t m_socket = 0;      // 40: set by the receiver to the connection it came in on
    uint32_t m_dataSize = 0;   // 44
    uint8_t* m_data = nullptr; // 48: the data block; a received one is the receiver's own copy
};

// Zeroes the header; with a request, copies its id and, when the request wants a reply, marks
// the new header as that reply.
void InitCommBuf(CommBuf* header, const CommBuf* request = nullptr);
void EncodeCommBuf(const CommBuf& header, uint8_t out[k_headerSize]);
// m_data is left null.
CommBuf DecodeCommBuf(const uint8_t in[k_headerSize]);
// Frees a data block the channel handed over (the data of a reply copied into a reply buffer).
void FreeCommBufData(CommBuf* header);

// True when the processor stores the high byte first; computed once.
bool IsBigEndian();

// Called on the receive thread; the result is not used.
using MessageHandler = int (*)(CommBuf* header, void* context);
using ReplyCallback = int (*)(CommBuf* header, void* context);

// The channel's waits. The defaults are the channel's own; tests and the fuzzer shorten them.
struct ChannelTimings
{
    uint64_t m_connectDeadlineMicroseconds = 5'000'000;
    uint32_t m_connectRetryMilliseconds = 500;
    // Measured on the monotonic clock: the processor-time clock barely moves while a thread waits.
    uint32_t m_replyTimeoutMilliseconds = 10'000;
    uint32_t m_replyPollMilliseconds = 500;
    // How long a receive waits for the socket to become readable.
    uint64_t m_receiveTimeoutMicroseconds = 3'000'000;
    // Empty receives allowed after the first inside one frame, each followed by the pause.
    int32_t m_receiveRetries = 3;
    uint32_t m_emptyReceivePauseMilliseconds = 1000;
    // Steps in which the receive thread waits for the next message, looking at the stop flag.
    uint32_t m_idlePollMilliseconds = 500;
};

class CCommChannel
{
public:
    explicit CCommChannel(bool client, const ChannelTimings& timings = {});
    // Stop, then closes every connection.
    virtual ~CCommChannel();
    CCommChannel(const CCommChannel&) = delete;
    CCommChannel& operator=(const CCommChannel&) = delete;

    // Set before Connect.
    void SetMessageHandler(MessageHandler handler, void* context);

    // Client side: connects to host:port (retrying a refused connection until the deadline),
    // makes sure the peer is a process of this user (another user's listening on the port first
    // hears nothing), exchanges the handshake and starts the receive thread. 0 connected, -1 failed (see
    // GetLastError); a failed connection leaves no socket open.
    int Connect(uint16_t port, const char* host);

    // Takes over a socket that is already connected and past the handshake: registers it and
    // starts its receive thread. 0, or -1 when the thread cannot start (the socket is then
    // closed). Connect ends with it; tests feed the receive loop through it.
    int Adopt(int32_t socket);

    // Sends the header (and its data block when m_dataSize is not 0). With a reply buffer or a
    // callback it takes a reply slot; with a reply buffer it then waits for the reply. 0 sent (and
    // the wait ended: test the reply buffer, which stays zeroed without a reply), -1 failed.
    // Socket -1 is the client's own connection.
    int Send(CommBuf* header, ReplyCallback callback, CommBuf* replyBuffer, int32_t socket = -1);

    // Client side: whether the client's socket is open (the argument is not looked at); server
    // side: whether a connection has that socket.
    bool IsConnected(int32_t socket) const;

    // Sets the stop flag and waits until every receive thread has ended.
    void Stop();

    ChannelError GetLastError() const { return m_lastError; }

private:
    struct Connection
    {
        int32_t m_socket;
        std::string m_name;
    };
    struct ReplySlot
    {
        ReplyCallback m_callback = nullptr;
        CommBuf* m_replyBuffer = nullptr;
        int32_t m_id = 0; // 0 when free
        int32_t m_socket = -1;
        uint64_t m_startMilliseconds = 0;
        uint32_t m_timeoutMilliseconds = 0;
    };
    struct ReceiveArgument
    {
        int32_t m_socket;
        CCommChannel* m_channel;
    };

    static uint32_t ReceiveThread(void* argument);
    int32_t ReceiveLoop(int32_t socket);
    bool ReceiveMessage(int32_t socket, CommBuf* header);
    void Deliver(CommBuf* header);
    void EndConnection(int32_t socket, bool failed);

    int32_t TakeSlot();
    void FreeSlot(int32_t index);
    bool FreeExpiredSlots();
    void Fail(ChannelError error) { m_lastError = error; }

    std::vector<Velmoran::ThreadRecord*> m_runningThreads;
    std::vector<Velmoran::ThreadRecord*> m_endedThreads;
    const bool m_client;
    const ChannelTimings m_timings;
    std::vector<Connection> m_connections;
    ReplySlot m_slots[k_slotCount];
    int32_t m_nextSlot = 0;
    int32_t m_slotsInUse = 0;
    int32_t m_lastOneWayId = k_firstOneWayId;
    std::atomic<ChannelError> m_lastError{k_errorNone};
    mutable Velmoran::RecursiveMutex m_mutex;
    MessageHandler m_handler = nullptr;
    void* m_handlerContext = nullptr;
    // Ends the receive threads and every receive in progress; a channel's own, so stopping one
    // channel never disturbs another.
    std::atomic<bool> m_stop{false};
    std::string m_host;
    std::atomic<int32_t> m_clientSocket{-1};
};

class CClientChannel : public CCommChannel
{
public:
    explicit CClientChannel(const ChannelTimings& timings = {}) : CCommChannel(true, timings) {}
};

} // namespace CommChannel
