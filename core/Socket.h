// IPv4 TCP socket helpers: creation with chosen buffer sizes, blocking mode, listening,
// accepting, connecting, readiness tests, pending errors, closing without disturbing errno,
// host resolution to a shuffled address list, and the user at the other end of a connection on
// this machine. A socket is a plain descriptor in a variable
// the caller owns (-1 for none); functions that create or close one update that variable.
// No lock is taken: each socket is the caller's. Failures leave errno describing the cause and
// a socket error code (k_socketError...) in the calling thread's last error code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

namespace Velmoran::Net
{

// Operation codes for GetSocketError.
constexpr int32_t k_operationConnect = 7000;
constexpr int32_t k_operationSend = 7001;
constexpr int32_t k_operationReceive = 7002;

// Results of GetSocketError besides errno values.
constexpr int32_t k_connectInProgress = 9000;
constexpr int32_t k_wouldBlock = 9001;

// Socket error codes left in the thread's last error code.
constexpr int32_t k_socketErrorCreate = 8000;
constexpr int32_t k_socketErrorNonBlocking = 8001;
constexpr int32_t k_socketErrorBlocking = 8002;
constexpr int32_t k_socketErrorOption = 8005;
constexpr int32_t k_socketErrorAccept = 8006;
constexpr int32_t k_socketErrorBind = 8007;
constexpr int32_t k_socketErrorListen = 8008;
constexpr int32_t k_socketErrorConnect = 8009;

// Ready flags of WaitSockets and GetPendingError.
constexpr uint32_t k_readable = 1;
constexpr uint32_t k_writable = 2;

// A buffer size of -1 keeps the system's size; 0 means 16384 bytes.
constexpr int32_t k_defaultBufferSize = -1;

// Start-up and clean-up of the socket library: nothing to do here beyond making sure a closed
// peer cannot end the process with SIGPIPE. Neither can fail.
void Startup();
void Cleanup();

bool CreateTCPSocket(int32_t* socket, int32_t receiveBufferSize, int32_t sendBufferSize);
bool SetNonBlocking(int32_t descriptor);
bool SetBlocking(int32_t descriptor);

// A non-blocking listening socket on the port (0 picks a free one) at the given local address
// (every local address by default). On failure the socket is closed and the variable is -1.
bool Listen(uint16_t port, int32_t* socket, bool reuseAddress, int32_t backlog, int32_t receiveBufferSize,
            int32_t sendBufferSize, in_addr_t localAddress = htonl(INADDR_ANY));

// Accepts one connection into *socket (-1 on failure) and the peer's address.
bool Accept(int32_t listening, int32_t* socket, sockaddr_in* address);

// Sets the address's family to IPv4 and connects a new socket to it. True when connected.
// False with the socket kept in *socket: a non-blocking connect still in progress (wait for
// writability, then GetPendingError). False with *socket -1: failed, errno tells why.
bool Connect(sockaddr_in* address, int32_t* socket, int32_t receiveBufferSize, int32_t sendBufferSize,
             bool blocking);

// Switches the socket back to blocking and closes it, setting the variable to -1 and keeping
// errno as it was. Nothing for -1. The flag some callers pass is ignored. Nothing to report:
// the descriptor is gone whatever close says, and a socket's bytes were sent or lost before.
void CloseSocket(int32_t* socket, int32_t flag = 0);

// Sends without raising SIGPIPE when the peer has gone; the result and errno are send's.
ssize_t Send(int32_t descriptor, const void* data, size_t size);

// Tests every descriptor for reading and writing at once, waiting up to the time-out. Fills
// flags[i] with k_readable and k_writable bits and sets *count to the number of ready bits (0
// on error or time-out). True when anything is ready. Any descriptor number may be passed.
bool WaitSockets(const int32_t* descriptors, uint32_t* flags, int32_t* count, int64_t timeoutMicroseconds);

// readList and writeList (either may be null) are descriptor arrays ended by -1; each is
// rewritten in place to its ready descriptors, in order, ended by -1. True when any is ready.
bool SelectSockets(int32_t* readList, int32_t* writeList, int64_t timeoutMicroseconds);

// Maps errno for an operation: 0 stays 0, EAGAIN on send or receive gives k_wouldBlock,
// EINPROGRESS on connect gives k_connectInProgress, anything else the errno value.
int32_t GetSocketError(int32_t operation);

// 0 when neither ready flag is set; 1 when the socket has no pending error; -1 with errno set
// to the pending error.
int32_t GetPendingError(int32_t descriptor, uint32_t flags);

// Orders two address records by their IPv4 address (qsort-style).
int CompareAddresses(const void* first, const void* second);

// Resolves the name (the local host name for null) to at most *count IPv4 addresses in the
// resolver's order, sorts and then shuffles them with the C random generator reseeded from the
// millisecond tick. Each record holds only the address. *count becomes the number found.
bool ResolveHostAddresses(const char* name, sockaddr_in* records, int32_t* count);

// The first address of ResolveHostAddresses copied into the record's address field only.
bool ResolveHostAddress(const char* name, sockaddr_in* record);

// The user owning the other end of a TCP connection made on this machine, from the kernel's
// connection tables (/proc/net/tcp and /proc/net/tcp6, IPv4 and IPv6 forms alike): the entry whose
// local address and port are this socket's peer and whose remote ones are this socket's own. An
// accepted connection belongs to the owner of the socket that listened. False when the addresses
// cannot be read or no entry matches (the peer is on another machine, or its end has gone).
bool GetPeerUser(int32_t socket, uid_t* user);

} // namespace Velmoran::Net
