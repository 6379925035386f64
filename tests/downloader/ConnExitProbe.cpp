// A program that opens a connection and returns from main without shutting the connection layer
// down, so that the end of the downloader's context stops the network thread. It prints the first
// event of each kind, every event once main has returned, and, from a module the layer uses (so
// the registry shuts it down after the layer), whether the thread that called back still exists.
#include "core/Using.h"
#include "downloader/ConnectionInternal.h"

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
std::atomic<pid_t> s_networkThread{0};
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
    if (event == 4)
        s_networkThread = gettid();
    if (s_exiting || !s_seen[event].exchange(true))
    {
        char line[32];
        std::snprintf(line, sizeof line, "callback %d\n", event);
        Say(line);
    }
    return 0;
}

// Touches nothing of the layer, whose statics may be gone by now.
void AfterTheLayer()
{
    char path[64], line[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(s_networkThread.load()));
    std::snprintf(line, sizeof line, "after the layer: network thread %s\n",
                  access(path, F_OK) == 0 ? "still there" : "gone");
    Say(line);
}

Velmoran::Using::Register s_probe("ConnExitProbe", AfterTheLayer);

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    Velmoran::Using::AddDependency("Velmoran::Net::Conn", "ConnExitProbe");
    if (D::NetInit() == 0 ||
        D::NetConnect(htonl(INADDR_LOOPBACK), htons(static_cast<uint16_t>(std::atoi(argv[1]))), Callback, nullptr,
                      nullptr, 0, {.priority = 1}) == 0)
        return 3;
    // Bounded only to end a hang.
    for (int i = 0; i < 3000 && !s_seen[4]; ++i)
        usleep(10000);
    std::atexit([] {
        s_exiting = true;
        Say("main returned\n");
    });
    return s_seen[4] ? 0 : 1;
}
