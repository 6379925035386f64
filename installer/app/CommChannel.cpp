/*
 * Exchanges messages over sockets, each a fixed-size header optionally followed by data. Connect
 * checks the peer and shakes hands, then Adopt gives the socket a receive thread, which reads
 * messages and passes them to Deliver. A Send that expects an answer reserves a slot whose number
 * travels as the message id; Deliver uses the id of an incoming message to find that slot again.
 * One mutex guards connections, slots and thread lists, and IsConnected can take it while Send
 * already holds it, so it has to be recursive. Set the handler before Connect, which fails without
 * one.
 */
#include "installer/app/CommChannelMessagesInternal.h"

#include "core/Memory.h"
#include "core/Socket.h"
#include "core/Thread.h"
#include "core/Time.h"
#include "installer/app/CommChannelInternal.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unistd.h>

namespace CommChannel
{

namespace
{

// Offsets of the header's fields on the wire; the gaps are reserved and sent as 0.
constexpr size_t k_offsetBigEndian = 0;
constexpr size_t k_offsetFlags = 1;
constexpr size_t k_offsetType = 4;
constexpr size_t k_offsetParam1 = 8;
constexpr size_t k_offsetParam2 = 12;
constexpr size_t k_offsetMsgId = 36;
constexpr size_t k_offsetSocket = 40;
constexpr size_t k_offsetDataSize = 44;

// Longer host names are cut to this many characters.
constexpr size_t k_hostCapacity = 99;

// T sets how many bytes are written, in the machine's own order. A header member whose type
// changes therefore also needs the matching Get type in DecodeCommBuf and enough room before the
// next offset.
template <typename T>
void Put(uint8_t* out, size_t offset, T value)
{
    std::memcpy(out + offset, &value, sizeof value);
}

template <typename T>
T Get(const uint8_t* in, size_t offset)
{
    // Copied instead of read through a cast pointer, because the buffer need not be aligned for T.
    T value;
    std::memcpy(&value, in + offset, sizeof value);
    return value;
}

uint64_t NowMilliseconds()
{
    return Velmoran::Time::GetTickMicroseconds() / 1000;
}

} // namespace

// Prepares an empty header or, given a request, the answer to it. The copied id leads the answer
// back to the requester's slot, and the reply flag makes Send keep that id. If the request wanted
// no reply, the flag stays clear and Send assigns a new id.
void InitCommBuf(CommBuf* header, const CommBuf* request)
{
    *header = CommBuf{};
    if (request)
    {
        header->m_msgId = request->m_msgId;
        if (request->m_flags & k_flagWantsReply)
        {
            header->m_flags |= k_flagIsReply;
        }
    }
}

void EncodeCommBuf(const CommBuf& header, uint8_t out[k_headerSize])
{
    // Clears the reserved gaps, which would otherwise carry leftover bytes of the caller's stack.
    std::memset(out, 0, k_headerSize);
    Put(out, k_offsetBigEndian, header.m_bigEndian);
    Put(out, k_offsetFlags, header.m_flags);
    Put(out, k_offsetType, header.m_type);
    Put(out, k_offsetParam1, header.m_param1);
    Put(out, k_offsetParam2, header.m_param2);
    Put(out, k_offsetMsgId, header.m_msgId);
    Put(out, k_offsetSocket, header.m_socket);
    Put(out, k_offsetDataSize, header.m_dataSize);
}

CommBuf DecodeCommBuf(const uint8_t in[k_headerSize])
{
    CommBuf header;
    header.m_bigEndian = Get<uint8_t>(in, k_offsetBigEndian);
    header.m_flags = Get<uint8_t>(in, k_offsetFlags);
    header.m_type = Get<uint16_t>(in, k_offsetType);
    header.m_param1 = Get<int32_t>(in, k_offsetParam1);
    header.m_param2 = Get<int32_t>(in, k_offsetParam2);
    header.m_msgId = Get<int32_t>(in, k_offsetMsgId);
    header.m_socket = Get<int32_t>(in, k_offsetSocket);
    header.m_dataSize = Get<uint32_t>(in, k_offsetDataSize);
    return header;
}

void FreeCommBufData(CommBuf* header)
{
    Velmoran::Memory::Free(header->m_data);
    header->m_data = nullptr;
}

bool IsBigEndian()
{
    static const bool s_bigEndian = []
    {
        // The byte at the lowest address is 0x12 on a big-endian machine and 0x34 on a
        // little-endian one.
        const uint16_t probe = 0x1234;
        uint8_t first;
        std::memcpy(&first, &probe, 1);
        return first == 0x12;
    }();
    return s_bigEndian;
}

CCommChannel::CCommChannel(bool client, const ChannelTimings& timings) : m_client(client), m_timings(timings)
{
}

// Threads must be gone before the sockets are closed under them. What is still listed here are
// connections that ended without a failure, since EndConnection closes the failed ones itself.
CCommChannel::~CCommChannel()
{
    Stop();
    Velmoran::ScopedLock lock(m_mutex);
    for (Connection& connection : m_connections)
    {
        Velmoran::Net::CloseSocket(&connection.m_socket);
    }
    m_connections.clear();
}

void CCommChannel::SetMessageHandler(MessageHandler handler, void* context)
{
    Velmoran::ScopedLock lock(m_mutex);
    m_handler = handler;
    m_handlerContext = context;
}

// Returns 0 once the receive thread runs, else -1 with the socket closed. The handshake is sent
// and read directly on the socket: no receive thread exists yet that could take the answer.
int CCommChannel::Connect(uint16_t port, const char* host)
{
    if (!host)
    {
        Fail(k_errorNoHost);
        return -1;
    }
    int32_t socket = -1;
    {
        Velmoran::ScopedLock lock(m_mutex);
        if (!m_handler)
        {
            Fail(k_errorNoHandler);
            return -1;
        }
        m_host.assign(host, std::min(std::strlen(host), k_hostCapacity));
        socket = ConnectSocket(m_host.c_str(), port, m_timings.m_connectDeadlineMicroseconds,
                               m_timings.m_connectRetryMilliseconds);
    }
    if (socket < 0)
    {
        Fail(k_errorConnect);
        return -1;
    }
    uid_t peer = 0;
    // Accepts a peer running under the same effective user; a failed lookup counts as a refusal.
    if (!Velmoran::Net::GetPeerUser(socket, &peer) || peer != geteuid())
    {
        Velmoran::Net::CloseSocket(&socket);
        Fail(k_errorForeignPeer);
        return -1;
    }

    CommBuf handshake;
    handshake.m_type = k_typeHandshake;
    uint8_t frame[k_headerSize];
    EncodeCommBuf(handshake, frame);
    if (SendFrame(socket, frame, k_headerSize) < 0)
    {
        Velmoran::Net::CloseSocket(&socket);
        Fail(k_errorSend);
        return -1;
    }
    const ReceiveControl control{.m_abort = &m_stop,
                                 .m_timeoutMicroseconds = m_timings.m_receiveTimeoutMicroseconds,
                                 .m_retries = m_timings.m_receiveRetries,
                                 .m_pauseMilliseconds = m_timings.m_emptyReceivePauseMilliseconds};
    // The answer must be one complete header of type 0; the frame buffer is reused for it.
    if (ReceiveFrame(socket, frame, k_headerSize, control) != static_cast<int32_t>(k_headerSize) ||
        DecodeCommBuf(frame).m_type != 0)
    {
        Velmoran::Net::CloseSocket(&socket);
        Fail(k_errorReceive);
        return -1;
    }
    return Adopt(socket);
}

// Takes ownership of the socket: if the thread cannot be started, it is closed here. The mutex
// stays held until the end, so the new thread, which needs it to retire its record, finds that
// record listed.
int CCommChannel::Adopt(int32_t socket)
{
    // Registered before the thread can run: a connection that fails at once must find its entry
    // and leave the client's socket at -1, not be overwritten by this registration afterwards.
    Velmoran::ScopedLock lock(m_mutex);
    // The thread deletes this after copying it; only when no thread starts does it remain ours.
    auto* argument = new ReceiveArgument{socket, this};
    Velmoran::ThreadRecord* record = nullptr;
    if (!Velmoran::Thread::Create(ReceiveThread, argument, &record, "CommChannel receive"))
    {
        delete argument;
        Velmoran::Net::CloseSocket(&socket);
        return -1;
    }
    m_runningThreads.push_back(record);
    // A socket already listed is not added again, because EndConnection removes a single entry.
    const bool known = std::any_of(m_connections.begin(), m_connections.end(),
                                   [socket](const Connection& entry) { return entry.m_socket == socket; });
    if (!known)
    {
        m_connections.push_back({socket, ""});
    }
    if (m_client)
    {
        m_clientSocket = socket;
    }
    return 0;
}

// Sends one message and returns 0, or -1 on failure. With a reply buffer it blocks until the
// answer, a lost connection, the timeout or a stop; with just a callback it returns after sending,
// and the answer arrives on a receive thread. The caller's header is changed: byte order, flags
// and usually the id. A stop ends the wait with 0 as well, so the buffer may still be in its
// cleared state.
int CCommChannel::Send(CommBuf* header, ReplyCallback callback, CommBuf* replyBuffer, int32_t socket)
{
    int32_t slot = -1;
    {
        Velmoran::ScopedLock lock(m_mutex);
        FreeExpiredSlots();
        if (socket == -1)
        {
            // The serving side can hold several connections, so it has to name one.
            if (!m_client)
            {
                Fail(k_errorNoSocket);
                return -1;
            }
            socket = m_clientSocket;
        }
        header->m_bigEndian = IsBigEndian() ? 1 : 0;
        if (replyBuffer || callback)
        {
            header->m_flags |= k_flagWantsReply;
            slot = TakeSlot();
            if (slot < 0)
            {
                Fail(k_errorNoSlot);
                return -1;
            }
            if (replyBuffer)
            {
                *replyBuffer = CommBuf{};
            }
            // Filled before the mutex is released: until m_id is set, TakeSlot would regard the
            // slot as free. Ids are the index plus 1, because 0 marks a free slot.
            m_slots[slot] = ReplySlot{.m_callback = callback,
                                      .m_replyBuffer = replyBuffer,
                                      .m_id = slot + 1,
                                      .m_socket = socket,
                                      .m_startMilliseconds = NowMilliseconds(),
                                      .m_timeoutMilliseconds = m_timings.m_replyTimeoutMilliseconds};
            header->m_msgId = slot + 1;
        }
        else if (!(header->m_flags & k_flagIsReply))
        {
            // Restarts before the increment could overflow. Deliver looks up ids from 1 to
            // k_slotCount as replies, so k_firstOneWayId has to lie above that range.
            m_lastOneWayId = m_lastOneWayId == INT32_MAX ? k_firstOneWayId : m_lastOneWayId + 1;
            header->m_msgId = m_lastOneWayId;
        }

        uint8_t frame[k_headerSize];
        EncodeCommBuf(*header, frame);
        // Uses the same limit as ReceiveMessage, which would drop the connection over a larger
        // size.
        const bool dataSendable =
            header->m_dataSize == 0 || (header->m_data && header->m_dataSize < k_dataSizeLimit);
        // Both frames go out under the mutex; otherwise another sender's header could land between
        // this header and its data. A client that lost its connection has socket -1 and fails
        // here.
        const bool sent =
            socket >= 0 && dataSendable && SendFrame(socket, frame, k_headerSize) >= 0 &&
            (header->m_dataSize == 0 || SendFrame(socket, header->m_data, header->m_dataSize) >= 0);
        if (!sent)
        {
            // The slot must not outlive this call: a late reply would be written into the
            // caller's reply buffer after the caller has gone.
            if (slot >= 0)
            {
                FreeSlot(slot);
            }
            Fail(k_errorSend);
            return -1;
        }
    }
    if (!replyBuffer)
    {
        return 0;
    }
    // The mutex is taken anew in each round and is free during the sleep, so that Deliver can
    // store the reply.
    for (;;)
    {
        Velmoran::Thread::Sleep(m_timings.m_replyPollMilliseconds);
        Velmoran::ScopedLock lock(m_mutex);
        const ReplySlot& entry = m_slots[slot];
        // Once freed, the slot may already serve another sender under the same id; the buffer
        // address tells them apart. A slot that is no longer ours must not be freed here.
        const bool ours = entry.m_id == slot + 1 && entry.m_replyBuffer == replyBuffer;
        if (m_stop)
        {
            if (ours)
            {
                FreeSlot(slot);
            }
            return 0;
        }
        if (!ours)
        {
            return 0;
        }
        // A lost connection ends the wait at once instead of after the full timeout.
        if (IsConnected(entry.m_socket) &&
            NowMilliseconds() - entry.m_startMilliseconds <= entry.m_timeoutMilliseconds)
        {
            continue;
        }
        FreeSlot(slot);
        Fail(k_errorNoReply);
        return -1;
    }
}

// A client has a single connection, so the argument counts only on the serving side.
bool CCommChannel::IsConnected(int32_t socket) const
{
    if (m_client)
    {
        return m_clientSocket != -1;
    }
    Velmoran::ScopedLock lock(m_mutex);
    return std::any_of(m_connections.begin(), m_connections.end(),
                       [socket](const Connection& entry) { return entry.m_socket == socket; });
}

// Waits until every receive thread has moved its record to the ended list, then joins them.
// Calling it from a handler or callback would never return, because that thread's own record stays
// on the running list until the handler is done.
void CCommChannel::Stop()
{
    m_stop = true;
    for (;;)
    {
        {
            Velmoran::ScopedLock lock(m_mutex);
            if (m_runningThreads.empty())
            {
                break;
            }
        }
        Velmoran::Thread::Sleep(20);
    }
    // Taken out under the mutex but joined without it, so that no lock is held while waiting for a
    // thread.
    std::vector<Velmoran::ThreadRecord*> ended;
    {
        Velmoran::ScopedLock lock(m_mutex);
        ended.swap(m_endedThreads);
    }
    for (Velmoran::ThreadRecord* record : ended)
    {
        Velmoran::Thread::Join(record);
        Velmoran::Thread::Release(record);
    }
    m_clientSocket = -1;
}

uint32_t CCommChannel::ReceiveThread(void* argument)
{
    const ReceiveArgument start = *static_cast<ReceiveArgument*>(argument);
    delete static_cast<ReceiveArgument*>(argument);
    CCommChannel* channel = start.m_channel;
    const int32_t result = channel->ReceiveLoop(start.m_socket);
    channel->EndConnection(start.m_socket, result < 0);

    // Retiring the record comes last, after the connection has been dealt with, since an empty
    // running list lets Stop continue. The thread cannot join itself and leaves that to Stop.
    Velmoran::ScopedLock lock(channel->m_mutex);
    Velmoran::ThreadRecord* self = Velmoran::Thread::GetCurrent();
    auto& running = channel->m_runningThreads;
    const auto found = std::find(running.begin(), running.end(), self);
    if (found != running.end())
    {
        running.erase(found);
        channel->m_endedThreads.push_back(self);
    }
    return static_cast<uint32_t>(result);
}

// Returns 0 for a stop noticed between messages and -1 for a failure or a stop noticed while idle;
// ReceiveThread has the connection closed on -1.
int32_t CCommChannel::ReceiveLoop(int32_t socket)
{
    for (;;)
    {
        if (m_stop)
        {
            return 0;
        }
        // Waits in short steps so that a stop is noticed on a silent connection. The 64-bit factor
        // keeps the conversion to microseconds from overflowing: 5000000 ms are 5000000000.
        while (!WaitReadable(socket, uint64_t{m_timings.m_idlePollMilliseconds} * 1000))
        {
            if (m_stop)
            {
                return -1;
            }
        }
        CommBuf header;
        if (!ReceiveMessage(socket, &header))
        {
            Fail(k_errorReceive);
            return -1;
        }
        Deliver(&header);
    }
}

// Reads a header and its data. On success the data belongs to the header and Deliver disposes of
// it; on failure nothing is left allocated.
bool CCommChannel::ReceiveMessage(int32_t socket, CommBuf* header)
{
    const ReceiveControl control{.m_abort = &m_stop,
                                 .m_timeoutMicroseconds = m_timings.m_receiveTimeoutMicroseconds,
                                 .m_retries = m_timings.m_receiveRetries,
                                 .m_pauseMilliseconds = m_timings.m_emptyReceivePauseMilliseconds};
    // A header frame of any other length would leave fields unread or fill them with the bytes of
    // what follows: the connection is out of step and is dropped.
    uint8_t frame[k_headerSize];
    if (ReceiveFrame(socket, frame, k_headerSize, control) != static_cast<int32_t>(k_headerSize))
    {
        return false;
    }
    *header = DecodeCommBuf(frame);
    // The number on the wire is the sender's own; the handler needs the local one to answer
    // through Send.
    header->m_socket = socket;
    if (header->m_dataSize == 0)
    {
        return true;
    }
    // Checked before allocating, so the peer's number alone cannot demand a huge block.
    if (header->m_dataSize >= k_dataSizeLimit)
    {
        return false;
    }
    auto* data = static_cast<uint8_t*>(Velmoran::Memory::Allocate(header->m_dataSize));
    if (ReceiveFrame(socket, data, header->m_dataSize, control) != static_cast<int32_t>(header->m_dataSize))
    {
        Velmoran::Memory::Free(data);
        return false;
    }
    header->m_data = data;
    return true;
}

// Hands a message to the waiting sender's buffer, to the slot's callback or, if no slot matches,
// to the handler. Callback and handler run on the receive thread with the mutex free. They must
// not wait there for a reply on the same connection, since this thread would have to read it.
void CCommChannel::Deliver(CommBuf* header)
{
    bool isReply = false;
    ReplyCallback callback = nullptr;
    MessageHandler handler = nullptr;
    void* context = nullptr;
    {
        // Matched under the mutex: the waiting sender frees its slot under it when it gives up,
        // and its reply buffer must not be written after that.
        Velmoran::ScopedLock lock(m_mutex);
        const int32_t id = header->m_msgId;
        if (id >= 1 && id <= k_slotCount && m_slots[id - 1].m_id == id)
        {
            isReply = true;
            ReplySlot& slot = m_slots[id - 1];
            if (slot.m_replyBuffer)
            {
                *slot.m_replyBuffer = *header;
                // The data now belongs to the owner of the reply buffer; clearing the pointer
                // keeps the release at the end from freeing it.
                header->m_data = nullptr;
            }
            else
            {
                callback = slot.m_callback;
            }
            // Tells the waiting sender that its reply is there, so it comes after the buffer is
            // filled.
            FreeSlot(id - 1);
        }
        handler = m_handler;
        context = m_handlerContext;
    }
    if (isReply)
    {
        if (callback)
        {
            callback(header, context);
        }
    }
    else if (handler)
    {
        handler(header, context);
    }
    // Data seen by a callback or handler is valid only during the call, unless it takes the
    // pointer and sets it to null.
    FreeCommBufData(header);
}

void CCommChannel::EndConnection(int32_t socket, bool failed)
{
    if (!failed)
    {
        return;
    }
    // Entry and socket go in one step under the mutex: the system may reuse the number right after
    // closing, and a new connection must not meet the old entry.
    Velmoran::ScopedLock lock(m_mutex);
    const auto found = std::find_if(m_connections.begin(), m_connections.end(),
                                    [socket](const Connection& entry) { return entry.m_socket == socket; });
    if (found != m_connections.end())
    {
        m_connections.erase(found);
    }
    int32_t closing = socket;
    Velmoran::Net::CloseSocket(&closing);
    if (m_client && m_clientSocket == socket)
    {
        // Makes later sends fail and lets senders waiting for a reply give up.
        m_clientSocket = -1;
    }
}

// Searches onward from the slot after the last one taken, so a freed id rests for a while and a
// late reply is less likely to meet a new request. When all are in use, expired slots are freed
// and the search repeats; -1 means none had expired. The caller holds the mutex.
int32_t CCommChannel::TakeSlot()
{
    do
    {
        for (int32_t step = 0; step < k_slotCount; ++step)
        {
            const int32_t index = (m_nextSlot + step) % k_slotCount;
            if (m_slots[index].m_id == 0)
            {
                m_nextSlot = (index + 1) % k_slotCount;
                ++m_slotsInUse;
                return index;
            }
        }
    } while (FreeExpiredSlots());
    return -1;
}

void CCommChannel::FreeSlot(int32_t index)
{
    // Freeing a free slot does nothing, which keeps the count of used slots right.
    if (m_slots[index].m_id != 0)
    {
        m_slots[index] = ReplySlot{};
        --m_slotsInUse;
    }
}

bool CCommChannel::FreeExpiredSlots()
{
    const uint64_t now = NowMilliseconds();
    bool freed = false;
    for (int32_t index = 0; index < k_slotCount; ++index)
    {
        const ReplySlot& slot = m_slots[index];
        // A slot lives up to and including its timeout, as in Send: started at 1000 with 5000
        // allowed, it expires at 6001. Its callback is then dropped without a call.
        if (slot.m_id != 0 && now - slot.m_startMilliseconds > slot.m_timeoutMilliseconds)
        {
            FreeSlot(index);
            freed = true;
        }
    }
    return freed;
}

} // namespace CommChannel
