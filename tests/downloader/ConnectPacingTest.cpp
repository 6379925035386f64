// Connect pacing against a loopback whose SYNs an nftables rule of the test's own network
// namespace drops, so that every peer connect stays in progress until its deadline. A packet
// socket on lo sees each connect's first SYN with the kernel's time stamp; the failures are
// timed by their callbacks on the same clock. One thread connects 45 peers while another makes
// an HTTP connect.
#include "downloader/ConnectionInternal.h"
#include "downloader/HttpGetClientInternal.h"

#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

constexpr uint16_t k_firstPeerPort = 20000;
constexpr int k_peers = 45;
constexpr uint16_t k_httpPort = 20099;

int64_t RealtimeNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The first SYN sent to each port of interest, with the kernel's time stamp.
class SynWatcher
{
public:
    SynWatcher()
    {
        m_socket = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (m_socket < 0)
            return;
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        const int on = 1;
        timeval wait{0, 100000};
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            setsockopt(m_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        {
            close(m_socket);
            m_socket = -1;
            return;
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~SynWatcher()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_socket >= 0)
            close(m_socket);
    }

    bool Watching() const { return m_socket >= 0; }
    std::map<uint16_t, int64_t> FirstSyns()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_first;
    }

private:
    void Run()
    {
        uint8_t packet[256];
        char control[256];
        while (!m_stop)
        {
            sockaddr_ll from{};
            iovec part{packet, sizeof packet};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t size = recvmsg(m_socket, &message, 0);
            if (size < 0 || from.sll_pkttype != PACKET_OUTGOING)
                continue;
            int64_t stamp = 0;
            for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry; entry = CMSG_NXTHDR(&message, entry))
            {
                if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_TIMESTAMPNS)
                {
                    timespec when{};
                    std::memcpy(&when, CMSG_DATA(entry), sizeof when);
                    stamp = int64_t(when.tv_sec) * 1000000000 + when.tv_nsec;
                }
            }
            // lo frames carry an Ethernet header.
            const size_t ipAt = sizeof(ether_header);
            if (size < static_cast<ssize_t>(ipAt + sizeof(iphdr)))
                continue;
            iphdr ip;
            std::memcpy(&ip, packet + ipAt, sizeof ip);
            const size_t tcpAt = ipAt + ip.ihl * 4u;
            if (ip.protocol != IPPROTO_TCP || size < static_cast<ssize_t>(tcpAt + sizeof(tcphdr)))
                continue;
            tcphdr tcp;
            std::memcpy(&tcp, packet + tcpAt, sizeof tcp);
            if (!tcp.syn || tcp.ack)
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_first.emplace(ntohs(tcp.dest), stamp);
        }
    }

    int m_socket = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::map<uint16_t, int64_t> m_first;
    std::thread m_thread;
};

// Connection events timed on the packets' clock.
class TimedRecorder
{
public:
    static int Callback(D::ConnHandle handle, const sockaddr_in* remote, int event, void* context, const uint8_t*,
                        uint32_t*)
    {
        auto* self = static_cast<TimedRecorder*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back({handle, ntohs(remote->sin_port), event, RealtimeNanoseconds()});
        return 0;
    }
    struct Entry
    {
        D::ConnHandle handle;
        uint16_t port;
        int event;
        int64_t time;
    };
    std::vector<Entry> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<Entry> m_events;
};

int IgnoreHttp(int, uint32_t, void* context, const uint8_t*, uint32_t)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return 0;
}

TEST(ConnectPacingTest, PeerConnectsArePacedAndMeetTheirDeadlinesWhileAnHttpConnectStartsAtOnce)
{
    const std::string rule = "tcp dport " + std::to_string(k_firstPeerPort) + "-" + std::to_string(k_httpPort) +
                             " tcp flags & (syn | ack) == syn drop";
    ASSERT_EQ(RunProgram({"/usr/sbin/nft", "add", "table", "inet", "pacing"}).status, 0);
    ASSERT_EQ(RunProgram({"/usr/sbin/nft", "add", "chain", "inet", "pacing", "input",
                          "{ type filter hook input priority 0 ; }"})
                  .status,
              0);
    ASSERT_EQ(RunProgram({"/usr/sbin/nft", "add", "rule", "inet", "pacing", "input", rule}).status, 0);
    SynWatcher watcher;
    ASSERT_TRUE(watcher.Watching());
    ASSERT_EQ(D::NetInit(), 1);

    TimedRecorder peers;
    std::vector<D::ConnHandle> handles;
    std::thread connector([&] {
        for (int i = 0; i < k_peers; ++i)
            handles.push_back(D::NetConnect(htonl(INADDR_LOOPBACK), htons(uint16_t(k_firstPeerPort + i)),
                                            TimedRecorder::Callback, &peers, nullptr, 0,
                                            {.timeoutMilliseconds = 12500, .priority = 0}));
    });
    // Meanwhile an HTTP connect from another thread: sent before HttpGetStart returns.
    std::atomic<int> httpEvents{0};
    int64_t httpCalled = 0, httpReturned = 0;
    D::ConnHandle httpHandle = 0;
    std::thread http([&] {
        usleep(300000);
        httpCalled = RealtimeNanoseconds();
        httpHandle = D::HttpGetStart(("http://127.0.0.1:" + std::to_string(k_httpPort) + "/").c_str(), &httpEvents,
                                     IgnoreHttp, nullptr);
        httpReturned = RealtimeNanoseconds();
    });
    connector.join();
    http.join();
    ASSERT_EQ(handles.size(), size_t(k_peers));
    ASSERT_NE(httpHandle, 0u);

    // Bounded only to end a hang: 45 connects of 12.5 s, 40 at a time, take about 26 s.
    ASSERT_TRUE(PollUntil(
        [&] {
            int failed = 0;
            for (const TimedRecorder::Entry& entry : peers.Events())
                failed += entry.event == D::k_connEventFailed;
            return failed == k_peers;
        },
        120));
    const std::map<uint16_t, int64_t> syns = watcher.FirstSyns();
    std::map<uint16_t, int64_t> failures;
    for (const TimedRecorder::Entry& entry : peers.Events())
    {
        EXPECT_EQ(entry.event, D::k_connEventFailed) << entry.port;
        failures[entry.port] = entry.time;
    }
    std::vector<int64_t> starts;
    for (int i = 0; i < k_peers; ++i)
    {
        const uint16_t port = uint16_t(k_firstPeerPort + i);
        SCOPED_TRACE(port);
        ASSERT_TRUE(syns.count(port));
        ASSERT_TRUE(failures.count(port));
        // The deadline is taken from the tick read just before the connect call; a loaded
        // machine may hold the thread between the two.
        EXPECT_GE(failures[port] - syns.at(port), 12300 * 1000000ll);
        starts.push_back(syns.at(port));
        int inProgress = 0;
        for (int j = 0; j < k_peers; ++j)
        {
            const uint16_t other = uint16_t(k_firstPeerPort + j);
            if (j != i && syns.count(other) && syns.at(other) < syns.at(port) && failures[other] > syns.at(port))
                ++inProgress;
        }
        EXPECT_LE(inProgress, 39) << "more than 40 connects in progress";
    }
    std::sort(starts.begin(), starts.end());
    for (size_t i = 1; i < starts.size(); ++i)
    {
        // The pace is kept on the network thread's cycle tick; the SYN follows it by the time the
        // cycle took to reach the connect, which a loaded machine may stretch. Unpaced, the
        // starts would come within a millisecond.
        EXPECT_GE(starts[i] - starts[i - 1], 150 * 1000000ll) << "starts " << i - 1 << " and " << i;
    }
    ASSERT_TRUE(syns.count(k_httpPort));
    EXPECT_GE(syns.at(k_httpPort), httpCalled);
    EXPECT_LE(syns.at(k_httpPort), httpReturned);
    // No deadline: long past the peers' 12.5 s it is still connecting.
    EXPECT_EQ(httpEvents.load(), 0);
    EXPECT_EQ(D::NetIsClosed(httpHandle), 0);
    D::HttpGetClose(httpHandle);
    EXPECT_TRUE(PollUntil([] { return D::HttpLiveRequests() == 0; }));
    D::NetShutdown();
}

} // namespace
} // namespace Velmoran::Testing
