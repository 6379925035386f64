// What the test runner gives every downloader test program (tests/downloader/support/netns-run):
// only the loopback, the well-known ports free, no route off the machine, no bus and private XDG
// folders; and a run of its own that passes the program's status through, is bounded, and ends
// whatever the program left running.
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmoran::Testing
{
namespace
{

using Velmoran::Testing::RunProgram;

const std::string k_runner = std::string(VELMORAN_TEST_DIR) + "/support/netns-run";

class Socket
{
public:
    explicit Socket(int type) : m_fd(::socket(AF_INET, type, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

sockaddr_in Endpoint(const char* address, uint16_t port)
{
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, address, &endpoint.sin_addr), 1);
    return endpoint;
}

TEST(NetworkNamespaceTest, OnlyTheLoopbackIsThere)
{
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    std::set<std::string> names;
    std::set<std::string> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
    {
        names.insert(entry->ifa_name);
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
        {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            addresses.insert(text);
        }
    }
    freeifaddrs(list);
    EXPECT_EQ(names, std::set<std::string>{"lo"});
    EXPECT_EQ(addresses, std::set<std::string>{"127.0.0.1"});

    // The ports peers and the downloader listen on are this program's alone.
    for (const uint16_t port : {3724, 6881})
    {
        SCOPED_TRACE(port);
        Socket listener(SOCK_STREAM);
        const sockaddr_in endpoint = Endpoint("127.0.0.1", port);
        EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint), 0)
            << std::strerror(errno);
        EXPECT_EQ(::listen(listener.Get(), 1), 0);
    }

    // Nothing leaves the machine: no route to a unicast or a multicast address (SSDP's).
    Socket stream(SOCK_STREAM);
    const sockaddr_in away = Endpoint("198.18.1.1", 80);
    EXPECT_EQ(::connect(stream.Get(), reinterpret_cast<const sockaddr*>(&away), sizeof away), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    Socket datagram(SOCK_DGRAM);
    const sockaddr_in multicast = Endpoint("239.255.255.250", 1900);
    EXPECT_EQ(::sendto(datagram.Get(), "M", 1, 0, reinterpret_cast<const sockaddr*>(&multicast), sizeof multicast), -1);
    EXPECT_EQ(errno, ENETUNREACH);
}

TEST(NetworkNamespaceTest, NoBusAndPrivateFolders)
{
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    const std::string busText = bus;
    ASSERT_EQ(busText.rfind("unix:path=", 0), 0u) << busText;
    struct stat info{};
    EXPECT_NE(::stat(busText.substr(10).c_str(), &info), 0) << busText;

    const char* home = std::getenv("HOME");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
    {
        SCOPED_TRACE(name);
        const char* folder = std::getenv(name);
        ASSERT_NE(folder, nullptr);
        ASSERT_EQ(::stat(folder, &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        if (home)
        {
            EXPECT_NE(std::string(folder).rfind(home, 0), 0u) << folder;
        }
    }
}

// True while a process whose command line holds the marker is alive in this PID namespace (which
// holds every namespace made below it).
bool MarkedProcessRuns(const std::string& marker)
{
    bool found = false;
    DIR* processes = ::opendir("/proc");
    while (const dirent* entry = processes ? ::readdir(processes) : nullptr)
    {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream file("/proc/" + std::string(entry->d_name) + "/cmdline");
        const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (line.find(marker) != std::string::npos)
        {
            found = true;
            ::kill(pid, SIGKILL);
        }
    }
    if (processes)
        ::closedir(processes);
    return found;
}

TEST(NetworkNamespaceTest, TheRunPassesTheStatusThroughIsBoundedAndEndsWhatItLeft)
{
    EXPECT_EQ(RunProgram({k_runner, "sh", "-c", "exit 7"}, {.seconds = 120}).status, 7);

    // sleep(1) takes a fraction: the marker makes this run's sleeper its own.
    const std::string marker = "86400." + std::to_string(::getpid());
    const auto left = RunProgram({k_runner, "sh", "-c", "sleep " + marker + " >/dev/null 2>&1 & echo started"},
                                 {.seconds = 120});
    EXPECT_EQ(left.status, 0);
    EXPECT_EQ(left.output, "started\n");
    EXPECT_FALSE(MarkedProcessRuns(marker));

    setenv("VELMORAN_NETNS_SECONDS", "1", 1);
    const auto bounded = RunProgram({k_runner, "sleep", marker}, {.seconds = 120});
    unsetenv("VELMORAN_NETNS_SECONDS");
    EXPECT_EQ(bounded.status, 124); // timeout(1)'s status for a program it ended
    EXPECT_FALSE(MarkedProcessRuns(marker));
}

} // namespace
} // namespace Velmoran::Testing
