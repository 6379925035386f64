// Statistics reports against a real tracker: opentracker on 127.0.0.1, whitelisting only the
// build's info hash, behind a Python proxy that logs every request target, the stats value as
// the standard library decodes it, and the keys of each answer.
#include "installer/app/TrackerInternal.h"

#include "core/Socket.h"
#include "core/Time.h"
#include "installer/app/TrackerSettingsInternal.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/HexText.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using namespace Velmoran::Testing;

// Tells whether something listens on the loopback port right now: one connection attempt, closed
// again. OpenTracker polls with it while the program starts.
bool Accepts(uint16_t port)
{
    sockaddr_in address{};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int32_t socket = -1;
    const bool connected = Velmoran::Net::Connect(&address, &socket, -1, -1, true);
    // The connection is only a probe, so it is closed whatever the outcome; the caller may probe
    // 200 times.
    Velmoran::Net::CloseSocket(&socket);
    return connected;
}

// opentracker with a whitelist holding the token's info hash, stopped by its process id. It reads
// the whitelist after changing its root to the folder, so the file is named relative to it.
class OpenTracker
{
public:
    OpenTracker() : m_dir(true)
    {
        // The file must be there before the program starts below. The token's 20 bytes become one
        // line of hex digits, two for each byte.
        WriteTextFile(m_dir / "whitelist",
                      Hex(reinterpret_cast<const uint8_t*>(Tracker::k_infoHashToken), 20) + "\n");
        // The TCP and UDP ports are looked up separately, since a number free for one protocol may
        // be taken for the other.
        m_port = FreeLoopbackPort(SOCK_STREAM);
        const std::string udp = std::to_string(FreeLoopbackPort(SOCK_DGRAM));
        m_pid = StartProgram({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(m_port), "-P", udp, "-d",
                              m_dir.Path(), "-w", "whitelist", "-u", "_opentracker"},
                             {.output = m_dir / "out.log", .error = m_dir / "err.log"});
        // Waits up to 200 times 50 ms, about ten seconds, and ends early at the first accepted
        // connection. Running out of tries is not reported here; the test then shows it through
        // the answers it does not get.
        for (int i = 0; i < 200 && !Accepts(m_port); ++i)
            usleep(50000);
    }
    ~OpenTracker()
    {
        // The check matters because kill with -1 would signal every process this user may signal.
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            // Waiting reaps the child and makes sure it has ended before m_dir, destroyed after
            // this body, goes away.
            WaitForProgram(m_pid);
        }
    }
    uint16_t Port() const { return m_port; }

private:
    TempDir m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

// Runs the Python proxy and reads its output as the log of what the tracker code sent. Lines come
// from one stream and are consumed as they are read, so ReadLine and LinesBeforeMarker continue
// where the other stopped.
class Proxy
{
public:
    explicit Proxy(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv = {"python3",
                                         std::string(VELMORAN_TEST_DIR) + "/fixtures/tracker_proxy.py"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_program = std::make_unique<BackgroundProgram>(argv);
        // The proxy announces its port in its first line: "port 40123" leaves "40123" after the
        // five characters are cut. This line has to be taken first, or it would later pass for a
        // logged request.
        const std::string line = m_program->ReadLine();
        EXPECT_EQ(line.rfind("port ", 0), 0u) << line;
        m_port = line.substr(5);
    }
    std::string AnnounceURL() const { return "http://127.0.0.1:" + m_port + "/announce"; }
    std::string ReadLine() { return m_program->ReadLine(); }

    // Sends a request of the test's own and returns every line logged before it: whatever the
    // reports sent has been logged by then.
    std::vector<std::string> LinesBeforeMarker()
    {
        Tracker::TrackerHttpDataDownloadCallBack callback;
        DownloadURL(("http://127.0.0.1:" + m_port + "/marker").c_str(), &callback);
        std::vector<std::string> lines;
        // The marker line is consumed but not returned, so a second call begins with what was sent
        // after the first. An empty line ends the loop too.
        for (std::string line = ReadLine(); !line.empty() && line != "get /marker"; line = ReadLine())
            lines.push_back(line);
        return lines;
    }

private:
    std::unique_ptr<BackgroundProgram> m_program;
    std::string m_port;
};

// Gives the bytes A0 to AF. The first ten, written as hex, are the 20 characters of peer_id in
// k_query.
bool FixedMachineId(uint8_t out[16])
{
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<uint8_t>(0xA0 + i);
    return true;
}
// Reports that there is no machine id, which makes the tracker code draw a peer id from the random
// source instead.
bool NoMachineId(uint8_t*)
{
    return false;
}
// Stands in for the random source by counting up, so that drawn values can be predicted; SetUp
// starts it at 0 again.
int s_nextRandom = 0;
int Sequence()
{
    return s_nextRandom++;
}

// The part shared by started and stopped announces when FixedMachineId is used. The key's digits
// come from the draws 0 to 7, each taken as n % 9.
const std::string k_query = "?info_hash=VELMORANSTATSREPORTS&peer_id=A0A1A2A3A4A5A6A7A8A9&key=01234567"
                            "&port=3724&uploaded=0";

class TrackerTest : public ::testing::Test
{
protected:
    void SetUp() override { s_nextRandom = 0; }
    // The settings belong to the tracker code, not to the fixture, so they are put back to keep
    // the next test away from this one's proxy.
    void TearDown() override { Tracker::SetTestSettings({}); }

    // Leaves the language to the test: SetLanguage comes after this call and decides whether
    // reports are sent.
    void Start(const std::string& announceURL, uint32_t timeout = 10000,
               bool (*machineId)(uint8_t*) = FixedMachineId)
    {
        Tracker::SetTestSettings({.m_announceURL = announceURL,
                                  .m_timeoutMilliseconds = timeout,
                                  .m_computeMachineId = machineId,
                                  .m_random = Sequence});
        Tracker::SetAppName("SINS");
        Tracker::SetVersion("6180");
    }
};

TEST_F(TrackerTest, EachReportIsAStartedAndAStoppedAnnounceTheTrackerAccepts)
{
    OpenTracker tracker;
    Proxy proxy({"--upstream", std::to_string(tracker.Port())});
    Start(proxy.AnnounceURL());
    Tracker::SetLanguage("frfr");
    Tracker::ReportStatus(0, 0, 0);
    // The third value appears as err=5 here, while the 0 in the report before adds no err field at
    // all.
    Tracker::ReportStatus(2, 1, 5);
    // The comma and equals sign also separate the fields of the stats value, so inside a message
    // they must arrive escaped, as %2C and %3D, while the separators stay plain.
    Tracker::ReportMessage("a b&c#d%e,f=g");

    // A report looks like a download that begins and completes: left goes from 1 to 0 and
    // downloaded from 0 to 1. The stats value travels with the started announce only.
    const std::string started = "get /announce" + k_query + "&downloaded=0&left=1&event=started&stats=";
    const std::string stopped = "get /announce" + k_query + "&downloaded=1&left=0&event=stopped";
    const std::string answer = "answer";
    const std::vector<std::string> expected = {
        started + "app=SINS,ver=6180,lang=frfr,stg=0,sta=0",
        "stats app=SINS,ver=6180,lang=frfr,stg=0,sta=0",
        answer,
        stopped,
        answer,
        started + "app=SINS,ver=6180,lang=frfr,stg=2,sta=1,err=5",
        "stats app=SINS,ver=6180,lang=frfr,stg=2,sta=1,err=5",
        answer,
        stopped,
        answer,
        started + "app=SINS,ver=6180,lang=frfr,msg=a%20b%26c%23d%25e%2Cf%3Dg",
        "stats app=SINS,ver=6180,lang=frfr,msg=a b&c#d%e,f=g",
        answer,
        stopped,
        answer,
    };
    // Every answer is a dictionary of peers, never a refusal.
    std::vector<std::string> lines = proxy.LinesBeforeMarker();
    // Answers hold values that vary from run to run, so each is checked by itself and then cut
    // down to the bare word. The final comparison can thus cover the number and order of the
    // lines.
    for (std::string& line : lines)
    {
        if (line.rfind("answer ", 0) != 0)
            continue;
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind("answer 200 ", 0), 0u);
        EXPECT_NE(line.find("interval"), std::string::npos);
        // A tracker can refuse inside a normal 200 answer, so the status alone would not show it.
        EXPECT_EQ(line.find("failure reason"), std::string::npos);
        line = answer;
    }
    EXPECT_EQ(lines, expected);
}

TEST_F(TrackerTest, NoTrackerOrDisabledSendsNothing)
{
    Proxy proxy({});
    Start(proxy.AnnounceURL());
    // No tracker is chosen for this language, so both reports are dropped although an announce URL
    // is set.
    Tracker::SetLanguage("ptBR");
    Tracker::ReportStatus(0, 0, 0);
    Tracker::ReportMessage("nobody hears this");
    EXPECT_TRUE(proxy.LinesBeforeMarker().empty());

    // A later language may still choose; once disabled nothing goes out again.
    Tracker::SetLanguage("deDE");
    Tracker::ReportStatus(0, 0, 0);
    Tracker::Disable();
    Tracker::ReportStatus(2, 0, 0);
    Tracker::ReportMessage("after the end");
    const std::vector<std::string> lines = proxy.LinesBeforeMarker();
    // The one report sent before Disable: its started announce, the decoded stats and its stopped
    // announce. Without an upstream the proxy logs no answer lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("event=started"), std::string::npos);
    EXPECT_NE(lines[0].find("lang=deDE,stg=0"), std::string::npos);
    EXPECT_NE(lines[2].find("event=stopped"), std::string::npos);
}

TEST_F(TrackerTest, WithoutAMachineIdThePeerIdIsRandomAndEscaped)
{
    Proxy proxy({});
    Start(proxy.AnnounceURL(), 10000, NoMachineId);
    // Draws 167 to 186 give the codes 200 to 219 (n % 222 + 33); the key's draws 187 to 194 the
    // digits n % 9.
    s_nextRandom = 167;
    Tracker::SetLanguage("enUS");
    Tracker::ReportStatus(0, 0, 0);
    Tracker::ReportStatus(1, 0, 0);
    const std::vector<std::string> lines = proxy.LinesBeforeMarker();
    ASSERT_EQ(lines.size(), 6u);
    const std::string identity =
        "peer_id=%C8%C9%CA%CB%CC%CD%CE%CF%D0%D1%D2%D3%D4%D5%D6%D7%D8%D9%DA%DB&key=78012345&port=3724";
    for (size_t i : {0, 2, 3, 5})
    {
        SCOPED_TRACE(i);
        EXPECT_NE(lines[i].find(identity), std::string::npos) << lines[i];
    }
}

TEST_F(TrackerTest, ASilentTrackerEndsAReportAfterTwoTimeouts)
{
    Proxy proxy({"--silent"});
    Start(proxy.AnnounceURL(), 500);
    Tracker::SetLanguage("koKR");
    const uint64_t start = Velmoran::Time::GetTickMicroseconds();
    Tracker::ReportStatus(0, 0, 0);
    const double seconds = double(Velmoran::Time::GetTickMicroseconds() - start) / 1e6;
    // The started and the stopped announce each wait out their own 500 ms, which makes at least
    // one second. The upper bound is loose, to allow for a slow machine.
    EXPECT_GE(seconds, 1.0);
    EXPECT_LT(seconds, 30.0);
    std::vector<std::string> gets;
    // Exactly three lines are due, so they are read directly instead of sending a marker request
    // to a silent proxy.
    for (int i = 0; i < 3; ++i)
        gets.push_back(proxy.ReadLine());
    EXPECT_NE(gets[0].find("event=started"), std::string::npos);
    EXPECT_NE(gets[2].find("event=stopped"), std::string::npos);
}

TEST(TrackerEscapeTest, OnlyLettersDigitsAndFourMarksStayPlain)
{
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    const std::string escaped = Tracker::EscapeValue(all);
    std::string expected;
    for (int c = 1; c < 256; ++c)
    {
        // isalnum depends on the locale above 127, so the second condition keeps the plain letters
        // to ASCII.
        if (isalnum(c) && c < 128)
            expected += static_cast<char>(c);
        else if (c == '_' || c == '.' || c == '-' || c == '/')
            expected += static_cast<char>(c);
        else
        {
            // Room for the percent sign, two digits and the terminator: a space (32) gives %20,
            // and 255 gives %FF.
            char text[4];
            std::snprintf(text, sizeof text, "%%%02X", c);
            expected += text;
        }
    }
    EXPECT_EQ(escaped, expected);
}

} // namespace
