// Range fetches against real servers: nginx serving stored forms made by coreutils alone, Python's
// own http.server (which ignores byte ranges) and a Python proxy that spoils chosen answers.

#include "core/Error.h"
#include "core/Log.h"
#include "streaming/ManifestStoreInternal.h"
#include "streaming/RangeTransportInternal.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace Velmoran::Testing
{
namespace
{

using Streaming::FetchRange;
using Streaming::FetchSettings;
using Streaming::TransportRecord;

constexpr int64_t k_size = 1000003;
constexpr int32_t k_md5Size = 4096;
constexpr int32_t k_splitSize = 65536;

// The stored form of `original`, built with coreutils only: 4096-byte blocks each followed by
// the first 32 characters of md5sum's line, cut by dd into 66048-byte split files (and whole, as
// a split size of 0 keeps it).
const char* k_storeScript = R"(set -e
cd "$1"
mkdir -p blocks
split -b 4096 -a 4 -d original blocks/blk.
for b in blocks/blk.*; do cat "$b"; md5sum < "$b" | head -c 32; done > stored
cp stored "www/$2"
size=$(stat -c %s stored)
i=0
while [ $((i * 66048)) -lt "$size" ]; do
  dd if=stored of="www/$2.$i" bs=66048 skip=$i count=1 status=none
  i=$((i + 1))
done
)";

bool IsListening(int port)
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return connected;
}

// The fault proxy in front of a port; stopped (its input closed, then by id) when it goes.
class FaultProxy
{
public:
    FaultProxy(int upstream, const std::string& mode, const std::string& which, const std::string& log)
        : m_log(log),
          m_program({"/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/streaming/fault_proxy.py",
                     std::to_string(upstream), mode, which, log})
    {
        m_port = std::atoi(m_program.ReadLine().c_str());
    }
    std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    int Port() const { return m_port; }
    // Arrival times in milliseconds, one per request.
    std::vector<int64_t> Arrivals() const
    {
        std::vector<int64_t> times;
        std::ifstream log(m_log);
        for (std::string line; std::getline(log, line);)
            times.push_back(std::stoll(line));
        return times;
    }

private:
    std::string m_log;
    BackgroundProgram m_program;
    int m_port = 0;
};

class RangeTransportTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_folder = new TempDir;
        const std::string root = *s_folder / "www";
        MakeFolders(root);
        std::mt19937 random(50);
        s_original.resize(k_size);
        for (char& c : s_original)
            c = static_cast<char>(random());
        WriteTextFile(*s_folder / "original", s_original);
        WriteTextFile(root + "/raw.bin", s_original);
        WriteTextFile(*s_folder / "store.sh", k_storeScript);
        ASSERT_EQ(RunProgram({"bash", *s_folder / "store.sh", s_folder->Path(), "game.bin"}).status, 0);
        s_nginx = new ServerProcess;
        ASSERT_TRUE(s_nginx->StartNginx(root, s_folder->Path()));
        Log::SetProperty(3, Log::k_propertyFolder, (s_folder->Path() + "/").c_str());
        Log::SetProperty(3, Log::k_propertyMuted, 0);
        Log::SetProperty(3, Log::k_propertyNoTimePrefix, 1);
        s_transport = new File::Manifests::TransportItem("game.bin");
        s_transport->m_md5Size = k_md5Size;
        s_transport->m_splitSize = k_splitSize;
    }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        delete s_transport;
        delete s_folder;
    }
    void SetUp() override { SetErrorChain(nullptr); }
    void TearDown() override { SetErrorChain(nullptr); }

    static std::string Dd(const std::string& file, int64_t offset, int64_t length)
    {
        return RunProgram({"dd", "if=" + file, "bs=65536", "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(offset),
                           "count=" + std::to_string(length), "status=none"})
            .output;
    }
    static std::string ErrorLog()
    {
        Log::Flush(3);
        std::ifstream log(*s_folder / "Logs/Streaming_Error.log");
        std::stringstream text;
        text << log.rdbuf();
        return text.str();
    }
    // Fetches and answers the bytes, or the error text after "!".
    static std::string Fetch(const TransportRecord& record, int64_t offset, uint32_t length,
                             const FetchSettings& settings = {})
    {
        std::string buffer(length, '\0');
        std::string error;
        if (!FetchRange(record, offset, length, k_size, reinterpret_cast<uint8_t*>(buffer.data()), settings, &error))
            return "!" + error;
        return buffer;
    }
    static TransportRecord Stored(const std::string& url, int32_t tries = 5)
    {
        return {url, s_transport, tries};
    }
    // Fetches each range of `record` and checks it against dd; answers the model's requests for
    // the ranges ("URI bytes=A-B" lines) and the ones nginx saw meanwhile, each answered 206.
    static std::pair<std::string, std::string> FetchAndModel(const TransportRecord& record, int32_t splitSize,
                                                             const std::vector<std::pair<int64_t, int64_t>>& ranges)
    {
        const size_t logged = s_nginx->AccessLog().size();
        std::string model;
        for (const auto& [offset, length] : ranges)
        {
            SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(length));
            const std::string got = Fetch(record, offset, static_cast<uint32_t>(length));
            EXPECT_EQ(got.size(), static_cast<size_t>(length)) << got.substr(0, 200);
            EXPECT_TRUE(got == Dd(*s_folder / "original", offset, length));
            model += std::to_string(offset) + " " + std::to_string(offset + length - 1) + "\n";
        }
        WriteTextFile(*s_folder / "ranges", model);
        Redirections input;
        input.input = *s_folder / "ranges";
        const std::string expected =
            RunProgram({"python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/streaming/transport_model.py",
                        std::to_string(k_size), std::to_string(k_md5Size), std::to_string(splitSize), "/game.bin"},
                       input)
                .output;
        std::string seen;
        const std::vector<std::string> lines = s_nginx->AccessLog();
        for (size_t i = logged; i < lines.size(); ++i)
        {
            // "GET /game.bin.3 206 "bytes=..."": the URI and the Range header.
            std::istringstream fields(lines[i]);
            std::string method, uri, status, range;
            fields >> method >> uri >> status >> range;
            EXPECT_EQ(status, "206") << lines[i];
            seen += uri + " " + range.substr(1, range.size() - 2) + "\n";
        }
        return {expected, seen};
    }

    static inline TempDir* s_folder;
    static inline ServerProcess* s_nginx;
    static inline File::Manifests::TransportItem* s_transport;
    static inline std::string s_original;
};

// Random ranges of the stored and the raw file read back as dd cuts them from the original, and
// nginx saw exactly the split files and byte ranges the Python model of the stored form predicts.
TEST_F(RangeTransportTest, RandomRangesEqualDdAndTheRequestsTheModelPredicts)
{
    std::mt19937 random(7);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int i = 0; i < 200; ++i)
    {
        const int64_t length = 1 + static_cast<int64_t>(random() % (i % 10 == 0 ? 200000 : 20000));
        const int64_t offset = static_cast<int64_t>(random() % static_cast<uint32_t>(k_size - length + 1));
        ranges.emplace_back(offset, length);
    }
    ranges.emplace_back(k_size - 5, 5); // the short last block
    ranges.emplace_back(0, 1);
    const auto [expected, seen] = FetchAndModel(Stored(s_nginx->URL("/game.bin")), k_splitSize, ranges);
    EXPECT_EQ(seen, expected);

    for (int i = 0; i < 20; ++i)
    {
        const int64_t length = 1 + static_cast<int64_t>(random() % 100000);
        const int64_t offset = static_cast<int64_t>(random() % static_cast<uint32_t>(k_size - length + 1));
        SCOPED_TRACE("raw " + std::to_string(offset));
        EXPECT_TRUE(Fetch({s_nginx->URL("/raw.bin"), nullptr, 5}, offset, static_cast<uint32_t>(length)) ==
                    Dd(*s_folder / "original", offset, length));
    }
}

// A split size of 0 or less keeps the stored form in one file under the URL itself: ranges read
// back as dd cuts them, from exactly the byte ranges the model predicts.
TEST_F(RangeTransportTest, AnUnsplitStoredFormIsReadFromTheURLItself)
{
    for (const int32_t split : {0, -1})
    {
        SCOPED_TRACE("splitsize " + std::to_string(split));
        File::Manifests::TransportItem unsplit("game.bin");
        unsplit.m_md5Size = k_md5Size;
        unsplit.m_splitSize = split;
        const auto [expected, seen] = FetchAndModel({s_nginx->URL("/game.bin"), &unsplit, 5}, split,
                                                    {{0, 1}, {4095, 2}, {70000, 150000}, {k_size - 5, 5}, {0, k_size}});
        EXPECT_EQ(seen, expected);
    }
}

// A whole-file 200 gives the bytes of a range at 0 only; a 206 whose Content-Range is not the
// requested one is refused as well.
TEST_F(RangeTransportTest, AnswersThatIgnoreTheRangeAreRefused)
{
    const int port = FreeLoopbackPort();
    const pid_t server = StartProgram({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                       "--directory", *s_folder / "www"},
                                      {.output = *s_folder / "http.server.log", .error = *s_folder / "http.server.err"});
    ASSERT_GT(server, 0);
    for (int i = 0; i < 1000 && !IsListening(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(Fetch({base + "/raw.bin", nullptr, 2}, 0, 5000) == s_original.substr(0, 5000));
    EXPECT_EQ(Fetch({base + "/raw.bin", nullptr, 2}, 100, 5000), "!Server ignored the byte range - " + base + "/raw.bin");
    kill(server, SIGTERM);
    WaitForProgram(server);

    FaultProxy shifted(s_nginx->Port(), "shift", "100", *s_folder / "shift.log");
    EXPECT_EQ(Fetch({shifted.URL("/raw.bin"), nullptr, 2}, 4096, 4096),
              "!Server ignored the byte range - " + shifted.URL("/raw.bin"));
    EXPECT_EQ(Fetch(Stored(shifted.URL("/game.bin"), 2), 70000, 100),
              "!Server ignored the byte range - " + shifted.URL("/game.bin"));
}

// A digest changed with sed fails its block; answers cut short or with a flipped byte are tried
// again and the exact bytes arrive.
TEST_F(RangeTransportTest, DigestsAndDamagedAnswers)
{
    const std::string www = *s_folder / "www";
    for (int i = 0; i < 16; ++i)
        RunProgram({"cp", www + "/game.bin." + std::to_string(i), www + "/bad.bin." + std::to_string(i)});
    const std::string digest = RunProgram({"bash", "-c", "md5sum < \"$0\" | head -c 32", *s_folder / "blocks/blk.0000"}).output;
    ASSERT_EQ(digest.size(), 32u);
    ASSERT_EQ(RunProgram({"sed", "-i", "s/" + digest + "/" + std::string(32, '0') + "/", www + "/bad.bin.0"}).status, 0);
    EXPECT_EQ(Fetch(Stored(s_nginx->URL("/bad.bin"), 2), 10, 100), "!MD5 check failed - " + s_nginx->URL("/bad.bin"));
    EXPECT_TRUE(Fetch(Stored(s_nginx->URL("/bad.bin"), 2), 4096, 100) == s_original.substr(4096, 100));

    for (const char* mode : {"drop", "flip"})
    {
        SCOPED_TRACE(mode);
        FaultProxy proxy(s_nginx->Port(), mode, "2", *s_folder / (std::string(mode) + ".log"));
        EXPECT_TRUE(Fetch(Stored(proxy.URL("/game.bin")), 60000, 20000) == s_original.substr(60000, 20000));
        EXPECT_EQ(proxy.Arrivals().size(), 4u); // two spoiled, then both pieces
    }
    // A raw file has no digests: only a cut answer shows.
    FaultProxy dropping(s_nginx->Port(), "drop", "2", *s_folder / "drop-raw.log");
    EXPECT_TRUE(Fetch({dropping.URL("/raw.bin"), nullptr, 5}, 3, 30000) == s_original.substr(3, 30000));
    EXPECT_EQ(dropping.Arrivals().size(), 3u);
    {
    }
}

// A missing file: every try is made, and the fetch leaves one line and one record.
TEST_F(RangeTransportTest, NotFoundLogsOneLinePerFetch)
{
    const std::string url = s_nginx->URL("/missing.bin");
    const size_t requests = s_nginx->AccessLog().size();
    EXPECT_EQ(Fetch({url, nullptr, 3}, 0, 100), "!DownloadURL failed - File not found - " + url);
    EXPECT_EQ(s_nginx->AccessLog().size(), requests + 3);
    const std::string log = ErrorLog();
    EXPECT_EQ(CountOccurrences(log, url), 1u);
    EXPECT_EQ(CountOccurrences(log, "3 - DownloadURL failed - File not found - " + url + "\n"), 1u);
    std::vector<ErrorEntry*> entries;
    CollectErrors(GetErrorChain(), k_errorDomainStreamingDownload, entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0]->m_message, ("DownloadURL failed - File not found - " + url).c_str());
    EXPECT_FALSE(Fetch({"ftp://127.0.0.1/x", nullptr, 3}, 0, 100).empty());
    EXPECT_EQ(CountOccurrences(ErrorLog(), "ftp://"), 0u); // neither scheme: no line
}

// A fetch that fails for what the server did says what that was, as a refusal's status does.
TEST_F(RangeTransportTest, AFailedFetchNamesWhatTheServerDid)
{
    RefusingLoopbackPort refusing;
    ASSERT_NE(refusing.Port(), 0);
    // Every answer declares its whole length and stops halfway.
    FaultProxy dropping(s_nginx->Port(), "drop", "1000", *s_folder / "drop-all.log");
    struct Case
    {
        const char* what;
        std::string url;
        std::string text;
    };
    const Case cases[] = {
        {"a refused connection", "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/raw.bin",
         "DownloadURL failed - connection refused"},
        {"a body cut short", dropping.URL("/raw.bin"),
         "DownloadURL failed - the connection closed after 15000 of 30000 bytes"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Fetch({c.url, nullptr, 2}, 3, 30000), "!" + c.text + " - " + c.url);
    }
    // A stored form's piece: the count is of the stored bytes asked for.
    EXPECT_EQ(Fetch(Stored(dropping.URL("/game.bin"), 2), 0, 1000),
              "!DownloadURL failed - the connection closed after 2064 of 4128 bytes - " + dropping.URL("/game.bin"));
}

// Tries that time out double the time-out, and the doubled value stays for the next piece.
TEST_F(RangeTransportTest, TimeOutsDoubleAndStayForLaterPieces)
{
    FaultProxy proxy(s_nginx->Port(), "stall", "0,1,2,4", *s_folder / "stall.log");
    FetchSettings settings;
    settings.firstTimeoutMs = 200;
    // 60000..80000 lies in split files 0 and 1.
    EXPECT_TRUE(Fetch(Stored(proxy.URL("/game.bin")), 60000, 20000, settings) == s_original.substr(60000, 20000));
    const std::vector<int64_t> times = proxy.Arrivals();
    ASSERT_EQ(times.size(), 6u);
    const int64_t expected[] = {200, 400, 800, -1, 1600};
    for (size_t i = 0; i < 5; ++i)
    {
        if (expected[i] < 0)
            continue;
        SCOPED_TRACE(i);
        // The proxy notes arrivals, not the client's clock: allow it a little lateness.
        EXPECT_GE(times[i + 1] - times[i], expected[i] * 17 / 20);
        EXPECT_LT(times[i + 1] - times[i], expected[i] * 2 + 600);
    }
}

} // namespace
} // namespace Velmoran::Testing
