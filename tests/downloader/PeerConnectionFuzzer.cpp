// The peer connection's parser over arbitrary byte streams: a raw peer greets a seeding session
// on loopback with a valid handshake, then the input arrives as that connection's received
// bytes and the session steps it. Whatever the lengths, ids and ranges say, nothing may crash,
// read outside a buffer or allocate what a length claims.
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace
{

using namespace Velmoran::Testing;
namespace D = Velmoran::Downloader;

struct Session
{
    Session()
    {
        if (D::NetInit() == 0)
            std::abort(); // without the layer no input reaches the connection
        D::SetDownloaderLogEnabled(false);
        fixture = MakePeerFixture(dir / "fixture", 1024 * 1024, 117);
        port = FreeLoopbackPort();
        driver = std::make_unique<PeerDriver>(fixture, dir / "seed", PeerDriverOptions{.seed = true, .listenPort = port});
    }

    TempDir dir;
    PeerFixture fixture;
    uint16_t port = 0;
    std::unique_ptr<PeerDriver> driver;
};

Session& TheSession()
{
    static Session* s_session = new Session;
    return *s_session;
}

// The raw peer's connection to the session's listener, or -1. A loaded machine refuses or drops
// a loopback connect now and then, which says nothing of the code under test: each try is bounded
// (the listener is stepped between tries) and only a listener that stays unreachable gives -1.
int ConnectToSession(Session& session)
{
    constexpr int k_tries = 20;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(session.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < k_tries; ++attempt)
    {
        if (attempt > 0)
        {
            session.driver->Step();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (peer < 0)
            continue;
        bool connected = connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (!connected && errno == EINPROGRESS)
        {
            pollfd entry{.fd = peer, .events = POLLOUT, .revents = 0};
            int pending = 0;
            socklen_t length = sizeof pending;
            connected = poll(&entry, 1, 1000) == 1 &&
                        getsockopt(peer, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
        }
        const int flags = fcntl(peer, F_GETFL);
        if (connected && flags >= 0 && fcntl(peer, F_SETFL, flags & ~O_NONBLOCK) == 0)
            return peer;
        close(peer);
    }
    return -1;
}

// Steps until the test holds; the bound only ends a hang.
bool StepUntil(PeerDriver& driver, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        driver.Step();
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Session& session = TheSession();
    PeerDriver& driver = *session.driver;
    const int peer = ConnectToSession(session);
    if (peer < 0)
        __builtin_trap();
    std::string greeting = "\x13" "BitTorrent protocol";
    greeting += std::string(8, '\0');
    greeting.append(reinterpret_cast<const char*>(session.fixture.infoHash.data()), session.fixture.infoHash.size());
    greeting += MakeTestPeerId(7);
    greeting += std::string("\0\0\0\1\2", 5); // interested, so that requests reach the upload side
    if (send(peer, greeting.data(), greeting.size(), 0) != static_cast<ssize_t>(greeting.size()))
        __builtin_trap();
    D::PeerConnection* connection = nullptr;
    const bool greeted = StepUntil(driver, [&] {
        const auto connections = driver.Manager().Connections();
        if (connections.size() == 1 && connections[0]->HandshakeReceived() && connections[0]->Upload().IsInterested())
            connection = connections[0];
        return connection != nullptr;
    });
    if (!greeted)
        __builtin_trap();
    // The raw peer sends nothing more, so the network thread has nothing to hand this
    // connection while the input goes in beside it.
    connection->OnData(data, static_cast<uint32_t>(size));
    driver.Step();
    driver.Step();
    close(peer);
    if (!StepUntil(driver, [&] { return driver.Manager().ConnectionCount() == 0; }))
        __builtin_trap();
    return 0;
}
