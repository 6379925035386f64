// A program that opens a connection and returns from main without shutting the connection layer
// down. It prints the first event of each kind, every event once main has returned, and, from a
// module the layer uses (so it shuts down after the layer), whether the layer still runs.
#include "core/Using.h"
#include "downloader/Connection.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

namespace D = Velmoran::Downloader;

std::atomic<bool> s_exiting{false};
std::atomic<bool> s_seen[5];

void Say(const char* text)
{
    if (write(1, text, std::strlen(text)) < 0)
        std::abort();
}

int Callback(D::ConnHandle, const sockaddr_in*, int event, void*, const uint8_t*, uint32_t*)
{
    if (event < 1 || event > 4)
        return 0;
    if (s_exiting || !s_seen[event].exchange(true))
    {
        char line[32];
        std::snprintf(line, sizeof line, "callback %d\n", event);
        Say(line);
    }
    return 0;
}

void AfterTheLayer()
{
    D::ConnStats stats;
    char line[64];
    std::snprintf(line, sizeof line, "after the layer: stats %d\n", D::ConnGetStats(&stats));
    Say(line);
}

Velmoran::Using::Register s_probe("ConnExitProbe", AfterTheLayer);

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    Velmoran::Using::AddDependency("Velmoran::Net::Conn", "ConnExitProbe");
    D::NetInit();
    D::NetConnect(htonl(INADDR_LOOPBACK), htons(static_cast<uint16_t>(std::atoi(argv[1]))), Callback, nullptr,
                  nullptr, 0, {.priority = 1});
    // Bounded only to end a hang.
    for (int i = 0; i < 3000 && !s_seen[4]; ++i)
        usleep(10000);
    std::atexit([] {
        s_exiting = true;
        Say("main returned\n");
    });
    return s_seen[4] ? 0 : 1;
}
