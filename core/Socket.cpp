/*
 * Opens, connects and closes IPv4 TCP sockets, waits for their readiness, resolves host names and
 * finds the user behind a local connection. Listen and Connect build on CreateTCPSocket and, when
 * a later step fails, record a library code and close the socket; errno is kept through both, so
 * GetSocketError can still tell the system's reason. WaitSockets and SelectSockets share one ppoll
 * wrapper that behaves like select. GetPeerUser compares the two ends of a connection with the
 * kernel's connection tables.
 */
#include "core/Socket.h"

#include "core/Error.h"
#include "core/Time.h"
#include "platform/ProcessStart.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace Velmoran::Net
{

namespace
{

// ResolveHostAddress chooses among at most this many addresses; further ones in the resolver's
// answer are left out.
constexpr int k_resolveCapacity = 64;

// Records the socket error code without disturbing the errno that describes the failure.
void SetSocketError(int32_t code)
{
    const int saved = errno;
    SetLastErrorCode(code);
    errno = saved;
}

// Changes only O_NONBLOCK and keeps the other status flags; the second fcntl is skipped when the
// mode is already right. On failure errno is the one fcntl left.
bool SetStatusFlag(int32_t descriptor, bool nonBlocking)
{
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0)
    {
        return false;
    }
    const int wanted = nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return wanted == flags || fcntl(descriptor, F_SETFL, wanted) == 0;
}

// Best effort: a failure of either call is not reported, and the socket stays usable with the size
// it has. A size of 0 asks for 16384 bytes, while k_defaultBufferSize leaves the system's choice
// alone.
void ApplyBufferSize(int32_t descriptor, int option, int32_t size)
{
    if (size == k_defaultBufferSize)
    {
        return;
    }
    int wanted = size == 0 ? 16384 : size;
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(descriptor, SOL_SOCKET, option, &current, &length) == 0 && current == wanted)
    {
        return;
    }
    setsockopt(descriptor, SOL_SOCKET, option, &wanted, sizeof wanted);
}

// Readiness the way select reports it: a hang-up or an error makes a socket readable, an error
// also writable.
uint32_t ReadyFlags(short events)
{
    uint32_t flags = 0;
    if (events & (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR))
    {
        flags |= k_readable;
    }
    if (events & (POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR))
    {
        flags |= k_writable;
    }
    return flags;
}

// Polls each distinct descriptor once for the wanted bits. False when the wait failed (a bad
// descriptor, a negative time-out), like a failing select; the entries' revents are then 0.
bool PollDistinct(std::vector<pollfd>& entries, int64_t timeoutMicroseconds)
{
    // No entry has been polled yet, so the revents are still the 0 that EntryFor gave them.
    if (timeoutMicroseconds < 0)
    {
        errno = EINVAL;
        return false;
    }
    // 1500000 microseconds become 1 second and 500000000 nanoseconds.
    timespec timeout{static_cast<time_t>(timeoutMicroseconds / 1000000),
                     static_cast<long>(timeoutMicroseconds % 1000000) * 1000};
    int result;
    do
    {
        result = ppoll(entries.data(), entries.size(), &timeout, nullptr);
    } while (result < 0 && errno == EINTR);
    bool invalid = result < 0;
    for (const pollfd& entry : entries)
    {
        // ppoll marks a descriptor that is not open in its own entry and still succeeds, where
        // select would fail as a whole; one such entry therefore fails the wait.
        invalid = invalid || (entry.revents & POLLNVAL);
    }
    if (invalid)
    {
        for (pollfd& entry : entries)
        {
            entry.revents = 0;
        }
        // When ppoll itself failed, its errno stands; EBADF is set only for the descriptors it
        // marked invalid.
        if (result >= 0)
        {
            errno = EBADF;
        }
        return false;
    }
    return true;
}

// One poll entry per distinct descriptor; index maps each descriptor to its entry.
size_t EntryFor(int32_t descriptor, std::vector<pollfd>& entries, std::unordered_map<int32_t, size_t>& index)
{
    auto found = index.find(descriptor);
    if (found != index.end())
    {
        return found->second;
    }
    // Callers keep the position and not a reference, because adding an entry can move the vector's
    // storage.
    entries.push_back(pollfd{descriptor, 0, 0});
    index.emplace(descriptor, entries.size() - 1);
    return entries.size() - 1;
}

} // namespace

// CreateTCPSocket and Accept make the same call, so sockets from either do not depend on Startup
// having run.
void Startup()
{
    Platform::IgnoreBrokenPipeSignal();
}

void Cleanup() {}

// On failure the socket is -1, which CloseSocket takes as nothing to close. The close-on-exec flag
// is set in the same call that makes the socket, so a program started meanwhile by another thread
// cannot inherit it.
bool CreateTCPSocket(int32_t* socket, int32_t receiveBufferSize, int32_t sendBufferSize)
{
    Platform::IgnoreBrokenPipeSignal();
    *socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (*socket < 0)
    {
        *socket = -1;
        SetSocketError(k_socketErrorCreate);
        return false;
    }
    // The sizes are set before any listen or connect because TCP settles its window scaling during
    // the handshake.
    ApplyBufferSize(*socket, SO_RCVBUF, receiveBufferSize);
    ApplyBufferSize(*socket, SO_SNDBUF, sendBufferSize);
    return true;
}

bool SetNonBlocking(int32_t descriptor)
{
    if (!SetStatusFlag(descriptor, true))
    {
        SetSocketError(k_socketErrorNonBlocking);
        return false;
    }
    return true;
}

bool SetBlocking(int32_t descriptor)
{
    if (!SetStatusFlag(descriptor, false))
    {
        SetSocketError(k_socketErrorBlocking);
        return false;
    }
    return true;
}

bool Listen(uint16_t port, int32_t* socket, bool reuseAddress, int32_t backlog, int32_t receiveBufferSize,
            int32_t sendBufferSize, in_addr_t localAddress)
{
    if (!CreateTCPSocket(socket, receiveBufferSize, sendBufferSize))
    {
        return false;
    }
    // The option has to be set before bind, which is the call that checks whether the address is
    // in use.
    const int on = 1;
    if (reuseAddress && setsockopt(*socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    {
        SetSocketError(k_socketErrorOption);
        CloseSocket(socket);
        return false;
    }
    if (!SetNonBlocking(*socket))
    {
        CloseSocket(socket);
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only the port is converted here; localAddress must already be in network byte order.
    address.sin_addr.s_addr = localAddress;
    if (bind(*socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        SetSocketError(k_socketErrorBind);
        CloseSocket(socket);
        return false;
    }
    if (listen(*socket, backlog) != 0)
    {
        SetSocketError(k_socketErrorListen);
        CloseSocket(socket);
        return false;
    }
    return true;
}

// On a non-blocking listening socket, such as Listen makes, having no connection waiting is a
// failure too, with errno EAGAIN. The accepted socket starts out blocking on Linux, whatever the
// mode of the listening one.
bool Accept(int32_t listening, int32_t* socket, sockaddr_in* address)
{
    Platform::IgnoreBrokenPipeSignal();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    *socket = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (*socket < 0)
    {
        *socket = -1;
        SetSocketError(k_socketErrorAccept);
        return false;
    }
    if (address)
    {
        *address = peer;
    }
    return true;
}

bool Connect(sockaddr_in* address, int32_t* socket, int32_t receiveBufferSize, int32_t sendBufferSize,
             bool blocking)
{
    // The caller fills in only the address and port; the family is written into its record here.
    address->sin_family = AF_INET;
    if (!CreateTCPSocket(socket, receiveBufferSize, sendBufferSize))
    {
        return false;
    }
    if (!(blocking ? SetBlocking(*socket) : SetNonBlocking(*socket)))
    {
        CloseSocket(socket);
        return false;
    }
    int result;
    do
    {
        result = connect(*socket, reinterpret_cast<const sockaddr*>(address), sizeof *address);
    } while (result != 0 && errno == EINTR && blocking);
    if (result == 0)
    {
        return true;
    }
    // A non-blocking connect that is still under way also returns false, but leaves the socket
    // open and records no error code. The caller tells it from a real failure by *socket, which is
    // -1 after the latter, and can wait for the socket to become writable and then ask
    // GetPendingError.
    if (GetSocketError(k_operationConnect) == k_connectInProgress)
    {
        return false;
    }
    SetSocketError(k_socketErrorConnect);
    CloseSocket(socket);
    return false;
}

// Closing a socket that is already -1 does nothing, so a second call through the same variable is
// harmless. The second argument is not read.
void CloseSocket(int32_t* socket, int32_t)
{
    if (*socket == -1)
    {
        return;
    }
    // Failure paths close the socket before their caller looks at errno, so neither fcntl nor
    // close may change it.
    const int saved = errno;
    SetStatusFlag(*socket, false);
    close(*socket);
    *socket = -1;
    errno = saved;
}

// With MSG_NOSIGNAL a connection closed by the peer gives EPIPE instead of a signal. Fewer bytes
// than asked may be sent, so the caller has to go on from the returned count.
ssize_t Send(int32_t descriptor, const void* data, size_t size)
{
    return send(descriptor, data, size, MSG_NOSIGNAL);
}

// On entry count is the number of descriptors, on return the number of ready conditions, counted
// once for each distinct descriptor. For {5, 5} with 5 both readable and writable it becomes 2,
// while both flags are filled. False means a time-out or a failed wait.
bool WaitSockets(const int32_t* descriptors, uint32_t* flags, int32_t* count, int64_t timeoutMicroseconds)
{
    const int32_t total = *count;
    std::vector<pollfd> entries;
    std::unordered_map<int32_t, size_t> index;
    std::vector<size_t> entryOf(total > 0 ? size_t(total) : 0);
    for (int32_t i = 0; i < total; ++i)
    {
        entryOf[i] = EntryFor(descriptors[i], entries, index);
        entries[entryOf[i]].events = POLLIN | POLLOUT;
    }
    // The result can be ignored, since a failed wait leaves every revents 0 and so reports nothing
    // ready.
    PollDistinct(entries, timeoutMicroseconds);
    int32_t ready = 0;
    for (const pollfd& entry : entries)
    {
        // ppoll skips negative descriptors, and they get no flags here.
        const uint32_t bits = entry.fd >= 0 ? ReadyFlags(entry.revents) : 0;
        ready += int32_t((bits & k_readable) != 0) + int32_t((bits & k_writable) != 0);
    }
    for (int32_t i = 0; i < total; ++i)
    {
        const pollfd& entry = entries[entryOf[i]];
        flags[i] = entry.fd >= 0 ? ReadyFlags(entry.revents) : 0;
    }
    *count = ready;
    return ready > 0;
}

// Each list ends with -1 and is cut down in place to its ready descriptors: {4, 6, 9, -1} becomes
// {6, 9, -1} when 4 is not ready. A null list is skipped. After a failed wait or a time-out both
// lists are empty.
bool SelectSockets(int32_t* readList, int32_t* writeList, int64_t timeoutMicroseconds)
{
    std::vector<pollfd> entries;
    std::unordered_map<int32_t, size_t> index;
    for (int32_t* list : {readList, writeList})
    {
        for (int32_t* p = list; p && *p != -1; ++p)
        {
            // A descriptor in both lists shares one entry, which gathers both wanted bits.
            entries[EntryFor(*p, entries, index)].events |= list == readList ? POLLIN : POLLOUT;
        }
    }
    PollDistinct(entries, timeoutMicroseconds);
    bool any = false;
    for (int32_t* list : {readList, writeList})
    {
        const uint32_t wanted = list == readList ? k_readable : k_writable;
        // The write position never passes the read position, so the descriptors still to be
        // examined are intact.
        int32_t* out = list;
        for (int32_t* p = list; p && *p != -1; ++p)
        {
            const pollfd& entry = entries[index[*p]];
            // A descriptor asked only for writing is not reported readable on a hang-up, as in
            // a select with one set.
            const short asked =
                list == readList ? short(POLLIN | POLLHUP | POLLERR) : short(POLLOUT | POLLERR);
            if (entry.fd >= 0 && (ReadyFlags(short(entry.revents & asked)) & wanted))
            {
                *out++ = *p;
                any = true;
            }
        }
        if (out)
        {
            *out = -1;
        }
    }
    return any;
}

// Reads errno, so it must be called before anything else can change it. Would-block is translated
// only for sending and receiving; after a failed Accept, for example, EAGAIN comes back as it is.
int32_t GetSocketError(int32_t operation)
{
    const int error = errno;
    if (error == 0)
    {
        return 0;
    }
    if ((operation == k_operationSend || operation == k_operationReceive) &&
        (error == EAGAIN || error == EWOULDBLOCK))
    {
        return k_wouldBlock;
    }
    if (operation == k_operationConnect && error == EINPROGRESS)
    {
        return k_connectInProgress;
    }
    return error;
}

// Returns 0 when the flags show nothing ready, 1 when the socket is ready without an error, and -1
// with the error in errno. Reading SO_ERROR also clears it, so a second call does not see the same
// error again.
int32_t GetPendingError(int32_t descriptor, uint32_t flags)
{
    if (!(flags & (k_readable | k_writable)))
    {
        return 0;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
    {
        // A failed query is reported in the same way as an error pending on the socket.
        pending = errno;
    }
    if (pending == 0)
    {
        return 1;
    }
    errno = pending;
    return -1;
}

int CompareAddresses(const void* first, const void* second)
{
    const uint32_t a = ntohl(static_cast<const sockaddr_in*>(first)->sin_addr.s_addr);
    const uint32_t b = ntohl(static_cast<const sockaddr_in*>(second)->sin_addr.s_addr);
    return a < b ? -1 : a > b ? 1 : 0;
}

// On entry count is the room in records, on return the number filled, which is 0 after any
// failure. A null name stands for this machine's own host name.
bool ResolveHostAddresses(const char* name, sockaddr_in* records, int32_t* count)
{
    const int32_t capacity = *count;
    *count = 0;
    char localName[256];
    if (!name)
    {
        if (gethostname(localName, sizeof localName) != 0)
        {
            return false;
        }
        // gethostname need not end a name it had to cut with a null.
        localName[sizeof localName - 1] = 0;
        name = localName;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
    {
        return false;
    }
    int32_t copied = 0;
    for (addrinfo* entry = found; entry && copied < capacity; entry = entry->ai_next)
    {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in))
        {
            continue;
        }
        // Port and family stay 0; Connect sets the family, but the port is left to the caller.
        records[copied] = sockaddr_in{};
        records[copied].sin_addr = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        ++copied;
    }
    freeaddrinfo(found);
    *count = copied;
    if (copied == 0)
    {
        return false;
    }
    // Sorting first makes the shuffle start from the same order however the resolver listed the
    // addresses.
    std::qsort(records, size_t(copied), sizeof *records, CompareAddresses);
    std::srand(Time::GetTickMilliseconds());
    for (int i = 0; i < 5; ++i)
    {
        std::rand();
    }
    for (int32_t i = 0; i + 1 < copied; ++i)
    {
        // Each place takes a random one of the records not yet placed: with 3 records, i = 0 draws
        // from 0 to 2, i = 1 from 1 to 2, and the last one stays.
        const int32_t j = i + std::rand() % (copied - i);
        std::swap(records[i], records[j]);
    }
    return true;
}

namespace
{

// An address as the connection tables compare it: the IPv6 form (an IPv4 one as ::ffff:a.b.c.d,
// as a dual-stack socket holds it) and the port.
struct Endpoint
{
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

void MapIPv4(const void* address, Endpoint& out)
{
    out.address = {};
    out.address[10] = out.address[11] = 0xff;
    std::memcpy(out.address.data() + 12, address, 4);
}

bool EndpointOf(const sockaddr_storage& address, Endpoint& out)
{
    if (address.ss_family == AF_INET)
    {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        MapIPv4(&ipv4.sin_addr, out);
        // The port is kept in host order to match the number ParseEndpoint reads from the table.
        out.port = ntohs(ipv4.sin_port);
        return true;
    }
    if (address.ss_family == AF_INET6)
    {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(out.address.data(), &ipv6.sin6_addr, 16);
        out.port = ntohs(ipv6.sin6_port);
        return true;
    }
    return false;
}

// "0100007F:1F90" in the IPv4 table, 32 digits and the port in the IPv6 one: each group of eight
// digits is one 32-bit word of the address as it lies in memory, printed as a number; the port is
// printed as a number.
bool ParseEndpoint(const char* text, Endpoint& out)
{
    const char* colon = std::strchr(text, ':');
    const size_t digits = colon ? size_t(colon - text) : 0;
    // Without a colon digits is 0 and the first test already fails, so colon + 1 is not used. The
    // two accepted lengths also keep the words within bytes.
    if ((digits != 8 && digits != 32) || std::strlen(colon + 1) != 4)
        return false;
    uint8_t bytes[16];
    for (size_t word = 0; word < digits / 8; ++word)
    {
        char group[9] = {};
        std::memcpy(group, text + word * 8, 8);
        char* end = nullptr;
        const uint32_t value = static_cast<uint32_t>(std::strtoul(group, &end, 16));
        if (end != group + 8)
            return false;
        // Storing the number back as a word restores the bytes in network order: on a
        // little-endian machine 0100007F is stored as 7f 00 00 01, which is 127.0.0.1. The port
        // 1F90 is 8080.
        std::memcpy(bytes + word * 4, &value, 4);
    }
    char* end = nullptr;
    out.port = static_cast<uint16_t>(std::strtoul(colon + 1, &end, 16));
    if (*end != '\0')
        return false;
    if (digits == 8)
        MapIPv4(bytes, out);
    else
        std::memcpy(out.address.data(), bytes, 16);
    return true;
}

} // namespace

// Works only for a peer on the same machine, as it looks for the peer's own socket in this
// system's tables. user is written only when a row matches.
bool GetPeerUser(int32_t socket, uid_t* user)
{
    sockaddr_storage own{};
    sockaddr_storage peer{};
    socklen_t ownSize = sizeof own;
    socklen_t peerSize = sizeof peer;
    Endpoint ownEnd;
    Endpoint peerEnd;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownSize) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 || !EndpointOf(own, ownEnd) ||
        !EndpointOf(peer, peerEnd))
        return false;
    // Both tables are tried because the peer may hold an IPv4 connection in an IPv6 socket; the
    // mapped form makes the two compare equal. A table that cannot be opened is passed over.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    {
        FILE* file = std::fopen(table, "re");
        if (file == nullptr)
            continue;
        char line[512];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, file) != nullptr)
        {
            // "sl local remote st tx:rx tr:when retransmits uid ..."; the heading matches nothing.
            char local[64];
            char remote[64];
            unsigned long owner = 0;
            Endpoint localEnd;
            Endpoint remoteEnd;
            // The row wanted is the peer's, so its local end is our peer and its remote end is our
            // own. The longest endpoint has 32 + 1 + 4 = 37 characters and fits the 63 read.
            found = std::sscanf(line, "%*s %63s %63s %*s %*s %*s %*s %lu", local, remote, &owner) == 3 &&
                    ParseEndpoint(local, localEnd) && ParseEndpoint(remote, remoteEnd) && localEnd == peerEnd &&
                    remoteEnd == ownEnd;
            if (found)
                *user = static_cast<uid_t>(owner);
        }
        std::fclose(file);
        if (found)
            return true;
    }
    return false;
}

bool ResolveHostAddress(const char* name, sockaddr_in* record)
{
    sockaddr_in records[k_resolveCapacity];
    int32_t count = k_resolveCapacity;
    if (!ResolveHostAddresses(name, records, &count))
    {
        return false;
    }
    // Only the address is written, so the caller's port and family survive. The first record is a
    // random pick after the shuffle, and repeated calls can give different addresses of one host.
    record->sin_addr = records[0].sin_addr;
    return true;
}

} // namespace Velmoran::Net
