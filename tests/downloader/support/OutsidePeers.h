// Outside clients on loopback for the peer engine's tests: an aria2c seeder of a PeerFixture,
// a look at (and a wait for) a listening socket, and the sha1sum of a file to compare copies with.
// No state.
#pragma once

#include "tests/downloader/support/PeerDriver.h"
#include "tests/support/TestFiles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace Velmoran::Testing
{

// Whether something listens on 127.0.0.1:port now.
inline bool Accepts(uint16_t port)
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return up;
}

// True once something accepts on 127.0.0.1:port; the bound only ends a hang.
inline bool WaitForListener(uint16_t port, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end)
    {
        if (Accepts(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

inline std::string Sha1sum(const std::string& path)
{
    const ProgramResult result = RunProgram({"sha1sum", path}, {.seconds = 60});
    return result.output.substr(0, 40);
}

// Seeds the fixture's source folder on `port` with every discovery off, so the only peers it
// meets are the test's.
inline std::vector<std::string> Aria2Seeder(const PeerFixture& fixture, uint16_t port)
{
    return {"aria2c", "--quiet=true", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
            "--enable-peer-exchange=false", "--listen-port=" + std::to_string(port), "--seed-ratio=0.0",
            "--seed-time=600", "--check-integrity=true", "--bt-tracker-connect-timeout=1",
            "--dir=" + fixture.sourceFolder, fixture.metaInfoPath};
}

} // namespace Velmoran::Testing
