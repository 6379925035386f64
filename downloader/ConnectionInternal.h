// The downloader's connection layer: it owns every socket of the peer and tracker traffic and
// runs one network thread that serves them. Users hold 32-bit handles (generation in the high
// 16 bits, slot index in the low 16; 0 is never valid), send through the layer and hear every
// event through one callback per connection, called on the network thread. Outgoing connects
// are paced (one start per 250 ms, at most 40 in progress) unless they ask to start at once.
//
// Threading: every function may be called from any thread, callbacks included (a callback may
// send on or close its own connection). Callbacks run on the network thread with no layer lock
// held, except events 1 and 3 of a connect started at once, which run on the connecting thread
// before ConnConnect returns. Callbacks must not block.
#pragma once

#include "downloader/DownloaderTypes.h"

#include <netinet/in.h>

#include <cstdint>

namespace Velmoran::Downloader
{

using ConnHandle = uint32_t;

// Events of a connection callback.
constexpr int k_connEventConnected = 1; // also a listener's new connection, with the new handle
constexpr int k_connEventClosed = 2;    // once, some time after the connection ended
constexpr int k_connEventFailed = 3;    // an outgoing connect failed (at once, on error or at its deadline)
constexpr int k_connEventData = 4;      // *length bytes offered; set it to the bytes consumed

// The return value is ignored. data is null except for data events, and length too except for
// data and failed events: a failed connect's *length is the system's error number (errno) that
// ended it, ETIMEDOUT at its deadline, so that a user can say why no connection was made.
// Unconsumed bytes are offered again, ahead of newer ones, at the next data event.
using ConnCallback = int (*)(ConnHandle handle, const sockaddr_in* remote, int event, void* context,
                             const uint8_t* data, uint32_t* length);

// Record states, as ConnGetStats' report shows them.
enum ConnState : uint32_t
{
    k_connStateNew = 1,
    k_connStateQueued = 3,
    k_connStateConnecting = 4,
    k_connStateConnected = 5,
    k_connStateListening = 6,
    k_connStateListenerDisabled = 7,
    k_connStateConnectFailed = 8,
    k_connStateClosing = 9,
    k_connStateClosed = 10,
    k_connStateLingering = 11,
};

// How one outgoing connect starts: a deadline in milliseconds (0 none) and a priority; above 0
// the connect starts at once on the calling thread, otherwise it waits its paced turn.
struct ConnectPacing
{
    uint32_t timeoutMilliseconds = 0;
    int32_t priority = 0;
};

// Address history codes.
constexpr uint32_t k_addressConnectStarted = 1;
constexpr uint32_t k_addressConnectFailed = 2;
constexpr uint32_t k_addressConnected = 3;
constexpr uint32_t k_addressAccepted = 4;

// 1 started or running; 0 while a shutdown is under way or when the network thread cannot start.
[[nodiscard]] int ConnStart();
// 1 stopped (or never started); 0 while another thread's shutdown is under way.
[[nodiscard]] int ConnShutdown();

// Slot management; exposed for the layer's own users and tests. A locked record is neither freed
// nor moved; LockConn gives null for a stale handle.
[[nodiscard]] ConnHandle NewConn();
struct ConnRecord;
[[nodiscard]] ConnRecord* LockConn(ConnHandle handle);
void UnlockConn(ConnRecord* record);
// 0 when the slot holds another handle by now; the owner of a locked record frees it for sure.
int FreeConn(ConnHandle handle);
// The slot count of the table (0 before the first NewConn).
[[nodiscard]] uint32_t ConnTableSize();

// Listen ports are in host byte order (3724), unlike the addresses and ports of connections.
// 1 done. 0: the layer is not running, a callback was given for a port that has a listener, or
// the socket cannot listen (errno then says why, e.g. EADDRINUSE for a port another program holds;
// the listener is gone and a later enable makes a new one).
[[nodiscard]] int ConnListen(uint16_t port, ConnCallback callback, void* context, int enable, int reuse);
// The connect with the process-wide time-out and priority, and with its own.
[[nodiscard]] ConnHandle ConnConnect(const sockaddr_in* address, ConnCallback callback, void* context,
                                     const uint8_t* data, uint32_t length);
[[nodiscard]] ConnHandle ConnConnect(const sockaddr_in* address, ConnCallback callback, void* context,
                                     const uint8_t* data, uint32_t length, ConnectPacing pacing);
void ConnSend(ConnHandle handle, const uint8_t* data, uint32_t length);
// Handle 0: the bytes queued on every connected record; a stale handle: all bits set.
[[nodiscard]] uint64_t ConnQueuedBytes(ConnHandle handle);
[[nodiscard]] int ConnGetStats(ConnStats* stats);
// The longest an event handler ran, in microseconds, since the last call: the longest the
// network thread was held by a handler, its lock waits included.
uint32_t ConnTakeLongestHandlerMicros();

// After a revoke returns no callback with that context runs or starts on another thread (one
// running on the calling thread goes on); a revoked context stays revoked for the process's life.
void ConnRevokeContext(void* context);
[[nodiscard]] int ConnIsContextRevoked(void* context);
// The end of an owner's use of its context: as a revoke, and then every record of the context
// calls nothing more and the value may be used again, by a new owner at the same address.
void ConnReleaseContext(void* context);

// Address and port in network byte order.
void ConnNoteAddress(uint32_t address, uint16_t port, uint32_t event, uint32_t tick);
[[nodiscard]] int ConnGetAddressHistory(uint32_t address, uint16_t port, uint32_t* event, uint32_t* tick);

// First: each socket's receive buffer size; second: its send buffer size.
void ConnSetBufferSizes(int32_t first, int32_t second);
void ConnSetEventsEnabled(int enabled);
void ConnSetConnectTimeout(uint32_t milliseconds);
void ConnAddPriority(int32_t delta);

// The glue the rest of the downloader calls. Addresses and ports in network byte order. NetInit
// gives ConnStart's result, NetListen and NetSetListening ConnListen's, the connects a handle or 0
// when the layer is not running or has no free slot.
[[nodiscard]] int NetInit();
void NetShutdown();
[[nodiscard]] ConnHandle NetConnect(uint32_t address, uint16_t port, ConnCallback callback, void* context,
                                    const uint8_t* data, uint32_t length);
[[nodiscard]] ConnHandle NetConnect(uint32_t address, uint16_t port, ConnCallback callback, void* context,
                                    const uint8_t* data, uint32_t length, ConnectPacing pacing);
void NetSend(ConnHandle handle, const uint8_t* data, uint32_t length);
void NetClose(ConnHandle handle);
void NetCloseConnection(ConnHandle handle);
[[nodiscard]] int NetIsClosed(ConnHandle handle);
[[nodiscard]] int NetListen(uint16_t port, ConnCallback callback, void* context, int reuse);
[[nodiscard]] int NetSetListening(uint16_t port, int enable, int reuse);
// The remote then the local address while the record has a socket; else the buffer is untouched.
void NetGetAddresses(ConnHandle handle, sockaddr_in addresses[2]);
[[nodiscard]] uint32_t NetAddressIP(const sockaddr_in* address, uint16_t* port);
void NetMakeAddress(uint32_t address, uint16_t port, sockaddr_in* out);
[[nodiscard]] uint32_t NetResolve(const char* hostName);
// Gives the buffer back.
const char* NetFormatAddress(const sockaddr_in* address, char* buffer, uint32_t size);

} // namespace Velmoran::Downloader
