// Local peer discovery against a real avahi-daemon on a link of the test's own (support/
// dnssd_lan.sh): services published with avahi-publish are resolved and reported under the
// daemon's own full names, our own service never is; a session's registration is what
// avahi-browse lists, a service of its download makes it connect and send its info hash (as
// libtorrent reads it from the metainfo file), another download's is ignored; without a daemon
// nothing registers and the session says so.
#include "downloader/DnsSdPeerDiscoveryInternal.h"

#include "downloader/BTSessionInternal.h"
#include "downloader/ConnectionInternal.h"
#include "downloader/DownloaderLogInternal.h"
#include "downloader/UtilitiesInternal.h"
#include "core/Log.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/downloader/support/PeerDriver.h"
#include "tests/downloader/support/SessionUnderTest.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

constexpr const char* k_type = "_vldn._tcp";

// One service announced by avahi-publish until it is withdrawn (by its process id).
class Publication
{
public:
    Publication(const std::string& name, uint16_t port)
        : m_pid(StartProgram({"avahi-publish", "-s", name, k_type, std::to_string(port)}))
    {
    }
    ~Publication() { Withdraw(); }
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    bool IsRunning() const { return m_pid > 0; }
    void Withdraw()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        WaitForProgram(m_pid);
        m_pid = -1;
    }

private:
    pid_t m_pid;
};

// avahi-browse's parsable lines write a name's special characters as "\DDD".
std::string Unescape(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
        {
            plain += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        }
        else
            plain += text[i];
    }
    return plain;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream stream(line);
    for (std::string field; std::getline(stream, field, ';');)
        fields.push_back(field);
    return fields;
}

// The resolved lines ("=") of `avahi-browse -rpt`, split at ';'.
std::vector<std::vector<std::string>> BrowseResolved(const TempDir& dir)
{
    const std::string output = dir / "browse.txt";
    RunProgram({"avahi-browse", "-rpt", k_type}, {.output = output, .seconds = 20});
    std::vector<std::vector<std::string>> lines;
    std::stringstream stream(ReadTextFile(output));
    for (std::string line; std::getline(stream, line);)
    {
        if (line.rfind("=;", 0) == 0)
            lines.push_back(Fields(line));
    }
    return lines;
}

struct Report
{
    std::string name;
    std::string host;
    uint16_t port = 0;
    bool added = false;
};

void Record(const D::LocalService& service, const std::string& host, uint16_t port, bool added, void* argument)
{
    static_cast<std::vector<Report>*>(argument)->push_back({service.name, host, port, added});
}

// A link of our own with its own system bus and avahi-daemon; the mounts go into a mount
// namespace this test process makes first.
class DnsSdLanTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/dbus/system_bus_socket", 1);
        setenv("AVAHI_COMPAT_NOWARN", "1", 1);
        m_lan = std::make_unique<BackgroundProgram>(
            std::vector<std::string>{VELMORAN_TEST_DIR "/support/dnssd_lan.sh", m_dir.Path()});
        ASSERT_EQ(m_lan->ReadLine(), "ready") << ReadTextFile(m_dir / "avahi.log");
    }
    void TearDown() override { m_lan.reset(); }

    TempDir m_dir;
    std::unique_ptr<BackgroundProgram> m_lan;
};

TEST_F(DnsSdLanTest, ServicesAreKeptUnderTheDaemonsNamesAndOurOwnIsNeverReported)
{
    std::vector<Report> reports;
    D::DnsSdPeerDiscovery discovery;
    discovery.SetHandler(&Record, &reports);
    // Blanks and Base64's '=', '+' and '/' are all written escaped in the daemon's full names.
    const std::string own = "VLDNown name=+/-QUJD";
    ASSERT_TRUE(discovery.Register(own, k_type, 4100));
    EXPECT_FALSE(discovery.Register(own, k_type, 4101));
    ASSERT_TRUE(discovery.Browse(k_type));
    const auto turn = [&](const std::function<bool()>& until) {
        return PollUntil(
            [&] {
                EXPECT_TRUE(discovery.Process());
                return until();
            },
            20);
    };
    const auto resolved = [&](const std::string& key) {
        const auto found = discovery.Services().find(key);
        return found != discovery.Services().end() && !found->second.host.empty();
    };
    const auto describe = [&] {
        std::string text = "own \"" + discovery.OwnFullName() + "\";";
        for (const auto& [key, service] : discovery.Services())
            text += " \"" + key + "\" " + service.host + ":" + std::to_string(service.port) + " started " +
                    std::to_string(service.resolveStarted) + " failed " + std::to_string(service.resolveFailed) + ";";
        return text;
    };
    ASSERT_TRUE(turn([&] { return !discovery.OwnFullName().empty() && resolved(discovery.OwnFullName()); }))
        << describe();

    // The key is the full name avahi-browse prints for the service.
    std::string listed;
    for (const auto& fields : BrowseResolved(m_dir))
    {
        if (fields.size() > 8 && Unescape(fields[3]) == own)
            listed = fields[3];
    }
    EXPECT_EQ(discovery.OwnFullName(), listed + "._vldn._tcp.local.");
    ASSERT_EQ(discovery.Services().size(), 1u) << "the resolve answer met its browse record";
    EXPECT_EQ(discovery.Services().begin()->second.port, 4100);
    EXPECT_TRUE(reports.empty()) << reports.front().name;

    struct Case
    {
        std::string name;
        std::string key;
    };
    const Case cases[] = {
        {"VLDNwith blanks-QUJD", "VLDNwith\\032blanks-QUJD._vldn._tcp.local."},
        {"VLDNAAAAAQ==-UEVFUg==", "VLDNAAAAAQ\\061\\061-UEVFUg\\061\\061._vldn._tcp.local."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        reports.clear();
        const uint16_t port = FreeLoopbackPort();
        Publication publication(c.name, port);
        ASSERT_TRUE(publication.IsRunning());
        ASSERT_TRUE(turn([&] { return !reports.empty(); }));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].name, c.name);
        EXPECT_TRUE(reports[0].added);
        EXPECT_EQ(reports[0].host, "vldn-lan.local.");
        EXPECT_EQ(reports[0].port, port);
        EXPECT_TRUE(resolved(c.key));
        EXPECT_EQ(discovery.Services().size(), 2u);

        publication.Withdraw();
        ASSERT_TRUE(turn([&] { return reports.size() > 1; }));
        EXPECT_EQ(reports[1].name, c.name);
        EXPECT_FALSE(reports[1].added);
        // A removal carries what the resolve found.
        EXPECT_EQ(reports[1].host, "vldn-lan.local.");
        EXPECT_EQ(reports[1].port, port);
        EXPECT_EQ(discovery.Services().count(c.key), 0u);
    }
}

// A listening socket on every address of the namespace.
class Listener
{
public:
    Listener() : m_port(FreeLoopbackPort()), m_fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        m_bListening = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(m_fd, 4) == 0;
    }
    ~Listener()
    {
        close(m_fd);
        if (m_accepted >= 0)
            close(m_accepted);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t Port() const { return m_port; }
    bool IsListening() const { return m_bListening; }
    // The connection made to us within the bound; false when none came.
    bool Accept(int milliseconds)
    {
        pollfd ready{m_fd, POLLIN, 0};
        if (poll(&ready, 1, milliseconds) <= 0)
            return false;
        m_accepted = accept(m_fd, nullptr, nullptr);
        return m_accepted >= 0;
    }
    std::string Read(size_t bytes)
    {
        std::string text;
        char buffer[256];
        pollfd ready{m_accepted, POLLIN, 0};
        while (text.size() < bytes && poll(&ready, 1, 20000) > 0)
        {
            const ssize_t got = read(m_accepted, buffer, std::min(sizeof buffer, bytes - text.size()));
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }
    void Write(const std::string& bytes) { EXPECT_EQ(write(m_accepted, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

private:
    uint16_t m_port;
    int m_fd;
    int m_accepted = -1;
    bool m_bListening = false;
};

// What libtorrent makes of the metainfo file and Python's zlib and base64 of the names: the info
// hash in upper-case hexadecimal, the service names of our download with our peer id text and
// with the local peer's, and a name of another download (the checksum one higher) with the
// foreign peer's.
std::vector<std::string> OutsideNames(const TempDir& dir, const std::string& metaInfoPath, const std::string& ownText,
                                      const std::string& localId, const std::string& foreignId)
{
    const std::string script = dir / "names.py";
    WriteTextFile(script, "import base64, struct, sys, zlib, libtorrent\n"
                          "info = bytes.fromhex(str(libtorrent.torrent_info(sys.argv[1]).info_hash()))\n"
                          "print(info.hex().upper())\n"
                          "def name(check, text):\n"
                          "    check = base64.b64encode(struct.pack('>I', check & 0xFFFFFFFF)).decode()\n"
                          "    return 'VLDN' + check + '-' + base64.b64encode(text.encode()).decode()\n"
                          "check = zlib.adler32(info, 0)\n"
                          "print(name(check, sys.argv[2]))\n"
                          "print(name(check, sys.argv[3]))\n"
                          "print(name(check + 1, sys.argv[4]))\n");
    const std::vector<std::string> argv{"/usr/bin/python3", script, metaInfoPath, ownText, localId, foreignId};
    const std::string output = dir / "names.txt";
    EXPECT_EQ(RunProgram(argv, {.output = output, .seconds = 60}).status, 0);
    std::vector<std::string> lines;
    std::stringstream stream(ReadTextFile(output));
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// One session of the fixture's download, with local discovery on and no tracker.
void StartDiscoveringSession(ManagerUnderTest& manager, SessionRecord& record, const PeerFixture& fixture,
                             const std::string& savePath)
{
    auto* session = new PeerSessionUnderTest(manager, record, {});
    manager.AddSession(session);
    ASSERT_TRUE(session->LoadMetaInfo(fixture.metaInfoPath));
    session->m_parameters = QuietParameters(savePath);
    session->m_parameters.disableLocalDiscovery = 0;
    ASSERT_EQ(manager.Start(), 1u);
}

std::string SessionLog(const std::string& logFolder)
{
    for (const auto& [path, text] : ReadTree(logFolder))
    {
        if (path.size() >= 8 && path.compare(path.size() - 8, 8, "peer.log") == 0)
            return text;
    }
    return {};
}

TEST_F(DnsSdLanTest, ASessionAdvertisesItselfAndConnectsToLocalPeersOfItsDownload)
{
    ASSERT_EQ(D::NetInit(), 1);
    TempDir dir;
    Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
    D::SetDownloaderLogEnabled(true);
    const PeerFixture fixture = MakePeerFixture(dir.Path(), 1024 * 1024, 73, 18);
    const std::string localId = "-LOCAL1-abcdefghijkl";
    const std::string foreignId = "-OTHER1-abcdefghijkl";

    SessionRecord record;
    {
        ManagerUnderTest manager;
        ASSERT_NO_FATAL_FAILURE(StartDiscoveringSession(manager, record, fixture, dir / "download"));
        ASSERT_TRUE(PollUntil([&] { return record.HasMessage("Found Bonjour service and registering a local peer."); }, 60));
        ASSERT_TRUE(PollUntil([&] {
            std::lock_guard lock(record.mutex);
            return !record.peerIdText.empty();
        }));
        std::string ownText;
        uint32_t listenPort = 0;
        {
            std::lock_guard lock(record.mutex);
            ownText = record.peerIdText;
            listenPort = record.listenPort;
        }
        const std::vector<std::string> outside = OutsideNames(dir, fixture.metaInfoPath, ownText, localId, foreignId);
        ASSERT_EQ(outside.size(), 4u);

        // What another machine's browser sees of us.
        bool listed = false;
        ASSERT_TRUE(PollUntil([&] {
            for (const auto& fields : BrowseResolved(dir))
            {
                if (fields.size() > 8 && Unescape(fields[3]) == outside[1])
                {
                    EXPECT_EQ(fields[8], std::to_string(listenPort));
                    listed = true;
                }
            }
            return listed;
        }));

        // Another download's service: logged and left alone.
        Listener foreign;
        ASSERT_TRUE(foreign.IsListening());
        Publication other(outside[3], foreign.Port());
        ASSERT_TRUE(PollUntil([&] { return SessionLog(dir / "logs").find("not matched with my torrent") != std::string::npos; }));
        EXPECT_NE(SessionLog(dir / "logs").find(foreignId), std::string::npos);

        // A service of our download: we connect and greet with our info hash.
        Listener local;
        ASSERT_TRUE(local.IsListening());
        Publication peer(outside[2], local.Port());
        ASSERT_TRUE(local.Accept(30000));
        const std::string handshake = local.Read(68);
        ASSERT_EQ(handshake.size(), 68u);
        EXPECT_EQ(D::BytesToHex(handshake.data() + 28, 20), outside[0]);
        local.Write(handshake.substr(0, 48) + localId);
        ASSERT_TRUE(PollUntil([&] {
            return SessionLog(dir / "logs").find("Bonjour IsPeerByDNSSD " + localId + " returns true") != std::string::npos;
        }));
        EXPECT_FALSE(foreign.Accept(0));

        // Our own service was resolved too, but never handed on.
        const std::string log = SessionLog(dir / "logs");
        EXPECT_NE(log.find("Bonjour AddPeerToQueue vldn-lan.local. (" + std::to_string(local.Port()) + "): " + localId),
                  std::string::npos);
        EXPECT_EQ(log.find(" : " + ownText + " : "), std::string::npos) << log;
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 30));
    }
    D::SetDownloaderLogEnabled(false);
    D::NetShutdown();
}

TEST(DnsSdNoDaemonTest, NothingRegistersAndTheSessionSaysSo)
{
    // netns-run's bus address names a socket that does not exist.
    ASSERT_EQ(D::NetInit(), 1);
    D::DnsSdPeerDiscovery discovery;
    EXPECT_FALSE(discovery.Register("VLDNAAAAAQ==-UEVFUg==", k_type, 4100));
    EXPECT_FALSE(discovery.IsRegistered());

    TempDir dir;
    const PeerFixture fixture = MakePeerFixture(dir.Path(), 256 * 1024, 74, 16);
    SessionRecord record;
    {
        ManagerUnderTest manager;
        ASSERT_NO_FATAL_FAILURE(StartDiscoveringSession(manager, record, fixture, dir / "download"));
        ASSERT_TRUE(PollUntil([&] { return record.HasMessage("Not found Bonjour service."); }, 60));
        EXPECT_FALSE(record.HasMessage("Found Bonjour service and registering a local peer."));
        // The download goes on without local discovery.
        EXPECT_EQ(record.threadEnds.load(), 0);
        manager.Stop();
        ASSERT_TRUE(PollUntil([&] { return manager.IsStopped(); }, 30));
    }
    D::NetShutdown();
}

// The DNS-SD library (with the ten it stands on) is loaded by the first look for local peers: a
// run that makes none, such as every install, never maps it. In a fresh process of its own, since
// the tests before it have registered and browsed.
TEST(DnsSdLibraryTest, TheLibraryIsLoadedByTheFirstUse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto loaded = [] { return dlopen("libdns_sd.so.1", RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
            const bool atStart = loaded();
            D::DnsSdPeerDiscovery discovery;
            (void)discovery.Browse(k_type); // found or not: the library was asked
            std::exit(!atStart && loaded() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LocalServiceNameTest, DecodesOnlyNamesOfThisForm)
{
    struct Case
    {
        const char* name;
        bool decoded;
        uint32_t checksum;
        const char* peerIdText;
    };
    // Encodings from Python's base64: struct.pack('>I', 1) is "AAAAAQ==", b"PEER" is "UEVFUg==".
    const Case cases[] = {
        {"VLDNAAAAAQ==-UEVFUg==", true, 1, "PEER"},
        {"VLDN-UEVFUg==", true, 0, "PEER"},
        {"VLDNAAAAAQ==-", false, 0, ""},
        {"VLDNAAAAAQ==UEVFUg==", false, 0, ""},
        {"VLD", false, 0, ""},
        {"vldnAAAAAQ==-UEVFUg==", false, 0, ""},
        {"XVLDNAAAAAQ==-UEVFUg==", false, 0, ""},
        // A text that decodes to a zero byte first is empty.
        {"VLDNAAAAAQ==-AAAA", false, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint32_t checksum = 0;
        std::string text;
        ASSERT_EQ(D::DecodeLocalServiceName(c.name, checksum, text), c.decoded);
        if (c.decoded)
        {
            EXPECT_EQ(checksum, c.checksum);
            EXPECT_EQ(text, c.peerIdText);
        }
    }
    // Our own names read back: the id's unprintable bytes as hexadecimal digits.
    uint32_t checksum = 0;
    std::string text;
    ASSERT_TRUE(D::DecodeLocalServiceName(D::LocalServiceName(0xDEADBEEF, std::string("VMR\x00\x02xyz", 8)), checksum, text));
    EXPECT_EQ(checksum, 0xDEADBEEFu);
    EXPECT_EQ(text, "VMR0002xyz");
}

} // namespace
} // namespace Velmoran::Testing
