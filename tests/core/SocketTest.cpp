/*
 * Exercises the TCP helpers against real sockets, almost all on the loopback address. Most tests
 * open a Listener on a port the kernel picks, connect to it and watch both ends through the wait
 * and select helpers. Failures are checked three ways: the return value, the errno that must
 * survive the cleanup, and the library's own last error code. Waits on a peer have time limits, so
 * that a lost connection fails a test and does not hang it. Other programs take part where a
 * foreign peer or another user is needed.
 */
#include "core/Socket.h"
#include "core/Error.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace Velmoran;

namespace
{

// Already in network byte order, so it goes into sin_addr without another conversion.
const in_addr_t k_loopback = htonl(INADDR_LOOPBACK);

sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = k_loopback;
    return address;
}

// Asks the kernel which port a socket is bound to; after a bind to port 0 this is the only way to
// learn it.
uint16_t LocalPort(int32_t descriptor)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A loopback listener on a free port, closed at the end of the test.
struct Listener
{
    // Stays -1 if listening fails. A constructor cannot use ASSERT, so each test checks this field
    // before it goes on.
    int32_t socket = -1;
    uint16_t port = 0;
    Listener()
    {
        if (Net::Listen(0, &socket, true, 8, Net::k_defaultBufferSize, Net::k_defaultBufferSize, k_loopback))
        {
            port = LocalPort(socket);
        }
    }
    ~Listener() { Net::CloseSocket(&socket); }

    // Accepts within the time limit.
    int32_t AcceptWithin(int milliseconds)
    {
        // Polling first bounds the wait, as a bare accept could block for ever. The result is -1
        // when no connection came in time, and the caller closes the accepted socket.
        pollfd entry{socket, POLLIN, 0};
        int32_t accepted = -1;
        if (poll(&entry, 1, milliseconds) == 1)
        {
            Net::Accept(socket, &accepted, nullptr);
        }
        return accepted;
    }
};

// A port that nothing listens on: bound, read back, closed.
uint16_t UnusedPort()
{
    int32_t descriptor = -1;
    Net::CreateTCPSocket(&descriptor, -1, -1);
    sockaddr_in address = LoopbackAddress(0);
    // Binding without listening is enough to be given a free port. Once the socket is closed, a
    // connect to that port is refused.
    bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const uint16_t port = LocalPort(descriptor);
    Net::CloseSocket(&descriptor);
    return port;
}

// Reads until size bytes arrived or the time limit passed.
std::string ReceiveWithin(int32_t descriptor, size_t size, int milliseconds)
{
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (data.size() < size && std::chrono::steady_clock::now() < deadline)
    {
        pollfd entry{descriptor, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop look at the deadline again even when nothing
        // arrives.
        if (poll(&entry, 1, 50) == 1)
        {
            char buffer[256];
            const ssize_t count = recv(descriptor, buffer, sizeof buffer, 0);
            // Zero is the peer's orderly end and a negative count an error; either way the caller
            // gets what had arrived, which may be shorter than it asked for.
            if (count <= 0)
            {
                break;
            }
            data.append(buffer, size_t(count));
        }
    }
    return data;
}

int BufferSize(int32_t descriptor, int option)
{
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(descriptor, SOL_SOCKET, option, &size, &length);
    return size;
}

TEST(SocketTest, BufferSizes)
{
    int32_t plain = -1;
    // Sizes of -1 leave the buffers at the system's own, which makes this socket the reference for
    // the two below.
    ASSERT_TRUE(Net::CreateTCPSocket(&plain, -1, -1));
    int32_t standard = -1;
    ASSERT_TRUE(Net::CreateTCPSocket(&standard, 0, 0));
    int32_t large = -1;
    ASSERT_TRUE(Net::CreateTCPSocket(&large, 65536, 131072));
    // The kernel reports twice a size it was given (for its own bookkeeping), and a size equal
    // to the system's own is left alone, so it reads back unchanged.
    auto expected = [&](int option, int wanted)
    { return BufferSize(plain, option) == wanted ? wanted : 2 * wanted; };
    // Sizes of 0 ask for the library's default of 16384, which normally reads back as 32768. Only
    // where the system's own size is already 16384 does it read back as 16384.
    EXPECT_EQ(BufferSize(standard, SO_RCVBUF), expected(SO_RCVBUF, 16384));
    EXPECT_EQ(BufferSize(standard, SO_SNDBUF), expected(SO_SNDBUF, 16384));
    EXPECT_EQ(BufferSize(large, SO_RCVBUF), expected(SO_RCVBUF, 65536));
    EXPECT_EQ(BufferSize(large, SO_SNDBUF), expected(SO_SNDBUF, 131072));
    for (int32_t* descriptor : {&plain, &standard, &large})
    {
        Net::CloseSocket(descriptor);
        // Closing also resets the caller's variable, so a second close cannot hit a descriptor
        // number that has been reused since.
        EXPECT_EQ(*descriptor, -1);
    }
    Net::CloseSocket(&plain); // -1: nothing to do
    EXPECT_EQ(plain, -1);
}

TEST(SocketTest, EchoThroughSocat)
{
    Listener listener;
    ASSERT_NE(listener.socket, -1);
    const std::string target = "TCP:127.0.0.1:" + std::to_string(listener.port);
    // The timeout program ends socat after 20 seconds if the test stops early. The list ends with
    // a null pointer, as posix_spawnp requires.
    const char* arguments[] = {"timeout", "20", "socat", target.c_str(), "EXEC:cat", nullptr};
    pid_t peer = 0;
    ASSERT_EQ(posix_spawnp(&peer, "timeout", nullptr, nullptr, const_cast<char**>(arguments), environ), 0);

    int32_t connection = listener.AcceptWithin(10000);
    ASSERT_NE(connection, -1) << "socat did not connect";
    const std::string message = "echo through the peer\n";
    EXPECT_EQ(Net::Send(connection, message.data(), message.size()), ssize_t(message.size()));
    EXPECT_EQ(ReceiveWithin(connection, message.size(), 10000), message);
    Net::CloseSocket(&connection);

    kill(peer, SIGTERM);
    int status = 0;
    // Collects the ended child, which would otherwise stay as a zombie until the test program
    // exits.
    waitpid(peer, &status, 0);
}

TEST(SocketTest, ConnectAcceptAndReadiness)
{
    Listener listener;
    ASSERT_NE(listener.socket, -1);
    sockaddr_in address = LoopbackAddress(listener.port);
    address.sin_family = 0; // Connect sets it
    int32_t client = -1;
    ASSERT_TRUE(Net::Connect(&address, &client, -1, -1, true));
    EXPECT_EQ(address.sin_family, AF_INET);
    int32_t server = listener.AcceptWithin(5000);
    ASSERT_NE(server, -1);

    // Writable but not readable until the peer sends.
    int32_t descriptors[] = {client, server};
    uint32_t flags[2] = {};
    // The count goes in as the number of descriptors and comes back as the number of conditions
    // reported: two writable sockets give 2.
    int32_t count = 2;
    EXPECT_TRUE(Net::WaitSockets(descriptors, flags, &count, 0));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(flags[0], Net::k_writable);
    EXPECT_EQ(flags[1], Net::k_writable);
    // The result is 1 for a socket that is ready without an error and 0 when no flag was reported
    // for it.
    EXPECT_EQ(Net::GetPendingError(client, flags[0]), 1);
    EXPECT_EQ(Net::GetPendingError(client, 0), 0);

    ASSERT_EQ(Net::Send(server, "x", 1), 1);
    count = 2;
    EXPECT_TRUE(Net::WaitSockets(descriptors, flags, &count, 2000000));
    EXPECT_EQ(flags[0], Net::k_readable | Net::k_writable);
    // The client is now readable and writable and the server only writable, so two sockets give a
    // count of three.
    EXPECT_EQ(count, 3);

    // Three descriptors to read, one of them readable; no write list.
    int32_t idle = -1;
    ASSERT_TRUE(Net::CreateTCPSocket(&idle, -1, -1));
    // The lists end with -1 and are filtered in place: the ready descriptors move to the front and
    // a new -1 follows them. Here only the client has data waiting, so it moves from second place
    // to first.
    int32_t readList[] = {server, client, listener.socket, -1};
    EXPECT_TRUE(Net::SelectSockets(readList, nullptr, 0));
    EXPECT_EQ(readList[0], client);
    EXPECT_EQ(readList[1], -1);
    int32_t writeList[] = {server, -1};
    int32_t nothingToRead[] = {server, -1};
    // With both lists given, each is filtered for its own condition. The server has nothing to
    // read but can be written to, so one list becomes empty and the other keeps it.
    EXPECT_TRUE(Net::SelectSockets(nothingToRead, writeList, 0));
    EXPECT_EQ(nothingToRead[0], -1);
    EXPECT_EQ(writeList[0], server);

    Net::CloseSocket(&idle);
    Net::CloseSocket(&client);
    Net::CloseSocket(&server);
}

TEST(SocketTest, RefusedConnects)
{
    const uint16_t port = UnusedPort();
    sockaddr_in address = LoopbackAddress(port);

    // Starts as a number that is not -1, so the check below proves that a failed Connect stores -1
    // itself.
    int32_t blocking = 123;
    SetLastErrorCode(0);
    EXPECT_FALSE(Net::Connect(&address, &blocking, -1, -1, true));
    EXPECT_EQ(blocking, -1);
    EXPECT_EQ(errno, ECONNREFUSED); // kept through the close
    EXPECT_EQ(GetLastErrorCode(), Net::k_socketErrorConnect);

    int32_t nonBlocking = -1;
    // A refusal on loopback may come at once or only after connect has returned, so both outcomes
    // are accepted below. In both, Connect returns false; the descriptor tells them apart.
    const bool connected = Net::Connect(&address, &nonBlocking, -1, -1, false);
    EXPECT_FALSE(connected);
    if (nonBlocking == -1)
    {
        EXPECT_EQ(errno, ECONNREFUSED); // refused before connect returned
        return;
    }
    // Still in progress: the refusal arrives as the pending error once the socket is ready.
    uint32_t flags = 0;
    int32_t count = 1;
    EXPECT_TRUE(Net::WaitSockets(&nonBlocking, &flags, &count, 5000000));
    // The refusal is reported as -1, with the socket's pending error placed in errno.
    EXPECT_EQ(Net::GetPendingError(nonBlocking, flags), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    Net::CloseSocket(&nonBlocking);
}

TEST(SocketTest, WaitSocketsServesDescriptorsAbove1023)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The descriptors below go up to 1150, so a hard limit under 1200 could make dup2 fail.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200)
    {
        GTEST_SKIP() << "open-file limit too low for the test";
    }
    // Kept so that the raised soft limit does not leak into later tests of this process.
    const rlimit saved = limit;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limit.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // An fd_set holds descriptors only up to 1023, so a wait built on plain select could not serve
    // these. dup2 places the pair at chosen numbers without opening a thousand files first.
    int32_t high[2] = {dup2(pair[0], 1101), dup2(pair[1], 1150)};
    close(pair[0]);
    close(pair[1]);
    ASSERT_EQ(high[0], 1101);
    ASSERT_EQ(high[1], 1150);

    uint32_t flags[2] = {};
    int32_t count = 2;
    EXPECT_TRUE(Net::WaitSockets(high, flags, &count, 0));
    EXPECT_EQ(flags[0], Net::k_writable);
    ASSERT_EQ(Net::Send(high[1], "ping", 4), 4);
    count = 2;
    EXPECT_TRUE(Net::WaitSockets(high, flags, &count, 1000000));
    EXPECT_EQ(flags[0], Net::k_readable | Net::k_writable);
    EXPECT_EQ(flags[1], Net::k_writable);
    // The first end is readable and writable, the second only writable: three conditions in all.
    EXPECT_EQ(count, 3);

    int32_t readList[] = {high[1], high[0], -1};
    EXPECT_TRUE(Net::SelectSockets(readList, nullptr, 0));
    EXPECT_EQ(readList[0], high[0]);
    EXPECT_EQ(readList[1], -1);

    close(high[0]);
    close(high[1]);
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(SocketTest, WaitSocketsOnAClosedDescriptorReportsNothing)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    int32_t descriptors[] = {pair[0], pair[1]}; // the second is no longer open
    // The flags start as nonzero so that the zeros below prove they were cleared. One bad
    // descriptor fails the whole call, and nothing is reported for the good one either.
    uint32_t flags[2] = {7, 7};
    int32_t count = 2;
    EXPECT_FALSE(Net::WaitSockets(descriptors, flags, &count, 0));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flags[0], 0u);
    EXPECT_EQ(flags[1], 0u);
    close(pair[0]);
}

TEST(SocketTest, SendToAResetPeerDoesNotEndTheProcess)
{
    struct sigaction current
    {
    };
    // A null new action only reads the current one and changes nothing.
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN) << "SIGPIPE should be ignored from process start";

    Listener listener;
    ASSERT_NE(listener.socket, -1);
    sockaddr_in address = LoopbackAddress(listener.port);
    int32_t client = -1;
    ASSERT_TRUE(Net::Connect(&address, &client, -1, -1, true));
    int32_t server = listener.AcceptWithin(5000);
    ASSERT_NE(server, -1);
    // Lingering switched on with a time of zero makes close drop the connection with a reset
    // instead of the usual orderly end.
    const linger reset{1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Net::CloseSocket(&server); // sends a reset

    bool failed = false;
    // The first sends may still succeed before the reset has been handled, so the loop tries up to
    // 50 times, 2 ms apart.
    for (int i = 0; i < 50 && !failed; ++i)
    {
        // Plain send without MSG_NOSIGNAL too: the process-wide setting must cover it.
        failed = (i % 2 ? send(client, "data", 4, 0) : Net::Send(client, "data", 4)) < 0;
        usleep(2000);
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    Net::CloseSocket(&client);
}

TEST(SocketTest, SocketErrorMapping)
{
    struct Case
    {
        int error;
        int32_t operation;
        int32_t expected;
    };
    // The same errno maps differently by operation. EAGAIN means "would block" for send and
    // receive but stays EAGAIN for connect, and EINPROGRESS is special only for connect.
    const Case cases[] = {
        {0, Net::k_operationConnect, 0},
        {0, Net::k_operationSend, 0},
        {EAGAIN, Net::k_operationSend, Net::k_wouldBlock},
        {EAGAIN, Net::k_operationReceive, Net::k_wouldBlock},
        {EAGAIN, Net::k_operationConnect, EAGAIN},
        {EINPROGRESS, Net::k_operationConnect, Net::k_connectInProgress},
        {EINPROGRESS, Net::k_operationSend, EINPROGRESS},
        {ECONNRESET, Net::k_operationReceive, ECONNRESET},
    };
    for (const Case& c : cases)
    {
        // GetSocketError reads errno, so it is set directly before the call, where nothing can
        // overwrite it.
        errno = c.error;
        EXPECT_EQ(Net::GetSocketError(c.operation), c.expected) << c.error << " " << c.operation;
    }
}

TEST(SocketTest, ListenFailureClosesAndSaysWhy)
{
    Listener taken;
    ASSERT_NE(taken.socket, -1);
    int32_t second = -1;
    SetLastErrorCode(0);
    // The port is held by the first listener, so the bind step fails. The new socket must be
    // closed again, and errno must still name the bind's failure after that.
    EXPECT_FALSE(Net::Listen(taken.port, &second, false, 4, -1, -1, k_loopback));
    EXPECT_EQ(second, -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(GetLastErrorCode(), Net::k_socketErrorBind);
    EXPECT_FALSE(Net::SetNonBlocking(-1));
    EXPECT_EQ(GetLastErrorCode(), Net::k_socketErrorNonBlocking);
}

TEST(SocketTest, ResolvesLoopbackNames)
{
    Net::Startup();
    sockaddr_in records[4];
    // The count goes in as the room in the array and comes back as the number of records filled.
    int32_t count = 4;
    ASSERT_TRUE(Net::ResolveHostAddresses("127.0.0.1", records, &count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(records[0].sin_addr.s_addr, k_loopback);
    // The array was not initialised, so these zeros show that the resolver writes the whole record
    // and leaves family and port for the caller to set.
    EXPECT_EQ(records[0].sin_family, 0);
    EXPECT_EQ(records[0].sin_port, 0);

    sockaddr_in record = LoopbackAddress(4321);
    record.sin_addr.s_addr = 0;
    ASSERT_TRUE(Net::ResolveHostAddress("localhost", &record));
    EXPECT_EQ(ntohl(record.sin_addr.s_addr) >> 24, 127u);
    EXPECT_EQ(record.sin_port, htons(4321)); // only the address is replaced
    EXPECT_EQ(record.sin_family, AF_INET);

    count = 4;
    EXPECT_FALSE(Net::ResolveHostAddresses("", records, &count));
    EXPECT_EQ(count, 0);
    Net::Cleanup();
}

TEST(SocketTest, AddressesOrderByValue)
{
    sockaddr_in low = LoopbackAddress(0);
    sockaddr_in high = LoopbackAddress(0);
    low.sin_addr.s_addr = htonl(0x0A000002);  // 10.0.0.2
    high.sin_addr.s_addr = htonl(0xC0A80001); // 192.168.0.1
    EXPECT_LT(Net::CompareAddresses(&low, &high), 0);
    EXPECT_GT(Net::CompareAddresses(&high, &low), 0);
    EXPECT_EQ(Net::CompareAddresses(&low, &low), 0);
}

// The user at the other end of a loopback connection, read from the kernel's tables: the
// listener's owner, whether the tables give the connection in its IPv4 or its IPv6 form.
TEST(SocketTest, ThePeersUserIsTheListenersOwner)
{
    struct Case
    {
        const char* name;
        int family;          // of the listener
        const char* address; // the listener's, the client connects to it
        bool asNobody;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, "127.0.0.1", false},
        {"a dual-stack listener, IPv4-mapped", AF_INET6, "::", false},
        {"IPv6", AF_INET6, "::1", false},
        {"a listener of another user", AF_INET, "127.0.0.1", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.asNobody && geteuid() != 0)
            continue; // only root starts a program as another user
        // The listener, in a program of its own: it prints its port and waits for its input to end.
        const std::string script = "import socket, sys\n"
                                   "s = socket.socket(socket.AF_INET" + std::string(c.family == AF_INET6 ? "6" : "") +
                                   ")\n"
                                   "s.bind(('" + c.address + "', 0))\n"
                                   "s.listen(4)\n"
                                   "print(s.getsockname()[1], flush=True)\n"
                                   "sys.stdin.read()\n";
        // The system's interpreter: one in the caller's home may be out of the other user's reach.
        std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
        // These words go in front of the interpreter: setpriv switches user and group and then
        // runs the rest of the list in its place.
        if (c.asNobody)
            argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        Testing::BackgroundProgram listener(argv);
        // The port is printed only after listen, so once this line has arrived a connect cannot
        // come too early.
        const std::string port = listener.ReadLine();
        ASSERT_FALSE(port.empty());
        // The listener on "::" is deliberately reached over IPv4, which gives the connection its
        // IPv4-mapped form on the listener's side.
        const bool ipv6 = std::string(c.address) == "::1";
        int32_t client = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(client, 0);
        sockaddr_in6 to6{};
        sockaddr_in to4 = LoopbackAddress(uint16_t(std::stoi(port)));
        to6.sin6_family = AF_INET6;
        to6.sin6_port = htons(uint16_t(std::stoi(port)));
        to6.sin6_addr = in6addr_loopback;
        const int connected = ipv6 ? connect(client, reinterpret_cast<sockaddr*>(&to6), sizeof to6)
                                   : connect(client, reinterpret_cast<sockaddr*>(&to4), sizeof to4);
        ASSERT_EQ(connected, 0) << std::strerror(errno);
        // A value that is neither expected user, so a call that returned true without storing
        // anything would be noticed.
        uid_t user = 12345;
        EXPECT_TRUE(Net::GetPeerUser(client, &user));
        EXPECT_EQ(user, c.asNobody ? uid_t(65534) : geteuid());
        Net::CloseSocket(&client);
        listener.Stop();
    }
    // No connection, no peer.
    int32_t unconnected = -1;
    ASSERT_TRUE(Net::CreateTCPSocket(&unconnected, -1, -1));
    uid_t user = 12345;
    EXPECT_FALSE(Net::GetPeerUser(unconnected, &user));
    // A failed lookup leaves the caller's variable untouched.
    EXPECT_EQ(user, uid_t(12345));
    Net::CloseSocket(&unconnected);
}

} // namespace
