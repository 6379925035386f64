// The HTTP GET client against a Python server that scripts its bytes (splits, odd status lines,
// chunks, redirects, ranges, oversized bodies, endless lines), then against lighttpd and
// opentracker.
#include "downloader/HttpGetClientInternal.h"

#include "downloader/BencodeInternal.h"
#include "downloader/UtilitiesInternal.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/downloader/support/ScriptPeer.h"
#include "tests/support/HexText.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// One call of the client's callback, held by value so that a test can look at it after the call
// has returned. A table of expected outcomes can be written with the same type.
struct HttpEvent
{
    int event;
    uint32_t status;
    std::string body;
    // A null body and a body of length zero both leave an empty string in body; this flag tells
    // them apart.
    bool hasBody;
};

// Collects callback calls behind a mutex, so they may arrive while the test's thread waits. Its
// address travels through the client as a bare context pointer, so a recorder must stay alive
// until its request has ended.
class HttpRecorder
{
public:
    // Static, so that it can be passed as a plain function pointer; the recorder comes back
    // through context. The body bytes are copied during the call, so nothing here depends on how
    // long the client keeps its buffer.
    static int Callback(int event, uint32_t status, void* context, const uint8_t* body, uint32_t length)
    {
        auto* self = static_cast<HttpRecorder*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // length is read just when body is non-null; a null body is stored as an empty string with
        // hasBody false.
        self->m_events.push_back(
            {event, status, body ? std::string(reinterpret_cast<const char*>(body), length) : "", body != nullptr});
        self->m_changed.notify_all();
        return 0;
    }

    // Waits (bounded only to end a hang) for a result or a failure.
    std::vector<HttpEvent> WaitForEnd()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is also checked before the first sleep, so an end recorded before this
        // call is not missed. After a timeout the events so far are still returned, perhaps none,
        // which is why the caller checks for an empty list before using front().
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const HttpEvent& entry : m_events)
                if (entry.event != D::k_httpEventConnected)
                    return true;
            return false;
        });
        return m_events;
    }

    // A copy of what has been recorded up to now, without waiting. It is complete once no request
    // is live.
    std::vector<HttpEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<HttpEvent> m_events;
};

// Drops the connected notices and keeps the order of the rest. A redirected request may connect
// more than once, so tests compare what remains.
std::vector<HttpEvent> Ends(const std::vector<HttpEvent>& events)
{
    std::vector<HttpEvent> ends;
    for (const HttpEvent& entry : events)
        if (entry.event != D::k_httpEventConnected)
            ends.push_back(entry);
    return ends;
}

// The high-water mark of this process, which Linux gives in kilobytes. It does not fall when
// memory is freed, so the difference of two readings shows growth beyond the earlier peak and not
// current use. Child processes are not counted.
long PeakResidentKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class HttpGetClientTest : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body but still run TearDown.
    void SetUp() override { ASSERT_EQ(D::NetInit(), 1); }
    void TearDown() override
    {
        // Requests still closing are freed by their closed notice; wait for them.
        EXPECT_TRUE(PollUntil([] { return D::HttpLiveRequests() == 0; }));
        // Comes after the wait, so that the network is not shut down under a request that is still
        // closing. The wait is an EXPECT, so this call is reached even when it times out.
        D::NetShutdown();
    }
};

// Works on strings alone and needs no network, hence no fixture.
TEST(HttpUrlTest, SplitAndRequestText)
{
    struct Case
    {
        const char* url;
        bool valid;
        const char* host;
        uint16_t port;
        const char* path;
    };
    const Case cases[] = {
        {"http://host:8080/announce?x=1", true, "host", 8080, "/announce?x=1"},
        {"HTTP://Host/a/b", true, "Host", 80, "/a/b"},
        {"http:\\\\host/x", true, "host", 80, "/x"},
        {"host", true, "host", 80, "/"},
        {"http://host:6969", true, "host", 6969, "/"},
        {"http://host:6969?info_hash=%12/%34", true, "host", 6969, "/?info_hash=%12/%34"},
        {"http://host?info_hash=a/b", true, "host", 80, "/?info_hash=a/b"},
        {"http://host/a b\r\nX-Injected: 1", true, "host", 80, "/a%20b%0D%0AX-Injected:%201"},
        {"http://ho st/", false, "", 0, ""},
        {"http://host\r\nX: y/", false, "", 0, ""},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.url);
        D::HttpUrl url;
        ASSERT_EQ(D::SplitHttpUrl(entry.url, &url), entry.valid);
        // For a refused URL the contents of url are not checked.
        if (!entry.valid)
            continue;
        EXPECT_EQ(url.host, entry.host);
        EXPECT_EQ(url.port, entry.port);
        EXPECT_EQ(url.path, entry.path);
    }
    D::HttpUrl url;
    // A host that is too long is refused, with 2048 characters as the longest accepted. A path
    // that is too long is cut instead: the slash and 3000 letters make 3001 characters, of which
    // 2048 remain.
    EXPECT_FALSE(D::SplitHttpUrl("http://" + std::string(2049, 'h') + "/", &url));
    EXPECT_TRUE(D::SplitHttpUrl("http://" + std::string(2048, 'h') + "/", &url));
    ASSERT_TRUE(D::SplitHttpUrl("http://h/" + std::string(3000, 'p'), &url));
    EXPECT_EQ(url.path.size(), 2048u);
    ASSERT_TRUE(D::SplitHttpUrl("http://tracker:99/a?b", &url));
    // The whole text is compared, so header order and spelling count. The Host line carries the
    // name without port 99.
    EXPECT_EQ(D::FormatHttpRequest(url), "GET /a?b HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Velmoran Downloader "
                                         "2.2\r\nHost: tracker\r\nAccept: */*\r\n\r\n");
}

TEST_F(HttpGetClientTest, ScriptedResponses)
{
    // The target of the redirect case. It has to exist before the table is built, because its
    // address becomes part of that case's script, and its body "second" shows which server's
    // answer was reported.
    ScriptPeer second({"request", "text:HTTP/1.0 200 OK\\r\\n\\r\\nsecond"});
    struct Case
    {
        const char* name;
        std::vector<std::string> script;
        std::vector<HttpEvent> ends; // what is reported besides event 1
    };
    const std::string location = second.URL("/moved");
    // The doubled backslashes put escape text into the script instead of raw control bytes. The
    // sleeps split a line end across two writes, so the client has to remember a CR from one read
    // to the next. For the ranges, 0-99/50 runs past a total of 50, while 2-4/10 covers 4 - 2 + 1
    // = 3 bytes, the length of "cde". In the last case the 100 response is passed over and the 404
    // after it is the one reported.
    const std::vector<Case> cases = {
        {"CR ending one write, LF starting the next, then a content length of 5",
         {"request", "text:HTTP/1.1 200 OK\\r", "sleep:200", "text:\\nContent-Length: 5\\r\\n\\r\\nhello"},
         {{D::k_httpEventResult, 200, "hello", true}}},
        {"the empty line's CR ending one write: its LF is not body",
         {"request", "text:HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r", "sleep:200", "text:\\nhello"},
         {{D::k_httpEventResult, 200, "hello", true}}},
        {"the body ends at its length: bytes after it are not body",
         {"request", "text:HTTP/1.1 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhelloEXTRA"},
         {{D::k_httpEventResult, 200, "hello", true}}},
        {"a status line with one space is not a status line",
         {"request", "text:HTTP/1.1 200\\r\\nContent-Length: 2\\r\\n\\r\\nhi"},
         {{D::k_httpEventResult, 0, "", false}}},
        {"a chunk of 5 then the last chunk",
         {"request", "text:HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\nhello\\r\\n0\\r\\n\\r\\n"},
         {{D::k_httpEventResult, 200, "hello", true}}},
        {"backspaces and a body up to the close",
         {"request", "text:HTTP/1.1 200 OK\\r\\n\\bContent-Lengthx\\b: 3\\r\\n\\r\\nabc"},
         {{D::k_httpEventResult, 200, "abc", true}}},
        {"a 302 with Location: only the second GET reports",
         {"request", "text:HTTP/1.1 302 Found\\r\\nLocation: " + location + "\\r\\n\\r\\nignored"},
         {{D::k_httpEventResult, 200, "second", true}}},
        {"a 206 of 0-99/50 is refused",
         {"request", "text:HTTP/1.1 206 Partial\\r\\nContent-Range: bytes 0-99/50\\r\\n\\r\\nxyz"},
         {{D::k_httpEventResult, 206, "", false}}},
        {"a 206 of 2-4/10 is the range",
         {"request", "text:HTTP/1.1 206 Partial\\r\\nContent-Range: bytes 2-4/10\\r\\n\\r\\ncde"},
         {{D::k_httpEventResult, 206, "cde", true}}},
        {"a server error reports its status without a body",
         {"request", "text:HTTP/1.1 100 Continue\\r\\n\\r\\nHTTP/1.1 404 Not Found\\r\\n\\r\\nnothing"},
         {{D::k_httpEventResult, 404, "", false}}},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        ScriptPeer server(entry.script);
        HttpRecorder recorder;
        ASSERT_NE(D::HttpGetStart(server.URL("/file").c_str(), &recorder, HttpRecorder::Callback, nullptr), 0u);
        // The peer's log shows received lines with "> " in front. In the redirect case this is
        // still the first GET, since the second goes to the other server.
        EXPECT_EQ(server.ReadLine(), "> GET /file HTTP/1.0");
        std::vector<HttpEvent> events = recorder.WaitForEnd();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().event, D::k_httpEventConnected);
        // Anything more would have come with the same closed notice.
        ASSERT_TRUE(PollUntil([] { return D::HttpLiveRequests() == 0; }));
        // Read again instead of reusing the list from WaitForEnd, which returns at the first end
        // and would miss a second report.
        const std::vector<HttpEvent> ends = Ends(recorder.Events());
        // Fatal, because the loop below indexes entry.ends with positions from ends.
        ASSERT_EQ(ends.size(), entry.ends.size());
        for (size_t i = 0; i < ends.size(); ++i)
        {
            EXPECT_EQ(ends[i].event, entry.ends[i].event);
            EXPECT_EQ(ends[i].status, entry.ends[i].status);
            EXPECT_EQ(ends[i].body, entry.ends[i].body);
            EXPECT_EQ(ends[i].hasBody, entry.ends[i].hasBody);
        }
    }
}

// The largest body taken is 4 MiB, 4194304 bytes; the 5 MiB cases, 5242880 bytes, give result 0
// and status 0, whether the size is announced or just reached. An endless first line is different:
// the call returns 1, with status 0 and no body.
TEST_F(HttpGetClientTest, OversizedBodiesAndEndlessLinesStayBounded)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> script;
        int result;
        uint32_t status;
        // Well below what holding the whole answer would take; 0: the body is kept, not checked.
        long peakKilobytes = 24 * 1024;
    };
    // The range 0-5242879 is 5242880 bytes long, so it is over the limit although no body is sent.
    // The 10 MB line would need about 9766 KiB if it were held whole, more than its allowance of
    // 8192. The case that keeps its body stands last: run earlier, it would raise the process's
    // peak and hide growth in the cases after it.
    const std::vector<Case> cases = {
        {"Content-Length 4000000000",
         {"request", "text:HTTP/1.1 200 OK\\r\\nContent-Length: 4000000000\\r\\n\\r\\n", "fill:100000:a", "drain"},
         0,
         0},
        {"5 MiB chunked", {"request", "text:HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n", "chunked:5242880"}, 0, 0},
        {"5 MiB up to the close", {"request", "text:HTTP/1.1 200 OK\\r\\n\\r\\n", "fill:5242880:b"}, 0, 0},
        {"a 206 range of 5 MiB",
         {"request", "text:HTTP/1.1 206 Partial\\r\\nContent-Range: bytes 0-5242879/6000000\\r\\n\\r\\n", "drain"},
         0,
         0},
        {"10 MB without a line end", {"request", "fill:10000000:x"}, 1, 0, 8 * 1024},
        {"4 MiB exactly is still taken", {"request", "text:HTTP/1.1 200 OK\\r\\n\\r\\n", "fill:4194304:c"}, 1, 200, 0},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.name);
        ScriptPeer server(entry.script);
        const long before = PeakResidentKilobytes();
        std::string body;
        // A value no case expects, so the comparison with 0 shows that the call writes the status
        // on failure too.
        uint32_t status = 77;
        EXPECT_EQ(D::SyncHttpGet(server.URL("/").c_str(), &body, nullptr, &status, nullptr, nullptr), entry.result);
        EXPECT_EQ(status, entry.status);
        if (entry.status == 200)
            EXPECT_EQ(body, std::string(4194304, 'c'));
        else
            EXPECT_TRUE(body.empty());
        body.clear();
        body.shrink_to_fit();
        if (entry.peakKilobytes > 0)
        {
            EXPECT_LT(PeakResidentKilobytes() - before, entry.peakKilobytes);
        }
    }
}

TEST_F(HttpGetClientTest, ARedirectLoopEndsAfterFive)
{
    // The port is fixed because the Location line in the script must name this same server before
    // it has started.
    ScriptPeer server({"request", "text:HTTP/1.1 302 Found\\r\\nLocation: http://127.0.0.1:8080/again\\r\\n\\r\\n"},
                      {"--connections", "0", "--port", "8080"});
    std::string body;
    EXPECT_EQ(D::SyncHttpGet("http://127.0.0.1:8080/start", &body, nullptr, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> requests;
    for (std::string line = server.ReadLine(); !line.empty(); line = server.ReadLine())
    {
        // A prefix test that picks the request lines out of the log and skips the headers between
        // them.
        if (line.rfind("> GET ", 0) == 0)
            requests.push_back(line);
        if (requests.size() == 6)
            break;
    }
    // The first GET and five redirects; the sixth redirect ended the request.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0], "> GET /start HTTP/1.0");
    EXPECT_EQ(requests[5], "> GET /again HTTP/1.0");
}

TEST_F(HttpGetClientTest, HostPortPathAndQuery)
{
    // One server handles the whole table, with one connection for each of the three cases, so a
    // new case needs a higher count. The port is fixed because the URLs below are literals.
    ScriptPeer server({"request", "text:HTTP/1.0 200 OK\\r\\n\\r\\nok"}, {"--connections", "3", "--port", "8080"});
    struct Case
    {
        const char* url;
        const char* requestLine;
    };
    const Case cases[] = {
        {"http://localhost:8080/announce?x=1", "> GET /announce?x=1 HTTP/1.0"},
        {"localhost:8080?info_hash=%01/%02", "> GET /?info_hash=%01/%02 HTTP/1.0"},
        {"http://localhost:8080", "> GET / HTTP/1.0"},
    };
    for (const Case& entry : cases)
    {
        SCOPED_TRACE(entry.url);
        std::string body;
        // connectTime starts at a marker value; a smaller number afterwards shows that the call
        // filled it in.
        uint32_t status = 0, connectTime = 99999;
        ASSERT_EQ(D::SyncHttpGet(entry.url, &body, nullptr, &status, &connectTime, nullptr), 1);
        EXPECT_EQ(status, 200u);
        EXPECT_EQ(body, "ok");
        EXPECT_LT(connectTime, 99999u);
        std::vector<std::string> head;
        // The request line and four headers, in the order FormatHttpRequest writes them, so Host
        // is at index 3 after User-Agent. Taking all five leaves the next case to begin at its own
        // request line.
        for (int i = 0; i < 5; ++i)
            head.push_back(server.ReadLine());
        EXPECT_EQ(head[0], entry.requestLine);
        EXPECT_EQ(head[1], "> Connection: Close");
        EXPECT_EQ(head[3], "> Host: localhost");
    }
}

TEST_F(HttpGetClientTest, CancelAndFailures)
{
    // The script sends no answer, so the two calls to this server end through the cancel flag.
    // There is one connection for each of them.
    ScriptPeer server({"request", "drain"}, {"--connections", "2"});
    std::atomic<bool> cancel{true};
    // Starts non-empty to show that a cancelled call clears the caller's string.
    std::string body = "old";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(D::SyncHttpGet(server.URL("/first").c_str(), &body, &cancel, nullptr, nullptr, nullptr), 0);
    // Bounded only to end a hang: a set flag ends the call before its first sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(body.empty());

    cancel = false;
    // Waits for the second request line to reach the server, so that the flag is set while a
    // request is under way and not before it starts. The line count is bounded so that the thread
    // ends even if that line does not come.
    std::thread canceller([&] {
        // The first connection's lines may come first.
        for (int i = 0; i < 20 && server.ReadLine() != "> GET /second HTTP/1.0"; ++i)
        {
        }
        usleep(100000);
        cancel = true;
    });
    EXPECT_EQ(D::SyncHttpGet(server.URL("/second").c_str(), &body, &cancel, nullptr, nullptr, nullptr), 0);
    // The thread uses server and cancel by reference, so it must end before they go out of scope.
    canceller.join();

    // Nothing is expected to listen on a port just found free, so the connection is refused. The
    // next URL fails earlier, at name lookup, because the top-level name "invalid" is reserved and
    // does not resolve.
    const std::string refused = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/";
    EXPECT_EQ(D::SyncHttpGet(refused.c_str(), &body, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(D::SyncHttpGet("http://name.invalid/", &body, nullptr, nullptr, nullptr, nullptr), 0);
    HttpRecorder recorder;
    // The host is one character over the limit, so the start itself fails and gives 0 instead of a
    // handle.
    EXPECT_EQ(D::HttpGetStart(("http://" + std::string(2049, 'h') + "/").c_str(), &recorder, HttpRecorder::Callback,
                              nullptr),
              0u);
}

TEST_F(HttpGetClientTest, ARequestHookRewritesTheRequest)
{
    ScriptPeer server({"request", "text:HTTP/1.0 200 OK\\r\\n\\r\\nhooked"});
    // Captures nothing, so it can convert to a plain function pointer. It overwrites the request
    // text in place, and snprintf keeps within the 4096 bytes and ends the text with a zero.
    auto hook = [](D::ConnHandle handle, char* request, uint32_t size) {
        EXPECT_NE(handle, 0u);
        EXPECT_EQ(size, 4096u);
        std::snprintf(request, size, "GET /rewritten HTTP/1.0\r\n\r\n");
    };
    std::string body;
    ASSERT_EQ(D::SyncHttpGet(server.URL("/original").c_str(), &body, nullptr, nullptr, nullptr, hook), 1);
    EXPECT_EQ(server.ReadLine(), "> GET /rewritten HTTP/1.0");
    EXPECT_EQ(body, "hooked");
}

TEST_F(HttpGetClientTest, AFileFromLighttpdEqualsItsSource)
{
    // Declared before the server, so that the directories are destroyed after it.
    TempDir root(true), work(true);
    const std::string source = root / "file.bin";
    // 1 MiB stays under the client's body limit. Random data will hold zero bytes and line ends,
    // so a body treated as text would not compare equal.
    ASSERT_EQ(RunProgram({"head", "-c", "1048576", "/dev/urandom"}, {.output = source}).status, 0);
    ServerProcess lighttpd;
    ASSERT_TRUE(lighttpd.StartLighttpd(root.Path(), work.Path()));
    std::string body;
    uint32_t status = 0;
    ASSERT_EQ(D::SyncHttpGet(lighttpd.URL("/file.bin").c_str(), &body, nullptr, &status, nullptr, nullptr), 1);
    EXPECT_EQ(status, 200u);
    const std::string copy = work / "copy.bin";
    {
        // The inner scope closes the stream, which writes out its buffer before cmp reads the
        // copy.
        std::ofstream out(copy, std::ios::binary);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    EXPECT_EQ(RunProgram({"cmp", source, copy}).status, 0);
}

TEST_F(HttpGetClientTest, AnAnnounceToOpentrackerGivesPeers)
{
    TempDir dir(true);
    const D::SHA1Hash hash = D::SHA1OfString("the announce test's torrent");
    // The tracker is given this list with -w, so the announced hash has to be in it, in hex and on
    // its own line.
    WriteTextFile(dir / "whitelist", Hex(hash.data(), hash.size()) + "\n");
    const uint16_t port = FreeLoopbackPort(SOCK_STREAM);
    const pid_t tracker = StartProgram({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(port), "-P",
                                        std::to_string(FreeLoopbackPort(SOCK_DGRAM)), "-d", dir.Path(), "-w",
                                        "whitelist", "-u", "_opentracker"},
                                       {.output = dir / "out.log", .error = dir / "err.log"});
    ASSERT_GT(tracker, 0);
    // A peer id is 20 bytes long: 8 for "-VD0001-" and 12 letters.
    const std::string peerId = "-VD0001-abcdefghijkl";
    // The hash is raw bytes, so it is escaped before it goes into the query.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                            "/announce?info_hash=" + D::EscapeForURL(hash.data(), hash.size()) +
                            "&peer_id=" + D::EscapeForURL(peerId.data(), peerId.size()) +
                            "&port=6881&uploaded=0&downloaded=0&left=1000&compact=1&event=started";
    std::string body;
    uint32_t status = 0;
    int result = 0;
    // The tracker may not listen yet; bounded only to end a hang.
    for (int attempt = 0; attempt < 200 && result == 0; ++attempt)
    {
        result = D::SyncHttpGet(url.c_str(), &body, nullptr, &status, nullptr, nullptr);
        if (result == 0)
            usleep(50000);
    }
    // The tracker is stopped and waited for before the first ASSERT on the answer; a fatal failure
    // returns from the test at once and would leave it running.
    kill(tracker, SIGTERM);
    WaitForProgram(tracker);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(status, 200u);
    uint32_t position = 0;
    const D::BencodeValue answer =
        D::DecodeValue(reinterpret_cast<const uint8_t*>(body.data()), position, static_cast<uint32_t>(body.size()));
    // Fatal, because the next line dereferences the dictionary pointer. The body is printed on
    // failure to show what the tracker said.
    ASSERT_EQ(answer.Kind(), D::BencodeValue::k_dictionary) << body;
    const D::BencodeValue::Dictionary& keys = *answer.GetDictionary();
    EXPECT_TRUE(keys.count("peers")) << body;
    EXPECT_TRUE(keys.count("interval")) << body;
    // A tracker can report a refusal inside a 200 answer under this key, so the status alone does
    // not show that the announce was accepted.
    EXPECT_FALSE(keys.count("failure reason")) << body;
}

} // namespace
} // namespace Velmoran::Testing
