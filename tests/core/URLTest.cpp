/*
 * Drives DownloadURL end to end against server processes started for the tests, with one callback
 * class supplying the request's options and noting what is reported back. Transfer starts a
 * request and, on the asynchronous road, turns the main-thread queue until the completion has
 * arrived. The two parameterised fixtures run their cases on both roads, sharing a server per
 * suite while each test gets a fresh recorder. The plain tests after them cover synchronous
 * callbacks that take the body in pieces, cancelling, starts from a worker thread, certificates,
 * loading of the client library and requests that cannot be built.
 */
#include "core/URL.h"

#include "platform/MainThreadQueue.h"
#include "tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

using namespace Velmoran;
using Velmoran::Testing::ServerProcess;
using Velmoran::Testing::TempDir;

namespace
{

// Records everything a transfer reports; its options are plain fields.
class Recorder : public URL::DownloadCallback
{
public:
    bool synchronous = false;
    bool wantsBody = true;
    // The pair -1, -1 asks for no range: the "defaults" case of the echo test gets no Range line
    // back with it. Both ends are inclusive.
    URL::ByteRange range{-1, -1};
    // Like the cookie and POST fields, this is a borrowed pointer; the text it points to has to
    // outlive the transfer.
    const char* ifModifiedSince = nullptr;
    URL::Cookie cookie{nullptr, nullptr};
    const char* postData = nullptr;
    const char* postType = nullptr;
    // In milliseconds: the stall test sets 1000 and expects to wait about one second.
    uint32_t timeout = 10000;
    // A negative value switches this off. With 3, IsCancelled starts to answer true once the third
    // OnData call has been counted.
    int cancelAfterBlocks = -1;
    bool refuseData = false;
    bool piecesAsTheyArrive = false;
    // Compared with the size of the body gathered so far, so the default of SIZE_MAX never
    // refuses.
    size_t refuseAfterBytes = SIZE_MAX;
    // Atomic because a test sets it from a second thread while the transfer is running on the
    // first.
    std::atomic<bool> stopNow{false};
    // The starting value -2 marks a callback that was never called. The tests rely on it to show
    // that a plain 200 reply reports no content range.
    int64_t rangeFirst = -2;
    int64_t rangeLast = -2;
    int64_t rangeTotal = -2;

    int32_t status = 0;
    int64_t contentLength = -2;
    std::string lastModified;
    int accepted = 0;
    std::string body;
    int dataCalls = 0;
    std::atomic<int> completions{0};
    std::atomic<int32_t> code{-1};

    const char* GetIfModifiedSince() override { return ifModifiedSince; }
    bool WantsBody() override { return wantsBody; }
    // Copies the text, so the recorder does not depend on how long the caller keeps it. The value
    // must not be null, since a std::string cannot be assigned from a null pointer.
    void OnLastModified(const char* value) override { lastModified = value; }
    void OnContentLength(int64_t length) override { contentLength = length; }
    void OnResponseAccepted() override { ++accepted; }
    void OnStatusCode(int32_t value) override { status = value; }
    uint32_t GetTimeout() override { return timeout; }
    URL::ByteRange GetRange() override { return range; }
    bool IsCancelled() override
    {
        // The two reasons to stop are independent: stopNow works even when the block limit is off.
        return stopNow || (cancelAfterBlocks >= 0 && dataCalls >= cancelAfterBlocks);
    }
    void OnContentRange(int64_t first, int64_t last, int64_t total) override
    {
        rangeFirst = first;
        rangeLast = last;
        rangeTotal = total;
    }
    bool IsSynchronous() override { return synchronous; }
    bool WantsDataAsItArrives() override { return piecesAsTheyArrive; }
    const char* GetPostData() override { return postData; }
    const char* GetPostContentType() override { return postType; }
    URL::Cookie GetCookie() override { return cookie; }
    bool OnData(const void* data, uint32_t count) override
    {
        // The block is counted and kept before the answer is given, so a refused block still shows
        // in dataCalls and body. The kept-connection test reads the connection number out of a
        // refused answer this way.
        ++dataCalls;
        body.append(static_cast<const char*>(data), count);
        // With a limit of 100000, a block that brings the body to exactly 100000 bytes is accepted
        // and one that brings it to 100001 is refused.
        return !refuseData && body.size() <= refuseAfterBytes;
    }
    void OnComplete(int32_t value) override
    {
        // The code is stored before the count is raised, so whoever sees completions above zero
        // also reads the final code.
        code = value;
        ++completions;
    }
};

// Runs one transfer on the road the recorder asks for and waits for its completion; on the
// asynchronous road the test thread is the main thread and turns the loop, and turns it a little
// longer so that a second completion would be seen.
bool Transfer(const std::string& url, Recorder& recorder)
{
    // The callback is passed by address, so a recorder on the caller's stack relies on the wait
    // below to outlive its transfer.
    bool started = DownloadURL(url.c_str(), &recorder);
    // A request that could not be started reports no completion, so waiting for one would only use
    // up the time limit.
    if (!recorder.synchronous && started)
    {
        auto& queue = Platform::MainThreadQueue::Get();
        // The limit keeps a lost completion from hanging the run; the caller's check of
        // completions then fails instead.
        queue.RunUntil([&] { return recorder.completions > 0; }, 30000);
        queue.RunUntil([] { return false; }, 50);
    }
    // On the synchronous road this is the outcome of the transfer, false for a 304, a 404 or a
    // refusal. On the asynchronous road it says only that the transfer was started, and the
    // outcome has to be read from the recorder's code.
    return started;
}

// The test parameter is the recorder's synchronous flag. The folder, server and data are static
// and shared by the suite, so tests must leave them unchanged.
class LighttpdTest : public ::testing::TestWithParam<bool>
{
protected:
    static void SetUpTestSuite()
    {
        // Comes first because the served root and the path handed to the server both lie inside
        // it.
        s_folder = new TempDir;
        std::string root = *s_folder / "www";
        std::filesystem::create_directory(root);
        // A fixed seed gives the same bytes on each run, and random content makes a lost, repeated
        // or misplaced piece show up when the bodies are compared.
        std::mt19937 random(7);
        // 1,048,593 bytes is an odd number and so no multiple of a power-of-two buffer size, which
        // means the last piece cannot be a full buffer of that kind.
        s_data.resize(1024 * 1024 + 17);
        for (char& c : s_data)
            c = static_cast<char>(random());
        Testing::WriteTextFile(root + "/data.bin", s_data);
        s_server = new ServerProcess;
        ASSERT_TRUE(s_server->StartLighttpd(root, s_folder->Path()));
    }
    static void TearDownTestSuite()
    {
        // The server goes before the folder that holds the files it serves.
        delete s_server;
        delete s_folder;
    }
    // GoogleTest builds a new fixture object for each test, so options set by one test do not
    // reach the next.
    void SetUp() override { m_recorder.synchronous = GetParam(); }

    static inline TempDir* s_folder;
    static inline ServerProcess* s_server;
    static inline std::string s_data;
    Recorder m_recorder;
};

TEST_P(LighttpdTest, WholeFile)
{
    ASSERT_TRUE(Transfer(s_server->URL("/data.bin"), m_recorder));
    EXPECT_EQ(m_recorder.code, URL::k_completeSuccess);
    EXPECT_EQ(m_recorder.completions, 1);
    EXPECT_EQ(m_recorder.status, 200);
    EXPECT_EQ(m_recorder.accepted, 1);
    EXPECT_EQ(m_recorder.contentLength, static_cast<int64_t>(s_data.size()));
    EXPECT_FALSE(m_recorder.lastModified.empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(m_recorder.body == s_data);
    // Without piecesAsTheyArrive the synchronous road gathers the body and hands it over in a
    // single call. The number of calls on the asynchronous road is left open.
    if (m_recorder.synchronous)
    {
        EXPECT_EQ(m_recorder.dataCalls, 1);
    }
}

TEST_P(LighttpdTest, PiecesAsTheyArriveAndARefusalThatStopsTheTransfer)
{
    m_recorder.piecesAsTheyArrive = true;
    ASSERT_TRUE(Transfer(s_server->URL("/data.bin"), m_recorder));
    EXPECT_EQ(m_recorder.code, URL::k_completeSuccess);
    EXPECT_TRUE(m_recorder.body == s_data);
    // More than one call is required on both roads here, which tells this option apart from the
    // single hand-over in WholeFile.
    EXPECT_GT(m_recorder.dataCalls, 1);

    // Refused once 100,000 bytes have come: the rest of the megabyte never arrives.
    Recorder refusing;
    refusing.synchronous = GetParam();
    refusing.piecesAsTheyArrive = true;
    refusing.refuseAfterBytes = 100000;
    // The return value differs between the roads, so the outcome is judged by the code alone.
    Transfer(s_server->URL("/data.bin"), refusing);
    EXPECT_EQ(refusing.code, URL::k_completeDataRefused);
    EXPECT_EQ(refusing.completions, 1);
    // The body holds the pieces up to and including the refused one, so it ends somewhat above
    // 100,000 bytes but short of the full 1,048,593.
    EXPECT_LT(refusing.body.size(), s_data.size());
}

TEST_P(LighttpdTest, RangeEqualsTheSameSliceCutByDd)
{
    // Bytes 1000 to 70999 inclusive make 70999 - 1000 + 1 = 70000 bytes. The dd call below matches
    // this by skipping one block of 1000 bytes and copying seventy.
    m_recorder.range = {1000, 70999};
    ASSERT_TRUE(Transfer(s_server->URL("/data.bin"), m_recorder));
    EXPECT_EQ(m_recorder.code, URL::k_completeSuccess);
    EXPECT_EQ(m_recorder.status, 206);
    EXPECT_EQ(m_recorder.contentLength, 70000);
    std::string slice = Testing::RunProgram(
        {"dd", "if=" + *s_folder / "www/data.bin", "bs=1000", "skip=1", "count=70", "status=none"}).output;
    // Checked first, so that a failed dd run is not mistaken for a wrong transfer.
    ASSERT_EQ(slice.size(), 70000u);
    EXPECT_TRUE(m_recorder.body == slice);
}

TEST_P(LighttpdTest, HeadReportsTheLengthWithoutData)
{
    // Without a wanted body the request is sent as HEAD, so the length is taken from the reply's
    // header rather than from counted data.
    m_recorder.wantsBody = false;
    ASSERT_TRUE(Transfer(s_server->URL("/data.bin"), m_recorder));
    EXPECT_EQ(m_recorder.code, URL::k_completeSuccess);
    EXPECT_EQ(m_recorder.contentLength, static_cast<int64_t>(s_data.size()));
    EXPECT_TRUE(m_recorder.body.empty());
    // The synchronous road hands over the (empty) body once; the asynchronous one never calls.
    EXPECT_EQ(m_recorder.dataCalls, m_recorder.synchronous ? 1 : 0);
}

TEST_P(LighttpdTest, IfModifiedSinceGivesNotModified)
{
    // A first request fetches the date the server itself gives for the file, so the second one can
    // ask with exactly that date and be answered 304.
    Recorder first;
    first.synchronous = true;
    first.wantsBody = false;
    ASSERT_TRUE(Transfer(s_server->URL("/data.bin"), first));
    ASSERT_FALSE(first.lastModified.empty());

    // Points into the first recorder's string, so that recorder must stay alive until the second
    // transfer has ended.
    m_recorder.ifModifiedSince = first.lastModified.c_str();
    bool result = Transfer(s_server->URL("/data.bin"), m_recorder);
    // An unchanged file counts as no success on the synchronous road, although it has a completion
    // code of its own.
    EXPECT_EQ(result, !m_recorder.synchronous);
    EXPECT_EQ(m_recorder.code, URL::k_completeNotModified);
    EXPECT_EQ(m_recorder.status, 304);
    EXPECT_EQ(m_recorder.dataCalls, 0);
    EXPECT_EQ(m_recorder.completions, 1);
}

TEST_P(LighttpdTest, MissingFileGivesNotFound)
{
    bool result = Transfer(s_server->URL("/no-such-file"), m_recorder);
    EXPECT_EQ(result, !m_recorder.synchronous);
    EXPECT_EQ(m_recorder.code, URL::k_completeNotFound);
    EXPECT_EQ(m_recorder.status, 404);
    // An error reply is not announced as accepted, and an error page the server may send with it
    // is kept from OnData.
    EXPECT_EQ(m_recorder.accepted, 0);
    EXPECT_EQ(m_recorder.dataCalls, 0);
    EXPECT_EQ(m_recorder.completions, 1);
}

// Runs each case twice and names the runs by road, for example
// Roads/LighttpdTest.WholeFile/Synchronous.
INSTANTIATE_TEST_SUITE_P(Roads, LighttpdTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Synchronous" : "Asynchronous"; });

// Same scheme as LighttpdTest, but against a server whose paths give unusual replies: odd status
// codes, broken headers, stalls and an echo of the request.
class OddServerTest : public ::testing::TestWithParam<bool>
{
protected:
    static void SetUpTestSuite()
    {
        s_server = new ServerProcess;
        ASSERT_TRUE(s_server->StartOddServer());
    }
    static void TearDownTestSuite() { delete s_server; }
    void SetUp() override { m_recorder.synchronous = GetParam(); }

    static inline ServerProcess* s_server;
    Recorder m_recorder;
};

TEST_P(OddServerTest, StatusCodesWithoutACodeOfTheirOwnFail)
{
    struct Case
    {
        const char* path;
        int32_t status;
        int32_t code;
    };
    // 400 and 403 have completion codes of their own, while 418 has none and falls to the general
    // failure. The callback is told the exact status in each of these cases.
    for (const Case& c :
         {Case{"/bad", 400, URL::k_completeBadRequest}, Case{"/forbidden", 403, URL::k_completeForbidden},
          Case{"/teapot", 418, URL::k_completeFailure}})
    {
        // A fresh recorder for each case, because the counters and the body add up over transfers.
        Recorder one;
        one.synchronous = GetParam();
        bool result = Transfer(s_server->URL(c.path), one);
        EXPECT_EQ(result, !one.synchronous) << c.path;
        EXPECT_EQ(one.status, c.status) << c.path;
        EXPECT_EQ(one.code, c.code) << c.path;
        EXPECT_EQ(one.completions, 1) << c.path;
        EXPECT_EQ(one.dataCalls, 0) << c.path;
    }
}

TEST_P(OddServerTest, ReplyThatIsNotHTTPFails)
{
    for (const char* path : {"/banner", "/nostatus"})
    {
        SCOPED_TRACE(path);
        Recorder one;
        one.synchronous = GetParam();
        bool result = Transfer(s_server->URL(path), one);
        EXPECT_EQ(result, !one.synchronous);
        // The recorder starts at 0, so -1 shows that OnStatusCode was called with a value meaning
        // that no status could be read.
        EXPECT_EQ(one.status, -1);
        EXPECT_EQ(one.code, URL::k_completeFailure);
        EXPECT_EQ(one.completions, 1);
        EXPECT_EQ(one.dataCalls, 0);
    }
}

TEST_P(OddServerTest, LengthBeyondThirtyTwoBitsIsReportedExactly)
{
    // A HEAD request, so the three billion bytes never have to be sent.
    m_recorder.wantsBody = false;
    ASSERT_TRUE(Transfer(s_server->URL("/huge"), m_recorder));
    // The value lies above 2,147,483,647, the largest signed 32-bit number; cut down to that width
    // it would come out as -1294967296.
    EXPECT_EQ(m_recorder.contentLength, 3000000000LL);
    EXPECT_EQ(m_recorder.code, URL::k_completeSuccess);
}

TEST_P(OddServerTest, HeaderNamesMatchWithoutRegardToCase)
{
    ASSERT_TRUE(Transfer(s_server->URL("/lower"), m_recorder));
    EXPECT_EQ(m_recorder.contentLength, 5);
    // Would still be empty if the header had not been recognised.
    EXPECT_EQ(m_recorder.lastModified, "Tue, 01 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(m_recorder.body, "lower");
}

TEST_P(OddServerTest, RedirectIsFollowed)
{
    ASSERT_TRUE(Transfer(s_server->URL("/redirect"), m_recorder));
    EXPECT_EQ(m_recorder.code, URL::k_completeSuccess);
    EXPECT_EQ(m_recorder.status, 200);
    // The recorder's status keeps just the last value, so 200 alone could hide an earlier report.
    // The count of one shows that the redirect reply was not announced as accepted too.
    EXPECT_EQ(m_recorder.accepted, 1);
    EXPECT_EQ(m_recorder.body, "the redirect target");
}

TEST_P(OddServerTest, StalledBodyEndsByTheIdleTimeOut)
{
    // Set well below the recorder's default of 10000, so that ending in less than eight seconds
    // shows this value was used. The lower bound of 0.9 seconds leaves a little room for timer
    // rounding.
    m_recorder.timeout = 1000;
    auto start = std::chrono::steady_clock::now();
    bool result = Transfer(s_server->URL("/stall"), m_recorder);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result, !m_recorder.synchronous);
    EXPECT_EQ(m_recorder.completions, 1);
    // The two roads name the same time-out differently, and the piece-by-piece synchronous road
    // has a third answer, k_completeTimedOut.
    EXPECT_EQ(m_recorder.code,
              m_recorder.synchronous ? URL::k_completeUrlSystemError : URL::k_completeFailure);
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 8.0);
}

TEST_P(OddServerTest, RequestCarriesTheCallbacksOptions)
{
    struct Case
    {
        const char* name;
        URL::ByteRange range;
        URL::Cookie cookie;
        const char* since;
        const char* post;
        const char* type;
        const char* expected;
    };
    // The echo reply gives the method, the header lines of interest and the body written like a
    // Python bytes literal, so the doubled backslashes stand for the visible characters \r\n. The
    // cases pin down three rules: a cookie without a value sends no header, POST data gets a line
    // break appended, and its type is text/html when none is given.
    const Case cases[] = {
        {"defaults", {-1, -1}, {nullptr, nullptr}, nullptr, nullptr, nullptr, "GET\nbody=b''\n"},
        {"range",
         {0, 1023},
         {nullptr, nullptr},
         nullptr,
         nullptr,
         nullptr,
         "GET\nRange: bytes=0-1023\nbody=b''\n"},
        {"open range",
         {5, -1},
         {nullptr, nullptr},
         nullptr,
         nullptr,
         nullptr,
         "GET\nRange: bytes=5--1\nbody=b''\n"},
        {"cookie",
         {-1, -1},
         {"session", "42"},
         nullptr,
         nullptr,
         nullptr,
         "GET\nCookie: session=42\nbody=b''\n"},
        {"cookie without value",
         {-1, -1},
         {"session", nullptr},
         nullptr,
         nullptr,
         nullptr,
         "GET\nbody=b''\n"},
        {"since",
         {-1, -1},
         {nullptr, nullptr},
         "Tue, 01 Dec 2026 10:00:00 GMT",
         nullptr,
         nullptr,
         "GET\nIf-Modified-Since: Tue, 01 Dec 2026 10:00:00 GMT\nbody=b''\n"},
        {"post",
         {-1, -1},
         {nullptr, nullptr},
         nullptr,
         "a=b",
         nullptr,
         "POST\nContent-type: text/html\nbody=b'a=b\\r\\n'\n"},
        {"post typed",
         {-1, -1},
         {nullptr, nullptr},
         nullptr,
         "x",
         "application/x-www-form-urlencoded",
         "POST\nContent-type: application/x-www-form-urlencoded\nbody=b'x\\r\\n'\n"},
    };
    for (const Case& c : cases)
    {
        Recorder one;
        one.synchronous = GetParam();
        one.range = c.range;
        one.cookie = c.cookie;
        one.ifModifiedSince = c.since;
        one.postData = c.post;
        one.postType = c.type;
        // A POST is never a HEAD request.
        one.wantsBody = c.post == nullptr;
        ASSERT_TRUE(Transfer(s_server->URL("/echo"), one)) << c.name;
        EXPECT_EQ(one.code, URL::k_completeSuccess) << c.name;
        EXPECT_EQ(one.body, c.expected) << c.name;
    }
}

TEST_P(OddServerTest, RefusedDataEndsTheTransfer)
{
    m_recorder.refuseData = true;
    bool result = Transfer(s_server->URL("/target"), m_recorder);
    EXPECT_EQ(result, !m_recorder.synchronous);
    EXPECT_EQ(m_recorder.code, URL::k_completeDataRefused);
    EXPECT_EQ(m_recorder.completions, 1);
    // On the asynchronous road the first refusal ends the delivery, so no second block may follow.
    // The count on the other road is not pinned down here.
    if (!m_recorder.synchronous)
    {
        EXPECT_EQ(m_recorder.dataCalls, 1);
    }
}

TEST_P(OddServerTest, ConnectionRefusedFails)
{
    // Reserves a port on which nobody listens. The address leaves the port at 0, so bind lets the
    // system pick a free one.
    int closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Reads back the port that bind picked, which the URL needs.
    getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    bool result = Transfer(url, m_recorder); // bound but not listening: refused
    // Closed only after the transfer, since the open socket keeps other programs from taking the
    // port and answering on it.
    close(closed);
    EXPECT_EQ(result, !m_recorder.synchronous);
    EXPECT_EQ(m_recorder.completions, 1);
    EXPECT_EQ(m_recorder.code,
              m_recorder.synchronous ? URL::k_completeUrlSystemError : URL::k_completeFailure);
}

INSTANTIATE_TEST_SUITE_P(Roads, OddServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Synchronous" : "Asynchronous"; });

// A synchronous callback that takes the body piece by piece gets it as the asynchronous road
// hands it over: several pieces for a large body, none for an empty one, refusal and cancelling
// seen at the piece where they happen.
TEST(SynchronousPiecesTest, PiecesArriveAsTheyComeAndEndTheTransferWhenRefused)
{
    TempDir folder;
    const std::string root = folder / "www";
    std::filesystem::create_directory(root);
    std::mt19937 random(11);
    std::string data(3 * 1024 * 1024 + 5, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    Testing::WriteTextFile(root + "/data.bin", data);
    Testing::WriteTextFile(root + "/empty.bin", "");
    // Declared after the folder and so destroyed before it, which keeps the served files in place
    // for as long as the server object lives.
    ServerProcess server;
    ASSERT_TRUE(server.StartLighttpd(root, folder.Path()));

    Recorder whole;
    // Both flags are needed: a callback that is merely synchronous gets the body in one call.
    whole.synchronous = whole.piecesAsTheyArrive = true;
    ASSERT_TRUE(Transfer(server.URL("/data.bin"), whole));
    EXPECT_EQ(whole.code, URL::k_completeSuccess);
    EXPECT_EQ(whole.completions, 1);
    EXPECT_GT(whole.dataCalls, 1);
    EXPECT_TRUE(whole.body == data);

    Recorder empty;
    empty.synchronous = empty.piecesAsTheyArrive = true;
    ASSERT_TRUE(Transfer(server.URL("/empty.bin"), empty));
    EXPECT_EQ(empty.code, URL::k_completeSuccess);
    EXPECT_EQ(empty.status, 200);
    // Differs from a synchronous callback that does not take pieces, which is handed an empty body
    // once, as the HEAD test shows.
    EXPECT_EQ(empty.dataCalls, 0);

    Recorder refusing;
    refusing.synchronous = refusing.piecesAsTheyArrive = true;
    refusing.refuseData = true;
    EXPECT_FALSE(Transfer(server.URL("/data.bin"), refusing));
    EXPECT_EQ(refusing.code, URL::k_completeDataRefused);
    EXPECT_EQ(refusing.completions, 1);
    EXPECT_EQ(refusing.dataCalls, 1);

    ServerProcess odd;
    ASSERT_TRUE(odd.StartOddServer());
    Recorder cancelling;
    cancelling.synchronous = cancelling.piecesAsTheyArrive = true;
    // Exactly three calls are expected below, so the cancel has to be noticed before a fourth
    // piece is handed over.
    cancelling.cancelAfterBlocks = 3;
    EXPECT_FALSE(Transfer(odd.URL("/slow"), cancelling));
    EXPECT_EQ(cancelling.code, URL::k_completeCancelled);
    EXPECT_EQ(cancelling.completions, 1);
    EXPECT_EQ(cancelling.dataCalls, 3);
}

// The piece-by-piece road keeps a thread's connection to a server for its next transfer: nginx
// answers each request with the serial number of the connection it came on. Another thread has a
// connection of its own, and an answer cut short (a refusal) is not reused.
TEST(SynchronousPiecesTest, AThreadAsksOneServerOverOneKeptConnection)
{
    TempDir folder;
    const std::string root = folder / "www";
    std::filesystem::create_directory(root);
    ServerProcess server;
    ASSERT_TRUE(server.StartNginx(root, folder.Path(), "location = /connection { return 200 \"$connection\"; }"));
    // Makes one request and returns the connection number the server answered with. This works for
    // a refused answer too, because the recorder keeps the block it refuses.
    auto connectionOf = [&](bool refuse)
    {
        Recorder recorder;
        recorder.synchronous = recorder.piecesAsTheyArrive = true;
        recorder.refuseData = refuse;
        // A refusal makes a synchronous transfer return false, which is expected here; other
        // failures are still caught by the code on the next line.
        EXPECT_TRUE(Transfer(server.URL("/connection"), recorder) || refuse);
        EXPECT_EQ(recorder.code, refuse ? URL::k_completeDataRefused : URL::k_completeSuccess);
        return recorder.body;
    };
    const std::string first = connectionOf(false);
    ASSERT_FALSE(first.empty());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(connectionOf(false), first);
    std::string other;
    // Joined at once, so the result is complete before it is read and the two threads never write
    // at the same time.
    std::thread([&] { other = connectionOf(false); }).join();
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other, first);
    // The refused request still goes out on the kept connection. It is the request after it that
    // has to open a new one.
    EXPECT_EQ(connectionOf(true), first);
    const std::string after = connectionOf(false);
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, first);
}

// What a piece-taking synchronous callback sees beyond its pieces: the server's Content-Range,
// a time-out of its own on a silent line, and a stop asked from another thread while nothing
// arrives, each ending the transfer well before the one-second beat of the client's progress.
TEST(SynchronousPiecesTest, ContentRangeTimeOutAndStopWhileSilent)
{
    TempDir folder;
    const std::string root = folder / "www";
    std::filesystem::create_directory(root);
    Testing::WriteTextFile(root + "/data.bin", std::string(5000, 'd'));
    ServerProcess server;
    ASSERT_TRUE(server.StartLighttpd(root, folder.Path()));
    ServerProcess odd;
    ASSERT_TRUE(odd.StartOddServer());

    Recorder ranged;
    ranged.synchronous = ranged.piecesAsTheyArrive = true;
    // Inclusive ends again: 199 - 100 + 1 = 100 bytes out of a file of 5000.
    ranged.range = {100, 199};
    ASSERT_TRUE(Transfer(server.URL("/data.bin"), ranged));
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.rangeFirst, 100);
    EXPECT_EQ(ranged.rangeLast, 199);
    EXPECT_EQ(ranged.rangeTotal, 5000);
    EXPECT_EQ(ranged.body, std::string(100, 'd'));

    Recorder whole; // a 200 carries no Content-Range
    whole.synchronous = whole.piecesAsTheyArrive = true;
    ASSERT_TRUE(Transfer(server.URL("/data.bin"), whole));
    // The starting value is untouched, so OnContentRange was not called.
    EXPECT_EQ(whole.rangeFirst, -2);

    // Two different limits show that the wait follows the callback's own value. Each run must last
    // at least its limit, and the upper bound of 5000 stays below the recorder's default of 10000.
    for (uint32_t timeout : {200u, 400u})
    {
        SCOPED_TRACE(timeout);
        Recorder stalled;
        stalled.synchronous = stalled.piecesAsTheyArrive = true;
        stalled.timeout = timeout;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Transfer(odd.URL("/stall"), stalled));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(stalled.code, URL::k_completeTimedOut);
        EXPECT_EQ(stalled.completions, 1);
        // The bytes that came before the line went silent are delivered even though the transfer
        // then times out.
        EXPECT_EQ(stalled.body, "0123456789");
        EXPECT_GE(ms.count(), timeout);
        EXPECT_LT(ms.count(), 5000);
    }

    Recorder stopped;
    stopped.synchronous = stopped.piecesAsTheyArrive = true;
    // Far above the five seconds allowed below, so that only the stop, and not the time-out, can
    // end the transfer in time.
    stopped.timeout = 20000;
    // A second thread is needed because the synchronous transfer blocks this one. The pause gives
    // the first bytes time to arrive, so that the stop falls into the silence.
    std::thread stopper(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stopped.stopNow = true;
        });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Transfer(odd.URL("/stall"), stopped));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The thread refers to the local recorder and must be finished before that goes out of scope.
    stopper.join();
    EXPECT_EQ(stopped.code, URL::k_completeCancelled);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(AsynchronousRoadTest, CancelAfterABlockEndsWithCancelled)
{
    ServerProcess server;
    ASSERT_TRUE(server.StartOddServer());
    Recorder recorder;
    recorder.cancelAfterBlocks = 3;
    recorder.refuseData = false;
    auto start = std::chrono::steady_clock::now();
    // True although the transfer is cancelled later, since the asynchronous road returns as soon
    // as it has started.
    ASSERT_TRUE(Transfer(server.URL("/slow"), recorder));
    EXPECT_EQ(recorder.code, URL::k_completeCancelled);
    EXPECT_EQ(recorder.completions, 1);
    EXPECT_EQ(recorder.dataCalls, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(AsynchronousRoadTest, TransfersStartedOnAWorkerCompleteOnceEachOnTheMainThread)
{
    ServerProcess server;
    ASSERT_TRUE(server.StartOddServer());
    constexpr int k_count = 6;
    Recorder recorders[k_count];
    std::atomic<bool> started{false};
    std::thread worker(
        [&]
        {
            // The call stands to the left of the && below, so one failed start does not keep the
            // remaining transfers from being made.
            bool all = true;
            for (int i = 0; i < k_count; ++i)
                all = DownloadURL(server.URL(i % 2 ? "/target" : "/bad").c_str(), &recorders[i]) && all;
            started = all;
        });
    auto& queue = Platform::MainThreadQueue::Get();
    // The main thread turns the queue while the worker is still starting transfers, so completions
    // may arrive before the last start.
    queue.RunUntil(
        [&]
        {
            for (const Recorder& r : recorders)
                if (r.completions == 0)
                    return false;
            return true;
        },
        30000);
    // Turns the queue a little longer, so that a second completion of the same transfer would be
    // counted.
    queue.RunUntil([] { return false; }, 100);
    worker.join();
    EXPECT_TRUE(started);
    for (int i = 0; i < k_count; ++i)
    {
        EXPECT_EQ(recorders[i].completions, 1) << i;
        EXPECT_EQ(recorders[i].code, i % 2 ? URL::k_completeSuccess : URL::k_completeBadRequest) << i;
    }
}

TEST(DownloadURLTest, UntrustedCertificatesAreRefused)
{
    TempDir folder;
    std::string certificate = folder / "cert.pem", key = folder / "key.pem";
    Testing::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out",
                         certificate},
                        {.error = "/dev/null"});
    ServerProcess server;
    ASSERT_TRUE(server.StartOddServer(certificate, key));
    std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/target";
    for (bool synchronous : {false, true})
    {
        Recorder recorder;
        recorder.synchronous = synchronous;
        EXPECT_EQ(Transfer(url, recorder), !synchronous);
        EXPECT_EQ(recorder.completions, 1);
        EXPECT_EQ(recorder.code, synchronous ? URL::k_completeUrlSystemError : URL::k_completeFailure);
        // The handshake fails before a reply is read, so neither data nor an accepted response may
        // be reported.
        EXPECT_EQ(recorder.dataCalls, 0);
        EXPECT_EQ(recorder.accepted, 0);
    }
}

// The HTTP client (with the libraries it stands on, most of what a start would map) is loaded by
// the first request: a run that makes none never maps it. In a fresh process of its own, since
// the tests before it have made requests.
TEST(DownloadURLTest, TheClientIsLoadedByTheFirstRequest)
{
    // This style runs the test program anew for the death test. The "fast" style would fork the
    // present process and inherit a client library already loaded by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // RTLD_NOLOAD makes dlopen return a handle only for a library that is already mapped, so the
    // probe does not load it itself. The child exits with 0 only if the library was absent at
    // first, present after the request, and the request completed once.
    EXPECT_EXIT(
        {
            const auto loaded = [] { return dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
            const bool atStart = loaded();
            Recorder recorder;
            recorder.synchronous = true;
            (void)Transfer("http://127.0.0.1:9/", recorder); // refused or not: the request was made
            std::exit(!atStart && loaded() && recorder.completions == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DownloadURLTest, RequestsThatCannotBeBuiltReportNoCompletion)
{
    struct Case
    {
        const char* url;
        URL::Cookie cookie;
    };
    // These fail before a transfer exists: a null address, a host bracket that is never closed,
    // and a line break inside a cookie. Unlike a failed transfer, they return false on both roads
    // and call no completion.
    const Case cases[] = {
        {nullptr, {nullptr, nullptr}},
        {"http://[::1", {nullptr, nullptr}},
        // A line break in a header text would add a header of the sender's choice.
        {"http://127.0.0.1:9/", {"a", "b\r\nX-Injected: 1"}},
    };
    for (bool synchronous : {false, true})
        for (const Case& c : cases)
        {
            Recorder recorder;
            recorder.synchronous = synchronous;
            recorder.cookie = c.cookie;
            EXPECT_FALSE(DownloadURL(c.url, &recorder)) << (c.url ? c.url : "null");
            // Gives the queue a short turn, so that a completion posted late would still be
            // counted.
            Platform::MainThreadQueue::Get().RunUntil([] { return false; }, 20);
            EXPECT_EQ(recorder.completions, 0);
        }
}

} // namespace
