// The download scheduler against nginx and a proxy in front of it: order of service, background
// download on and off, the provider hooks, the throttle, retries with back-off and their bound,
// cancelling, and requests that cannot be carried out.

#include "core/Streaming.h"
#include "streaming/RateMeter.h"
#include "tests/streaming/SchedulerFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/WaitFor.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Velmoran::Testing
{
namespace
{

using namespace Streaming;
using Clock = std::chrono::steady_clock;

// The utime + stime of a thread of this process, in clock ticks.
long ThreadCpuTicks(pid_t tid)
{
    std::ifstream stat("/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

std::vector<std::string> Requests(const ServerProcess& server)
{
    std::vector<std::string> uris;
    // Each line: method, URI, status, then the Range header in quotes.
    for (const std::string& line : server.AccessLog())
    {
        const size_t open = line.find('"');
        uris.push_back(line.substr(open, line.find('"', open + 1) - open + 1));
    }
    return uris;
}

class DownloadSchedulerTest : public SchedulerFixture
{
};

TEST(ThrottleTest, DelayGrowsTowardsTheBaseAndStopsThere)
{
    struct Case
    {
        uint32_t delay;
        uint32_t next;
    };
    // Base 5000, step 5: one step far from the base, up to five close to it, never past it.
    for (const Case& c : {Case{0, 5}, Case{5, 10}, Case{10, 15}, Case{4600, 4605}, Case{4700, 4710},
                          Case{4800, 4815}, Case{4900, 4920}, Case{4960, 4985}, Case{4999, 5000}, Case{5000, 5000},
                          Case{7000, 5000}})
    {
        SCOPED_TRACE(c.delay);
        EXPECT_EQ(NextThrottleDelay(5000, 5, c.delay), c.next);
    }
    uint32_t delay = 0;
    for (int i = 0; i < 2000; ++i)
        delay = NextThrottleDelay(5000, 5, delay);
    EXPECT_EQ(delay, 5000u);
}

// A read is served and woken with its bytes in the part storage; a second read of the same
// chunks finds nothing to fetch and leaves its line in the defer-cancelled log.
TEST_F(DownloadSchedulerTest, ReadIsFetchedStoredAndWoken)
{
    StartNginx();
    ASSERT_TRUE(Read(20000, 30000));
    EXPECT_EQ(States()[0], k_chunkMissing);
    for (int chunk : {1, 2, 3})
        EXPECT_GE(States()[chunk], k_chunkDownloaded) << chunk;
    EXPECT_TRUE(Stored(16384, 3 * 16384) == m_bytes.substr(16384, 3 * 16384));
    ASSERT_TRUE(Read(16384, 100));
    EXPECT_EQ(Requests(m_nginx), std::vector<std::string>{"\"bytes=16384-65535\""});
    const std::string line = "     16384,      16384 - " + (m_game / "Data/game.drq");
    EXPECT_NE(LogText("Profiling_File_Defer_Cancelled.log").find(line), std::string::npos);
    EXPECT_NE(LogText("Profiling_File_Defer.log").find("     16384,      49152 - "), std::string::npos);
}

// Background work waits while background download is off; switching it off again drops it
// and hands its chunks back as missing; a read at priority 0 is served meanwhile.
TEST_F(DownloadSchedulerTest, BackgroundOffHoldsThenDrainsAndReadsGoFirst)
{
    StartNginx();
    SetBackgroundDownloadOn(false, true);
    const std::pair<uint32_t, int64_t> queued[] = {{3, 3}, {4, 4}, {5, 5}, {5, 6}}; // priority, chunk
    for (const auto& [priority, chunk] : queued)
        ASSERT_TRUE(QueueRangeDownload(m_handle, priority, 16384 * chunk, 100, nullptr));
    EXPECT_EQ(QueueLength(3) + QueueLength(4) + QueueLength(5), 4u);
    ASSERT_TRUE(Read(0, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Requests(m_nginx), std::vector<std::string>{"\"bytes=0-16383\""});
    EXPECT_EQ(States()[3], k_chunkRequested);
    SetBackgroundDownloadOn(false, true);
    EXPECT_EQ(QueueLength(3) + QueueLength(4) + QueueLength(5), 0u);
    for (int chunk : {3, 4, 5, 6})
        EXPECT_EQ(States()[chunk], k_chunkMissing) << chunk;

    ASSERT_TRUE(QueueRangeDownload(m_handle, 5, 16384 * 5, 100, nullptr));
    SetBackgroundDownloadOn(true, true);
    for (int i = 0; i < 500 && States()[5] < k_chunkDownloaded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(States()[5], k_chunkDownloaded);
    EXPECT_EQ(QueueLength(6), 0u);
    EXPECT_FALSE(DrainStreamingQueue(1, 0));
    EXPECT_FALSE(DrainStreamingQueue(0, 0));
    EXPECT_TRUE(DrainStreamingQueue(2, 0));
}

// A chunk stored after its request was queued (a peer's write of downloaded bytes), or one that
// another request is fetching, is not asked for again: the request fetches only the runs of its
// chunks still to come, and tells the provider of each run it stored.
// Filled by the download threads, read by the test's.
std::mutex s_storedRunsMutex;
std::vector<std::pair<uint32_t, uint32_t>> s_storedRuns;
void NoteStoredRun(void*, uint32_t, uint32_t offset, uint32_t length)
{
    std::lock_guard lock(s_storedRunsMutex);
    s_storedRuns.emplace_back(offset, length);
}
std::vector<std::pair<uint32_t, uint32_t>> StoredRuns()
{
    std::lock_guard lock(s_storedRunsMutex);
    return s_storedRuns;
}

TEST_F(DownloadSchedulerTest, AChunkStoredOrFetchedElsewhereIsNotFetchedAgain)
{
    StartNginx();
    static constexpr StreamingDownloadHooks k_hooks = {.stored = NoteStoredRun};
    ASSERT_TRUE(InstallStreamingDownloadHooks(&k_hooks));
    const struct
    {
        const char* name;
        uint32_t first; // of the request's four chunks; the second is the one not to fetch
        bool peerWrites; // else another request is fetching it
    } rows[] = {{"stored by a peer after the request was queued", 1, true},
                {"being fetched by another request when it was queued", 6, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        SetBackgroundDownloadOn(false, true);
        {
            std::lock_guard lock(s_storedRunsMutex);
            s_storedRuns.clear();
        }
        const size_t before = Requests(m_nginx).size();
        const int64_t chunk = 16384;
        const int64_t skipped = (row.first + 1) * chunk;
        if (!row.peerWrites)
        {
            ASSERT_TRUE(Storage::SetChunkStates(Record(), skipped, chunk, k_chunkDownloading, 0));
        }
        ASSERT_TRUE(QueueRangeDownload(m_handle, 3, row.first * chunk, 4 * chunk, nullptr));
        if (row.peerWrites)
        {
            uint32_t count = chunk;
            ASSERT_TRUE(File::WriteAt(m_handle, m_bytes.data() + skipped, skipped, &count, 0x80));
            EXPECT_EQ(States()[row.first + 1], k_chunkDownloaded);
        }
        else
        {
            EXPECT_EQ(States()[row.first + 1], k_chunkDownloading);
        }
        SetBackgroundDownloadOn(true, true);
        const auto fetched = [&]
        { return States()[row.first] >= k_chunkDownloaded && States()[row.first + 3] >= k_chunkDownloaded; };
        for (int i = 0; i < 500 && !fetched(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fetched());
        EXPECT_TRUE(Stored(row.first * chunk, chunk) == m_bytes.substr(row.first * chunk, chunk));
        EXPECT_TRUE(Stored(skipped + chunk, 2 * chunk) == m_bytes.substr(skipped + chunk, 2 * chunk));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nginx logs after the answer
        const std::vector<std::string> requests = Requests(m_nginx);
        const auto range = [](int64_t from, int64_t to) {
            return "\"bytes=" + std::to_string(from) + "-" + std::to_string(to - 1) + "\"";
        };
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()),
                  (std::vector<std::string>{range(row.first * chunk, skipped),
                                            range(skipped + chunk, skipped + 3 * chunk)}));
        const auto at = [](int64_t offset) { return static_cast<uint32_t>(offset); };
        EXPECT_EQ(StoredRuns(), (std::vector<std::pair<uint32_t, uint32_t>>{{at(row.first * chunk), at(chunk)},
                                                                            {at(skipped + chunk), at(2 * chunk)}}));
        if (!row.peerWrites)
            Storage::SetChunkStates(Record(), skipped, chunk, k_chunkMissing, 0); // the other request's failure
    }
}

std::atomic<int> s_storedA{0}, s_requestedA{0}, s_busyA{0}, s_storedB{0}, s_requestedB{0};
std::atomic<int32_t> s_busyAnswer{0};
void StoredA(void*, uint32_t, uint32_t, uint32_t) { ++s_storedA; }
void RequestedA(void*, uint32_t, uint32_t, uint32_t) { ++s_requestedA; }
int32_t BusyA()
{
    ++s_busyA;
    return s_busyAnswer.load();
}
void StoredB(void*, uint32_t, uint32_t, uint32_t) { ++s_storedB; }
void RequestedB(void*, uint32_t, uint32_t, uint32_t) { ++s_requestedB; }
int32_t BusyB() { return 0; }

// The first provider's hooks stay; null removes them. While the provider is busy, queue 5
// is throttled, a new base lowers a larger delay, and a read resets it.
TEST_F(DownloadSchedulerTest, HooksAndTheThrottle)
{
    StartNginx();
    static constexpr StreamingDownloadHooks k_hooksA = {.stored = StoredA, .requested = RequestedA, .busy = BusyA};
    static constexpr StreamingDownloadHooks k_hooksB = {.stored = StoredB, .requested = RequestedB, .busy = BusyB};
    EXPECT_TRUE(InstallStreamingDownloadHooks(&k_hooksA));
    EXPECT_FALSE(InstallStreamingDownloadHooks(&k_hooksB));
    ASSERT_TRUE(Read(0, 10));
    EXPECT_EQ(s_requestedA, 1);
    EXPECT_EQ(s_storedA, 1);
    EXPECT_GE(s_busyA, 1);
    EXPECT_EQ(s_requestedB + s_storedB, 0);

    s_busyAnswer = 1;
    SetBackgroundThrottle(7000, 1);
    ASSERT_TRUE(QueueRangeDownload(m_handle, 5, 16384, 10, nullptr));
    for (int i = 0; i < 500 && States()[1] < k_chunkDownloaded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CurrentThrottleDelay(), 7000u);
    // The next queue-5 request waits for the delay.
    ASSERT_TRUE(QueueRangeDownload(m_handle, 5, 2 * 16384, 10, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(QueueLength(5), 1u);
    SetBackgroundThrottle(5000, 1000);
    EXPECT_EQ(CurrentThrottleDelay(), 5000u);
    ASSERT_TRUE(Read(3 * 16384, 10));
    // The stored hook runs last: once it has seen all four requests, the waiting one is done.
    for (int i = 0; i < 500 && s_storedA < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s_storedA, 4);
    EXPECT_GE(States()[2], k_chunkDownloaded);
    EXPECT_EQ(CurrentThrottleDelay(), 5u); // reset by the read, then one step for the waiting request

    EXPECT_TRUE(InstallStreamingDownloadHooks(nullptr));
    EXPECT_TRUE(InstallStreamingDownloadHooks(&k_hooksB));
    ASSERT_TRUE(Read(5 * 16384, 10));
    EXPECT_EQ(s_requestedB, 1);
    EXPECT_EQ(s_storedB, 1);
    EXPECT_EQ(s_requestedA, 4);
}

// A missing file: each execution is one fetch (one log line), the retries come back after
// growing pauses, and after the bound the reader's own chain holds the fetch's text.
TEST_F(DownloadSchedulerTest, RetriesBackOffUntilTheBound)
{
    ASSERT_TRUE(m_nginx.StartNginx(m_game / "www", m_game.Path()));
    std::remove((m_game / "www/files/game.drq").c_str());
    BackgroundProgram proxy({"/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/streaming/fault_proxy.py",
                             std::to_string(m_nginx.Port()), "pass", "0", m_game / "proxy.log"});
    const std::string base = "http://127.0.0.1:" + proxy.ReadLine() + "/";
    SetSchedulerSettings({.retryLimit = 4, .backoffBaseMs = 50, .backoffCapMs = 400});
    Start(base);
    EXPECT_FALSE(Read(0, 100));
    const std::string url = base + "files/game.drq";
    EXPECT_EQ(DownloadErrors(), std::vector<std::string>{"DownloadURL failed - File not found - " + url});
    EXPECT_EQ(CountOccurrences(LogText("Streaming_Error.log"), "3 - DownloadURL failed - File not found - " + url + "\n"),
              4u);
    EXPECT_EQ(States()[0], k_chunkMissing);
    std::vector<int64_t> times;
    std::ifstream log(m_game / "proxy.log");
    for (std::string line; std::getline(log, line);)
        times.push_back(std::stoll(line));
    ASSERT_EQ(times.size(), 4u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], int64_t{50} << (i - 1)) << i;
}

// Redirects: a chain of a few leads to the file, a loop ends the read at once, at the bound of
// redirects of its first try, with a text that says so; neither the fetch's tries nor the
// scheduler's retries ask again.
TEST_F(DownloadSchedulerTest, ARedirectLoopEndsTheReadAtItsFirstTry)
{
    ASSERT_TRUE(m_nginx.StartNginx(m_game / "www", m_game.Path(),
                                   "location = /hop/1 { return 302 /hop/2; }\n"
                                   "location = /hop/2 { return 302 /files/game.drq; }\n"
                                   "location = /loop/files/game.drq { return 302 /loop/back; }\n"
                                   "location = /loop/back { return 302 /loop/files/game.drq; }\n"
                                   "location = /chain/files/game.drq { return 302 /hop/1; }\n"));
    SetSchedulerSettings({.retryLimit = 4, .backoffBaseMs = 50, .backoffCapMs = 100});
    const struct
    {
        const char* what;
        const char* base;
        bool reads;
        size_t requests;
    } rows[] = {
        {"three redirects to the file", "chain/", true, 4},
        {"a loop of two", "loop/", false, 6},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        Start(m_nginx.URL("/") + row.base);
        m_server->m_maxRetry = 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nginx logs after the answer
        const size_t before = m_nginx.AccessLog().size();
        bool read = false;
        std::vector<std::string> errors;
        ASSERT_TRUE(EndsWithin(
            std::chrono::seconds(20),
            [&]
            {
                read = Read(0, 100);
                errors = DownloadErrors();
                SetErrorChain(nullptr);
            },
            "the read's end"));
        EXPECT_EQ(read, row.reads);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(m_nginx.AccessLog().size() - before, row.requests);
        if (row.reads)
            EXPECT_TRUE(Stored(0, 100) == m_bytes.substr(0, 100));
        else
            EXPECT_EQ(errors, std::vector<std::string>{"DownloadURL failed - too many redirects - " +
                                                       m_nginx.URL("/") + row.base + "files/game.drq"});
        File::CloseQuietly(m_handle);
        m_handle = nullptr;
        ShutdownStreamingLayer();
        std::filesystem::remove(m_game / "Data/game.drq.part");
    }
}

// A server that never answers and one that refuses every range: the reader's wait ends within
// its bound of time without progress or of tries, with a text naming the answer and the URL.
TEST_F(DownloadSchedulerTest, AReaderFailsWithinItsBoundsNamingTheAnswer)
{
    ASSERT_TRUE(m_nginx.StartNginx(m_game / "www", m_game.Path()));
    const struct
    {
        const char* mode;
        SchedulerSettings settings;
        const char* text;
        int seconds; // ends a hang only
    } rows[] = {
        {"stall", {.retryLimit = 0, .firstTimeoutMs = 20000, .noProgressLimitMs = 2000}, "no answer in 2 s", 15},
        {"416", {.retryLimit = 3, .backoffBaseMs = 50, .backoffCapMs = 100}, "416 Range Not Satisfiable", 15},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.mode);
        BackgroundProgram proxy({"/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/streaming/fault_proxy.py",
                                 std::to_string(m_nginx.Port()), row.mode, "1000", m_game / "proxy.log"});
        const std::string base = "http://127.0.0.1:" + proxy.ReadLine() + "/";
        SetSchedulerSettings(row.settings);
        Start(base);
        bool read = true;
        std::vector<std::string> errors;
        ASSERT_TRUE(EndsWithin(
            std::chrono::seconds(row.seconds),
            [&]
            {
                read = Read(0, 100);
                errors = DownloadErrors();
                SetErrorChain(nullptr);
            },
            "the read's end"));
        EXPECT_FALSE(read);
        EXPECT_EQ(errors,
                  std::vector<std::string>{std::string("DownloadURL failed - ") + row.text + " - " + base + "files/game.drq"});
        EXPECT_EQ(States()[0], k_chunkMissing);
        SetErrorChain(nullptr);
        File::CloseQuietly(m_handle);
        m_handle = nullptr;
        ShutdownStreamingLayer();
    }
}

// A read whose chunk a background fetch from a silent server holds waits on that fetch: the time
// it waited counts against its bound of time without progress, so the read ends one bound after
// it began, not two (the background fetch has a bound of its own).
TEST_F(DownloadSchedulerTest, AReadHeldByABackgroundFetchFailsWithinItsOwnBound)
{
    ASSERT_TRUE(m_nginx.StartNginx(m_game / "www", m_game.Path()));
    BackgroundProgram proxy({"/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/streaming/fault_proxy.py",
                             std::to_string(m_nginx.Port()), "stall", "1000", m_game / "proxy.log"});
    const std::string base = "http://127.0.0.1:" + proxy.ReadLine() + "/";
    constexpr auto k_bound = std::chrono::seconds(5);
    SetSchedulerSettings({.retryLimit = 0, .backoffBaseMs = 5000, .backoffCapMs = 5000, .firstTimeoutMs = 20000,
                          .noProgressLimitMs = 5000});
    Start(base);
    ASSERT_TRUE(QueueRangeDownload(m_handle, 5, 0, 1, nullptr));
    ASSERT_TRUE(WaitFor([&] { return States()[0] == k_chunkDownloading; }, std::chrono::seconds(30),
                        "the background fetch of chunk 0"));
    const auto start = Clock::now();
    std::string bytes(100, '\0');
    uint32_t count = 100;
    EXPECT_FALSE(File::ReadAt(m_handle, bytes.data(), 0, &count));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, k_bound - std::chrono::milliseconds(100)) << "the read waited on the background fetch";
    EXPECT_LT(took, k_bound + k_bound / 2) << "the read was given a whole bound more of its own";
    const std::vector<std::string> errors = DownloadErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "DownloadURL failed - no answer in 5 s - " + base + "files/game.drq");
    // The read ends at its bound, maybe just before the background fetch does: the chunk stays
    // the background request's, which tries again after its back-off.
    EXPECT_TRUE(States()[0] == k_chunkDownloading || States()[0] == k_chunkRequested) << States()[0];
}

// A read whose last chunk another request's fetch holds for longer than the read's bound (a
// read-ahead's fetch from a silent server, taken again after its first try failed, counts a bound
// of its own) ends at the read's own bound, telling what a fetch of its own would have.
TEST_F(DownloadSchedulerTest, AReadHeldByAnotherFetchEndsAtItsOwnBound)
{
    constexpr auto k_bound = std::chrono::seconds(2);
    SetSchedulerSettings({.retryLimit = 0, .firstTimeoutMs = 20000, .noProgressLimitMs = 2000});
    StartNginx();
    constexpr int64_t k_last = (k_gameSize - 1) / 16384 * 16384; // the file's last piece
    // The fetch that holds it, as the scheduler marks one; the test ends it.
    Storage::SetRangeState(Record(), k_last, 1, k_chunkDownloading);
    std::atomic<bool> done{false};
    bool read = true;
    std::vector<std::string> errors;
    const auto start = Clock::now();
    std::thread reader(
        [&]
        {
            std::string bytes(100, '\0');
            uint32_t count = 100;
            read = File::ReadAt(m_handle, bytes.data(), k_last, &count);
            errors = DownloadErrors();
            SetErrorChain(nullptr);
            done = true;
        });
    const ::testing::AssertionResult ended = WaitFor([&] { return done.load(); }, 5 * k_bound, "the read");
    const auto took = Clock::now() - start;
    Storage::SetRangeState(Record(), k_last, 1, k_chunkMissing);
    reader.join();
    ASSERT_TRUE(ended);
    EXPECT_GE(took, k_bound - std::chrono::milliseconds(100));
    EXPECT_LT(took, k_bound + k_bound / 2);
    EXPECT_FALSE(read);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "DownloadURL failed - no answer in 2 s - " + m_nginx.URL("/") + "files/game.drq");
}

// Cancelling ends a reader's wait on a server that refuses connections, and a fetch in flight
// on one that never answers.
TEST_F(DownloadSchedulerTest, CancelEndsWaitsOnDeadServers)
{
    ASSERT_TRUE(m_nginx.StartNginx(m_game / "www", m_game.Path()));
    BackgroundProgram stalling({"/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/streaming/fault_proxy.py",
                                std::to_string(m_nginx.Port()), "stall", "1000", m_game / "stall.log"});
    const std::string stalled = "http://127.0.0.1:" + stalling.ReadLine() + "/";
    SetSchedulerSettings({.firstTimeoutMs = 20000});
    Start("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/");
    for (const bool inFlight : {false, true})
    {
        SCOPED_TRACE(inFlight);
        std::atomic<bool> done{false};
        bool result = true;
        std::vector<std::string> errors;
        std::thread reader(
            [&]
            {
                result = Read(inFlight ? 16384 : 0, 100);
                errors = DownloadErrors();
                SetErrorChain(nullptr);
                done = true;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(done.load());
        const auto start = Clock::now();
        CancelStreamingRequests();
        reader.join();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        EXPECT_FALSE(result);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), "Streaming request cancelled");
        ResumeStreamingRequests();
        // The second round fetches through the proxy that holds every answer.
        File::Manifests::GetManifestStore().ForEachServer([&](const File::Manifests::ServerItem& item) {
            const_cast<File::Manifests::ServerItem&>(item).m_location = stalled;
        });
    }
    EXPECT_GE(CountOccurrences(ReadTextFile(m_game / "stall.log"), "\n"), 1u);
}

// A request that cannot be carried out ends at once with its text and is never taken again:
// its thread stays idle, as both threads are once nothing is queued.
TEST_F(DownloadSchedulerTest, RequestWithoutStorageEndsAndThreadsStayIdle)
{
    StartNginx(k_layoutNoStorage);
    EXPECT_FALSE(Read(0, 100));
    EXPECT_EQ(DownloadErrors(),
              std::vector<std::string>{"ExecuteDownloadRequest - No part storage - " + (m_game / "Data/game.drq")});
    for (int i = 0; i < 500 && (DownloadThreadId(0) == 0 || DownloadThreadId(1) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t threads[] = {DownloadThreadId(0), DownloadThreadId(1)};
    ASSERT_GT(threads[0], 0);
    ASSERT_GT(threads[1], 0);
    const long before = ThreadCpuTicks(threads[0]) + ThreadCpuTicks(threads[1]);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // A clock tick is 10 ms: not one passed on either thread.
    EXPECT_EQ(ThreadCpuTicks(threads[0]) + ThreadCpuTicks(threads[1]), before);
}

// Shutting streaming down fails the readers still queued instead of leaving them blocked.
TEST_F(DownloadSchedulerTest, ShutdownFailsQueuedReaders)
{
    ASSERT_TRUE(m_nginx.StartNginx(m_game / "www", m_game.Path()));
    BackgroundProgram stalling({"/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/streaming/fault_proxy.py",
                                std::to_string(m_nginx.Port()), "stall", "1000", m_game / "stall.log"});
    SetSchedulerSettings({.firstTimeoutMs = 20000});
    Start("http://127.0.0.1:" + stalling.ReadLine() + "/");
    std::vector<std::thread> readers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 4; ++i)
        readers.emplace_back(
            [&, i]
            {
                if (!Read(16384 * i, 100))
                    ++failed;
                SetErrorChain(nullptr);
            });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto start = Clock::now();
    ShutdownStreaming();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(failed, 4);
}

// A Flush cancels the file's background requests, never a reader's; a Close that leaves another
// share open does neither.
TEST_F(DownloadSchedulerTest, FlushCancelsOnlyRequestsNobodyWaitsFor)
{
    SetSchedulerSettings({.backoffBaseMs = 2000, .backoffCapMs = 2000});
    Start("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/");
    SetBackgroundDownloadOn(false, true);
    ASSERT_TRUE(QueueRangeDownload(m_handle, 5, 3 * 16384, 10, nullptr));
    bool result = true;
    std::vector<std::string> errors;
    std::thread reader(
        [&]
        {
            result = Read(0, 100); // refused, then backing off with its reader waiting
            errors = DownloadErrors();
            SetErrorChain(nullptr);
        });
    for (int i = 0; i < 500 && CountOccurrences(LogText("Streaming_Error.log"), "\n") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(States()[3], k_chunkRequested);

    File::FileHandle* second = nullptr;
    ASSERT_TRUE(File::Open((m_game / "Data/game.drq").c_str(), File::k_modeReadExisting, &second));
    ASSERT_TRUE(QueueRangeDownload(m_handle, 5, 4 * 16384, 10, nullptr));
    EXPECT_TRUE(File::Close(second));
    EXPECT_EQ(States()[4], k_chunkRequested);

    EXPECT_TRUE(File::Flush(m_handle));
    EXPECT_EQ(States()[3], k_chunkMissing);
    EXPECT_EQ(States()[4], k_chunkMissing);
    EXPECT_EQ(States()[0], k_chunkRequested); // the reader's request is still there
    CancelStreamingRequests();
    reader.join();
    EXPECT_FALSE(result);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Streaming request cancelled");
}

std::atomic<uint32_t> s_meterNow{100000};
uint32_t MeterTick()
{
    return s_meterNow.load();
}
// The meter may report from a download thread.
std::mutex s_meterReportsMutex;
std::vector<std::array<int64_t, 3>> s_meterReports;
void MeterReport(int64_t requested, int64_t local, int64_t downloaded, uint32_t)
{
    std::lock_guard lock(s_meterReportsMutex);
    s_meterReports.push_back({requested, local, downloaded});
}

// Each chunk counts once as wanted, however often it is queued, and chunks written by the
// downloader without a request count as well: done never runs past the total.
TEST_F(DownloadSchedulerTest, TheWantedCounterCountsEachChunkOnce)
{
    StartNginx();
    SetBackgroundDownloadOn(false, true);
    SetRateMeterClock(&MeterTick);
    static constexpr StreamingProgressHooks k_hooks = {.reportTransfer = MeterReport};
    InstallStreamingProgressHooks(&k_hooks);
    RateMeterReset();
    RateMeterStart();
    ASSERT_TRUE(QueueRangeDownload(m_handle, 5, 3 * 16384, 10, nullptr));
    ASSERT_TRUE(QueueRangeDownload(m_handle, 4, 3 * 16384, 16384, nullptr));
    uint32_t count = 16384;
    ASSERT_TRUE(File::WriteAt(m_handle, m_bytes.data() + 7 * 16384, 7 * 16384, &count, 0x80));
    s_meterNow += 6000;
    RateMeterAddLocal(0);
    InstallStreamingProgressHooks(nullptr);
    SetRateMeterClock(nullptr);
    RateMeterStop(true);
    std::lock_guard lock(s_meterReportsMutex);
    ASSERT_EQ(s_meterReports.size(), 1u);
    EXPECT_EQ(s_meterReports[0][0], 2 * 16384);
    EXPECT_EQ(s_meterReports[0][2], 16384);
}

} // namespace
} // namespace Velmoran::Testing
