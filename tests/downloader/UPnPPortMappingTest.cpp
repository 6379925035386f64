// The session's UPnP port mapping against gateways in namespaces the test makes
// (support/upnp-net): a Python gateway that keeps a real mapping table, read back with miniupnpc's
// own client (upnpc), and the real miniupnpd, whose WAN side has no address it could forward
// from. Hostile gateways spoil one answer each; a stopped daemon and a gateway that never answers
// show the cancel.
#include "downloader/NetworkConfigInternal.h"

#include "core/URL.h"
#include "downloader/BTSessionInternal.h"
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloadManagerInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/SessionUnderTest.h"
#include "tests/support/GuardedBytes.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

const std::string k_support = VELMORAN_SOURCE_DIR "/tests/downloader/support";
const std::string k_gatewayUrl = "http://10.77.0.1:5431/rootDesc.xml";
const std::string k_lanAddress = "10.77.0.2";

// The gateway's description comes through the HTTP client, which the first request of a process
// loads with the libraries it stands on: a request nobody answers loads it, so that a memory bound
// taken after it weighs what the gateways make us hold, not the client's code.
void LoadTheHttpClient()
{
    struct Refused final : Velmoran::URL::DownloadCallback
    {
        bool IsSynchronous() override { return true; }
        uint32_t GetTimeout() override { return 2000; }
        bool OnData(const void*, uint32_t) override { return true; }
        void OnComplete(int32_t) override {}
    } refused;
    (void)DownloadURL("http://127.0.0.1:1/", &refused);
}

// The home network and its gateway, for one test.
class UpnpNetwork
{
public:
    UpnpNetwork(const std::string& kind, const std::string& folder, std::vector<std::string> arguments = {})
        : m_program(Command(kind, folder, std::move(arguments)))
    {
        const std::string line = m_program.ReadLine();
        m_bReady = line.rfind("ready ", 0) == 0;
        const size_t pid = line.find(" pid=");
        if (pid != std::string::npos)
            m_gatewayPid = static_cast<pid_t>(std::atoi(line.c_str() + pid + 5));
    }
    bool Ready() const { return m_bReady; }
    pid_t GatewayPid() const { return m_gatewayPid; }

private:
    static std::vector<std::string> Command(const std::string& kind, const std::string& folder,
                                            std::vector<std::string> arguments)
    {
        std::vector<std::string> command{k_support + "/upnp-net", kind, folder};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command;
    }

    BackgroundProgram m_program;
    bool m_bReady = false;
    pid_t m_gatewayPid = 0;
};

struct ListedMapping
{
    std::string protocol;
    int externalPort = 0;
    std::string client;
    int internalPort = 0;
    std::string description;
};

// The gateway's mappings as miniupnpc's client lists them.
std::vector<ListedMapping> ListMappings()
{
    const ProgramResult listed = RunProgram({"upnpc", "-u", k_gatewayUrl, "-l"}, {.seconds = 30});
    std::vector<ListedMapping> mappings;
    std::istringstream lines(listed.output);
    // " 0 TCP  7000->10.77.0.2:7000  'description' '' 0"
    for (std::string line; std::getline(lines, line);)
    {
        int index = 0;
        char protocol[8] = {};
        ListedMapping mapping;
        char client[16] = {};
        char description[256] = {};
        if (sscanf(line.c_str(), " %d %7s %d->%15[0-9.]:%d '%255[^']'", &index, protocol, &mapping.externalPort,
                   client, &mapping.internalPort, description) >= 5)
        {
            mapping.protocol = protocol;
            mapping.client = client;
            mapping.description = description;
            mappings.push_back(mapping);
        }
    }
    return mappings;
}

const ListedMapping* FindMapping(const std::vector<ListedMapping>& mappings, int port)
{
    for (const ListedMapping& mapping : mappings)
        if (mapping.externalPort == port && mapping.protocol == "TCP")
            return &mapping;
    return nullptr;
}

// The Python gateway's own table, for what upnpc does not list: "PORT PROTOCOL CLIENT
// INTERNALPORT ENABLED DESCRIPTION" lines.
std::string GatewayTable()
{
    return RunProgram({"curl", "-s", "-m", "10", "http://10.77.0.1:5431/table"}).output;
}

// Every message of a port mapping, as its log callback heard them.
struct UpnpLog
{
    std::mutex mutex;
    std::vector<std::string> lines;

    static void Hear(const char* text, void* argument)
    {
        auto* log = static_cast<UpnpLog*>(argument);
        std::lock_guard lock(log->mutex);
        log->lines.emplace_back(text);
    }
    bool Has(const std::string& line)
    {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void Attach(D::CNetworkConfig& config)
    {
        config.m_logCallback = &UpnpLog::Hear;
        config.m_pLogArgument = this;
    }
};

long PeakResidentKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A session that downloads nothing (no peers, no tracker) and maps its listening port.
class QuietSession : public D::CDownloadSession
{
public:
    using CDownloadSession::CDownloadSession;
    std::unique_ptr<D::DownloadSessionObject> CreateObject() override { return std::make_unique<D::BTSession>(this); }
    void OnThreadEnd(int32_t result) override
    {
        (void)result;
        m_bEnded = true;
    }
    std::atomic<bool> m_bEnded{false};
};

class QuietManager : public D::CVLDownloadManager
{
public:
    QuietManager() : CVLDownloadManager(true) { m_bAutoStop = false; }
    ~QuietManager() override
    {
        Stop();
        PollUntil([this] { return IsStopped(); }, 60);
        for (auto& [key, session] : m_sessions)
            delete session;
    }
    void DestroySession(D::CDownloadSession* session) override { delete session; }
};

// A quiet session of its own metainfo file, added to the manager; null when the file does not load.
QuietSession* AddQuietSession(QuietManager& manager, const std::string& folder, uint32_t seed, int32_t upnpEnabled)
{
    const PeerFixture fixture = MakePeerFixture(folder, 256 * 1024, seed);
    auto* session = new QuietSession(manager);
    if (!session->LoadMetaInfo(fixture.metaInfoPath))
    {
        delete session;
        return nullptr;
    }
    session->m_parameters = QuietParameters(folder + "/download", upnpEnabled);
    manager.AddSession(session);
    return session;
}

class UPnPPortMappingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(D::NetInit(), 1);
        D::SetDownloaderLogEnabled(false);
    }
    void TearDown() override { D::NetShutdown(); }
};

TEST(UPnPTextTest, ProtocolNamesIgnoreCaseAndRefuseALongerName)
{
    const struct
    {
        const char* text;
        const char* expected;
    } cases[] = {{"TCP", "TCP"}, {"tcp", "TCP"}, {"Tcp ", "TCP"}, {"udp", "UDP"}, {"TCPx", nullptr},
                 {"TC", nullptr}, {"", nullptr},   {"SCTP", nullptr}, {nullptr, nullptr}};
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.text != nullptr ? row.text : "(null)");
        const char* normalized = D::NormalizeProtocol(row.text);
        if (row.expected == nullptr)
            EXPECT_EQ(normalized, nullptr);
        else
            EXPECT_STREQ(normalized, row.expected);
    }
}

TEST(UPnPTextTest, TheDeviceTextsAreTheGatewaysOwnNotAnInnerDevices)
{
    // The inner device comes first and carries texts of its own; the gateway's type is named
    // after its other fields; a prefixed name and blanks around a text are the gateway's too.
    const std::string description =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<manufacturer> Outer Makers </manufacturer><modelName>Outer Model</modelName>"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
        "<manufacturer>Inner Makers</manufacturer><modelName>Inner</modelName></device></deviceList>"
        "<modelNumber>9</modelNumber><x:manufacturerURL xmlns:x=\"u\">http://outer.test/</x:manufacturerURL>"
        "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
        "</device></root>";
    const D::GatewayDeviceTexts texts = D::ParseGatewayDeviceTexts(description.data(), description.size());
    EXPECT_EQ(texts.manufacturer, "Outer Makers");
    EXPECT_EQ(texts.modelName, "Outer Model");
    EXPECT_EQ(texts.modelNumber, "9");
    EXPECT_EQ(texts.manufacturerUrl, "http://outer.test/");

    const std::string longName = "<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
                                 "</deviceType><modelName>" +
                                 std::string(1000, 'm') + "</modelName></device></root>";
    EXPECT_EQ(D::ParseGatewayDeviceTexts(longName.data(), longName.size()).modelName, std::string(255, 'm'));
}

// Each text ends where a page that may not be read begins, so a read past its end is a fault
// here rather than a read of whatever the heap holds next.
TEST(UPnPTextTest, ADescriptionOrAnswerIsReadOnlyWithinItsOwnBytesWhereverItEnds)
{
    GuardedBytes room(4096);
    const std::string whole = "<?xml version=\"1.0\"?><root><device><serviceList><service><serviceType>"
                              "urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                              "<controlURL>/ctl</controlURL></service></serviceList></device></root>";
    const struct
    {
        const char* name;
        std::string bytes;
        const char* controlUrl;
    } cases[] = {
        {"a name cut after its prefix", "<ser%ice" + std::string(120, '\0') + ":", ""},
        {"a short name cut after its prefix", "<a:", ""},
        {"an element cut inside the gateway's", "<root><device><x:", ""},
        {"a whole description", whole, "/ctl"},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        const char* at = room.Place(row.bytes.data(), row.bytes.size());
        D::GatewayDescription description;
        D::ParseGatewayDescription(at, row.bytes.size(), description);
        EXPECT_STREQ(description.data.first.controlurl, row.controlUrl);

        const D::SoapAnswer answer(at, row.bytes.size());
        EXPECT_FALSE(answer.Has("NewInternalClient"));
    }
    const std::string entry = "<u:R><NewInternalClient>10.77.0.2</NewInternalClient></u:R><u:";
    const D::SoapAnswer answer(room.Place(entry.data(), entry.size()), entry.size());
    EXPECT_EQ(answer.Value("NewInternalClient"), "10.77.0.2");
}

TEST(UPnPTextTest, AMappingEntryNeedsAnInternalClientAndNoErrorCode)
{
    const auto body = [](const std::string& inner) {
        return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
               inner + "</s:Body></s:Envelope>";
    };
    const struct
    {
        const char* name;
        std::string answer;
        int expected;
        std::string client;
        std::string enabled;
    } cases[] = {
        {"an entry",
         body("<u:R><NewInternalPort>6881</NewInternalPort><NewInternalClient>10.77.0.2</NewInternalClient>"
              "<NewEnabled>0</NewEnabled></u:R>"),
         D::k_soapSuccess, "10.77.0.2", "0"},
        {"an error code",
         body("<s:Fault><detail><UPnPError><errorCode>714</errorCode></UPnPError></detail></s:Fault>"),
         D::k_soapFailed, "", ""},
        {"an error code beside the values",
         body("<u:R><NewInternalClient>10.77.0.2</NewInternalClient><errorCode>501</errorCode></u:R>"),
         D::k_soapFailed, "10.77.0.2", ""},
        {"no internal client", body("<u:R><NewInternalPort>6881</NewInternalPort></u:R>"), D::k_soapFailed, "", ""},
        {"an overlong client and flag",
         body("<u:R><NewInternalClient>100.100.100.1000</NewInternalClient><NewEnabled>1234567</NewEnabled></u:R>"),
         D::k_soapSuccess, "100.100.100.100", "12345"},
    };
    for (const auto& row : cases)
    {
        SCOPED_TRACE(row.name);
        D::PortMappingEntry entry;
        EXPECT_EQ(D::ReadPortMappingEntryAnswer(D::SoapAnswer(row.answer.data(), row.answer.size()), entry),
                  row.expected);
        EXPECT_EQ(entry.internalClient, row.client);
        EXPECT_EQ(entry.enabled, row.enabled);
    }
    const std::string refused = body("<s:Fault><detail><UPnPError><errorCode>718</errorCode></UPnPError></detail>"
                                     "</s:Fault>");
    EXPECT_EQ(D::ReadAddPortMappingAnswer(D::SoapAnswer(refused.data(), refused.size())), D::k_soapFailed);
    const std::string added = body("<u:AddPortMappingResponse/>");
    EXPECT_EQ(D::ReadAddPortMappingAnswer(D::SoapAnswer(added.data(), added.size())), D::k_soapSuccess);
}

TEST_F(UPnPPortMappingTest, TheSessionsPortIsMappedWhileItRunsAndRemovedAfterTheStop)
{
    TempDir dir;
    UpnpNetwork network("python", dir.Path());
    ASSERT_TRUE(network.Ready());
    QuietManager manager;
    QuietSession* session = AddQuietSession(manager, dir.Path(), 71, 10);
    ASSERT_NE(session, nullptr);
    const int port = session->m_parameters.listenPort;
    ASSERT_EQ(manager.Start(), 1u);

    // The session's own address is empty here: the mapping points at the address the gateway was
    // reached through. The stop comes once the session has heard the gateway's answers (a stop
    // before them is another test's).
    std::vector<ListedMapping> mappings;
    ASSERT_TRUE(PollUntil(
        [&] {
            mappings = ListMappings();
            return FindMapping(mappings, port) != nullptr && session->UpnpMappingEnded();
        },
        60));
    const ListedMapping* mapped = FindMapping(mappings, port);
    EXPECT_EQ(mapped->client, k_lanAddress);
    EXPECT_EQ(mapped->internalPort, port);
    EXPECT_EQ(mapped->description, "Velmoran Downloader");

    manager.Stop();
    ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 60));
    EXPECT_TRUE(session->NetworkConfig().PortForwarded());
    EXPECT_EQ(FindMapping(ListMappings(), port), nullptr) << GatewayTable();
}

TEST_F(UPnPPortMappingTest, AMappingFoundFirstIsKeptOrPutBackAndAnotherHostsIsLeftAlone)
{
    TempDir dir;
    // Port 7101 will be mapped to us by upnpc; 7102 belongs to another host; 7103 is ours but
    // disabled; 7104 is free. The session's own address resolves to loopback.
    UpnpNetwork network("python", dir.Path(),
                        {"--mapping", "7102,10.77.0.9,1,other host", "--mapping", "7103,10.77.0.2,0,ours disabled"});
    ASSERT_TRUE(network.Ready());
    ASSERT_EQ(RunProgram({"upnpc", "-u", k_gatewayUrl, "-a", k_lanAddress, "7101", "7101", "TCP"}, {.seconds = 30})
                  .status,
              0);

    const struct
    {
        int port;
        bool forwarded;
        const char* during; // the gateway's table line while the session runs
        const char* after;  // and after its stop
    } rows[] = {
        {7101, true, "7101 TCP 10.77.0.2 7101 1 libminiupnpc", "7101 TCP 10.77.0.2 7101 1 Velmoran Downloader"},
        {7102, false, "7102 TCP 10.77.0.9 7102 1 other host", "7102 TCP 10.77.0.9 7102 1 other host"},
        {7103, true, "7103 TCP 10.77.0.2 7103 1 Velmoran Downloader", "7103 TCP 10.77.0.2 7103 0 Velmoran Downloader"},
        {7104, true, "7104 TCP 10.77.0.2 7104 1 Velmoran Downloader", nullptr},
    };
    // The rows share the gateway but not a port: they run side by side, as sessions of two
    // processes would.
    std::vector<std::unique_ptr<D::CNetworkConfig>> configs;
    std::vector<std::unique_ptr<UpnpLog>> logs;
    std::vector<std::future<int32_t>> starts;
    for (const auto& row : rows)
    {
        configs.push_back(std::make_unique<D::CNetworkConfig>());
        logs.push_back(std::make_unique<UpnpLog>());
        logs.back()->Attach(*configs.back());
        D::CNetworkConfig* config = configs.back().get();
        const int port = row.port;
        starts.push_back(std::async(std::launch::async, [config, port] {
            return config->StartPortForward("127.0.1.1", port, 10, nullptr);
        }));
    }
    for (auto& start : starts)
        EXPECT_EQ(start.get(), 1);
    const std::string during = GatewayTable();
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        SCOPED_TRACE(rows[i].port);
        EXPECT_EQ(configs[i]->PortForwarded(), rows[i].forwarded);
        EXPECT_EQ(configs[i]->Status(), rows[i].forwarded ? D::k_upnpStatusForwarded : 0);
        EXPECT_NE(during.find(rows[i].during), std::string::npos) << during;
    }
    EXPECT_TRUE(logs[0]->Has("Port-mapping already exists."));

    std::vector<std::future<void>> stops;
    for (auto& config : configs)
        stops.push_back(std::async(std::launch::async, [&config] { config->StopPortForward(); }));
    for (auto& stop : stops)
        stop.get();
    const std::string after = GatewayTable();
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        SCOPED_TRACE(rows[i].port);
        if (rows[i].after != nullptr)
            EXPECT_NE(after.find(rows[i].after), std::string::npos) << after;
        else
            EXPECT_EQ(after.find(std::to_string(rows[i].port) + " TCP"), std::string::npos) << after;
    }
    // And as miniupnpc's client sees it.
    const std::vector<ListedMapping> listed = ListMappings();
    ASSERT_NE(FindMapping(listed, 7101), nullptr);
    EXPECT_EQ(FindMapping(listed, 7101)->client, k_lanAddress);
    ASSERT_NE(FindMapping(listed, 7102), nullptr);
    EXPECT_EQ(FindMapping(listed, 7102)->client, "10.77.0.9");
    EXPECT_EQ(FindMapping(listed, 7104), nullptr);
}

// Whether the gateway's log has a line of the kind ("ACTION AddPortMapping", "HELD", ...) for the
// port.
bool GatewayLogged(const std::string& folder, const std::string& kind, int port)
{
    std::istringstream lines(ReadTextFile(folder + "/gateway.log"));
    const std::string portField = "NewExternalPort=" + std::to_string(port);
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind(kind + " ", 0) != 0)
            continue;
        if (line.find(portField) != std::string::npos)
            return true;
    }
    return false;
}

// The session's stop cancels a mapping still waiting for the gateway; what the gateway may
// already have made must still be taken back. The gateway makes the mapping and holds its answer
// until the stop has cancelled the wait; a stop during the check before any mapping was asked for
// changes nothing, not even another host's mapping.
TEST_F(UPnPPortMappingTest, AStopBeforeTheMappingsAnswerStillTakesTheMappingBack)
{
    TempDir dir;
    const std::string modeFile = dir / "mode";
    WriteTextFile(modeFile, "normal");
    UpnpNetwork network("python", dir.Path(),
                        {"--mode-file", modeFile, "--mapping", "7602,10.77.0.2,0,ours disabled", "--mapping",
                         "7603,10.77.0.9,1,other host"});
    ASSERT_TRUE(network.Ready());
    const struct
    {
        int port;
        const char* mode;   // while the session maps the port
        const char* stopAt; // the gateway's log line for the port that the stop waits for
        const char* during; // the gateway's table line then
        const char* after;  // and after the stop; null: no line for the port
    } rows[] = {
        {7601, "holdadd", "HELD", "7601 TCP 10.77.0.2 7601 1 Velmoran Downloader", nullptr},
        {7602, "holdadd", "HELD", "7602 TCP 10.77.0.2 7602 1 Velmoran Downloader",
         "7602 TCP 10.77.0.2 7602 0 Velmoran Downloader"},
        {7603, "silent", "ACTION GetSpecificPortMappingEntry", "7603 TCP 10.77.0.9 7603 1 other host",
         "7603 TCP 10.77.0.9 7603 1 other host"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.port);
        WriteTextFile(modeFile, row.mode);
        D::CNetworkConfig config;
        std::atomic<int32_t> cancel{0};
        auto start =
            std::async(std::launch::async, [&, port = row.port] { return config.StartPortForward("", port, 10, &cancel); });
        ASSERT_TRUE(PollUntil([&] { return GatewayLogged(dir.Path(), row.stopAt, row.port); }, 60));
        const std::string during = GatewayTable();
        EXPECT_NE(during.find(row.during), std::string::npos) << during;
        // What the session's stop does: cancel, wait for the UPnP thread, then take the mapping back.
        cancel = 1;
        ASSERT_EQ(start.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(start.get(), 0);
        EXPECT_FALSE(config.PortForwarded());
        WriteTextFile(modeFile, "normal");
        config.StopPortForward();
        const std::string after = GatewayTable();
        if (row.after != nullptr)
            EXPECT_NE(after.find(row.after), std::string::npos) << after;
        else
            EXPECT_EQ(after.find(std::to_string(row.port) + " TCP"), std::string::npos) << after;
    }
    EXPECT_FALSE(GatewayLogged(dir.Path(), "ACTION AddPortMapping", 7603));
    // And as miniupnpc's client sees it.
    const std::vector<ListedMapping> listed = ListMappings();
    EXPECT_EQ(FindMapping(listed, 7601), nullptr);
    ASSERT_NE(FindMapping(listed, 7603), nullptr);
    EXPECT_EQ(FindMapping(listed, 7603)->client, "10.77.0.9");
}

// A slow gateway makes the mapping only when it answers, seconds after the request: a removal
// sent at once would reach it first and the late mapping would stay, a forward to a stopped
// program. Twenty tries side by side, each on a port of its own, stop at random moments from
// before the request to after the answer; none leaves a mapping.
TEST_F(UPnPPortMappingTest, AStopAtAnyMomentLeavesNoMappingOfASlowGateway)
{
    TempDir dir;
    constexpr int k_addDelaySeconds = 8;
    UpnpNetwork network("python", dir.Path(), {"--mode", "addlate", "--add-delay", std::to_string(k_addDelaySeconds)});
    ASSERT_TRUE(network.Ready());
    constexpr int k_tries = 20;
    constexpr int k_firstPort = 7701;
    std::mt19937 random(std::random_device{}());
    // From the start to a little past the late answer: discovery takes about 5 s.
    std::uniform_int_distribution<int> moment(0, (5 + k_addDelaySeconds + 2) * 1000);
    struct Try
    {
        int port = 0;
        int moment = 0;         // milliseconds from the start to the stop
        bool asked = false;     // the gateway had the request at the stop
        bool answered = false;  // and had made the mapping
        bool ended = false;     // the start returned once cancelled
    };
    std::vector<Try> tries(k_tries);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_tries; ++i)
    {
        tries[i].port = k_firstPort + i;
        tries[i].moment = moment(random);
        threads.emplace_back([&, i] {
            Try& t = tries[i];
            D::CNetworkConfig config;
            std::atomic<int32_t> cancel{0};
            auto start = std::async(std::launch::async, [&] { return config.StartPortForward("", t.port, 10, &cancel); });
            (void)start.wait_for(std::chrono::milliseconds(t.moment));
            t.asked = GatewayLogged(dir.Path(), "ACTION AddPortMapping", t.port);
            t.answered = GatewayLogged(dir.Path(), "LATE AddPortMapping", t.port);
            // What the session's stop does: cancel, wait for the UPnP thread, then take the mapping back.
            cancel = 1;
            t.ended = start.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            if (t.ended)
                (void)start.get();
            config.StopPortForward();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const std::string table = GatewayTable();
    int whileHeld = 0;
    for (const Try& t : tries)
    {
        SCOPED_TRACE(std::to_string(t.port) + " stopped at " + std::to_string(t.moment) + " ms");
        EXPECT_TRUE(t.ended);
        EXPECT_EQ(table.find(std::to_string(t.port) + " TCP"), std::string::npos) << table;
        whileHeld += t.asked && !t.answered ? 1 : 0;
        std::printf("try %d: stop at %5d ms, %s\n", t.port, t.moment,
                    t.answered ? "after the mapping was made"
                    : t.asked  ? "while the gateway held the request"
                               : "before the request");
    }
    std::printf("%d of %d stops while the gateway held the request; the table after them: \"%s\"\n", whileHeld,
                k_tries, table.c_str());
    EXPECT_TRUE(ListMappings().empty());
}

TEST_F(UPnPPortMappingTest, MiniupnpdIsFoundButWithoutAnExternalAddressNothingIsMapped)
{
    TempDir dir;
    UpnpNetwork network("miniupnpd", dir.Path());
    ASSERT_TRUE(network.Ready()) << ReadTextFile(dir / "gateway.log");

    D::UPnPPortMapper mapper;
    bool connected = true;
    ASSERT_TRUE(mapper.Discover(connected, nullptr));
    EXPECT_FALSE(connected);
    EXPECT_EQ(mapper.LanAddress(), k_lanAddress);
    // The fields of the daemon's configuration (support/upnp-net).
    EXPECT_EQ(mapper.DeviceTexts().manufacturer, "Gatewright Test Works");
    EXPECT_EQ(mapper.DeviceTexts().modelName, "GW-77 Test Router");
    EXPECT_EQ(mapper.DeviceTexts().modelNumber, "77.3");
    EXPECT_EQ(mapper.DeviceTexts().manufacturerUrl, "http://gatewright.test/");

    D::CNetworkConfig config;
    UpnpLog log;
    log.Attach(config);
    EXPECT_EQ(config.StartPortForward("", 7201, 10, nullptr), 1);
    EXPECT_TRUE(log.Has("No UPnP Device Found."));
    EXPECT_FALSE(config.PortForwarded());
    EXPECT_EQ(config.Status(), 0);
    EXPECT_TRUE(ListMappings().empty());
}

TEST_F(UPnPPortMappingTest, ACancelDuringDiscoveryOfAStoppedDaemonReturnsWithinASecond)
{
    TempDir dir;
    UpnpNetwork network("miniupnpd", dir.Path());
    ASSERT_TRUE(network.Ready()) << ReadTextFile(dir / "gateway.log");
    ASSERT_GT(network.GatewayPid(), 0);
    ASSERT_EQ(kill(network.GatewayPid(), SIGSTOP), 0);

    D::CNetworkConfig config;
    std::atomic<int32_t> cancel{0};
    auto start = std::async(std::launch::async, [&] { return config.StartPortForward("", 7301, 10, &cancel); });
    // Discovery waits 5 s for answers that will not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(start.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    cancel = 1;
    EXPECT_EQ(start.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(start.get(), 0);
    EXPECT_EQ(config.Status(), 0);
    kill(network.GatewayPid(), SIGCONT);
}

TEST_F(UPnPPortMappingTest, HostileGatewaysMapNothingAndLeaveTheMemoryBounded)
{
    TempDir dir;
    const std::string modeFile = dir / "mode";
    WriteTextFile(modeFile, "normal");
    UpnpNetwork network("python", dir.Path(), {"--mode-file", modeFile});
    ASSERT_TRUE(network.Ready());

    const struct
    {
        const char* mode;
        const char* message; // heard on the way
        bool cancel;         // nothing ever answers: the test cancels
    } rows[] = {
        {"huge", "No UPnP Device Found.", false},
        {"notxml", "No UPnP Device Found.", false},
        {"nested", "No UPnP Device Found.", false},
        {"soaperror", "Unable to successfully forward port.", false},
        {"silent", nullptr, true},
    };
    LoadTheHttpClient();
    const long peakBefore = PeakResidentKilobytes();
    int port = 7400;
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.mode);
        WriteTextFile(modeFile, row.mode);
        D::CNetworkConfig config;
        UpnpLog log;
        log.Attach(config);
        std::atomic<int32_t> cancel{0};
        auto start = std::async(std::launch::async, [&, port] { return config.StartPortForward("", port, 10, &cancel); });
        if (row.cancel)
        {
            // Past discovery and into the first mapping action, which is never answered.
            ASSERT_TRUE(PollUntil([&] { return ReadTextFile(dir / "gateway.log").find("GetSpecificPortMappingEntry") !=
                                               std::string::npos; },
                                  60));
            cancel = 1;
            ASSERT_EQ(start.wait_for(std::chrono::seconds(1)), std::future_status::ready);
            EXPECT_EQ(start.get(), 0);
        }
        else
        {
            ASSERT_EQ(start.wait_for(std::chrono::seconds(120)), std::future_status::ready);
            EXPECT_EQ(start.get(), 1);
            EXPECT_TRUE(log.Has(row.message));
        }
        EXPECT_FALSE(config.PortForwarded());
        EXPECT_EQ(config.Status(), 0);
        ++port;
    }
    EXPECT_LT(PeakResidentKilobytes() - peakBefore, 64 * 1024);
    WriteTextFile(modeFile, "normal");
    EXPECT_TRUE(ListMappings().empty()) << GatewayTable();
}

// Packets from us to the gateway's SSDP and HTTP ports, as tcpdump in the lan saw them over a
// few seconds.
size_t PacketsToTheGateway(const std::string& folder, int seconds, const std::function<void()>& during)
{
    const std::string capture = folder + "/capture.pcap";
    const std::string errors = folder + "/tcpdump.err";
    const pid_t tcpdump =
        StartProgram({"tcpdump", "-i", "vlan0", "-n", "-U", "-w", capture, "src host 10.77.0.2 and "
                      "(udp port 1900 or tcp port 5431)"},
                     {.error = errors});
    if (tcpdump < 0)
        return static_cast<size_t>(-1);
    PollUntil([&] { return ReadTextFile(errors).find("listening on") != std::string::npos; }, 20);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    during();
    std::this_thread::sleep_until(end);
    kill(tcpdump, SIGTERM);
    WaitForProgram(tcpdump);
    const ProgramResult read = RunProgram({"tcpdump", "-n", "-r", capture}, {.error = "/dev/null"});
    return static_cast<size_t>(std::count(read.output.begin(), read.output.end(), '\n'));
}

TEST_F(UPnPPortMappingTest, ModeOneSendsNothingToTheGateway)
{
    TempDir dir;
    UpnpNetwork network("python", dir.Path());
    ASSERT_TRUE(network.Ready());
    {
        QuietManager manager;
        QuietSession* session = AddQuietSession(manager, dir.Path(), 72, 1);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(PacketsToTheGateway(dir.Path(), 6, [&] { ASSERT_EQ(manager.Start(), 1u); }), 0u);
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 60));
        EXPECT_FALSE(session->NetworkConfig().PortForwarded());
    }
    // The same capture does see a mapping's search.
    D::CNetworkConfig config;
    std::atomic<int32_t> cancel{0};
    std::future<int32_t> start;
    EXPECT_GT(PacketsToTheGateway(dir.Path(), 2,
                                  [&] {
                                      start = std::async(std::launch::async, [&] {
                                          return config.StartPortForward("", 7501, 10, &cancel);
                                      });
                                  }),
              0u);
    cancel = 1;
    start.get();
}

} // namespace
} // namespace Velmoran::Testing
