// The direct HTTP download against nginx (pieces by number, chunks by range, a corrupted piece,
// 403) and Python's http.server (a range answered with 200, a short body), the threshold, and a
// stop with a request in flight while the main loop does not turn.
#include "downloader/HttpPieceDownloaderInternal.h"

#include "core/Log.h"
#include "downloader/FileStorageInternal.h"
#include "platform/MainThreadQueue.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/downloader/support/DownloadDriver.h"
#include "tests/downloader/support/FakeDownloaderClock.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/StorageSessionDouble.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

// Stands in for the session the downloader asks before and during its work. Stop is never
// requested and the profile is never fast, so the rate is the one answer a test can change.
class PieceSessionDouble : public D::HttpPieceSession
{
public:
    bool IsStopRequested() override { return false; }
    uint32_t DownloadRate() override { return rate; }
    const D::DownloaderLog& Log() override { return log; }
    bool IsFastProfile() override { return false; }

    // Zero lies below any threshold set here, so HTTP is free to start unless a test raises the
    // rate.
    uint32_t rate = 0;
    D::DownloaderLog log;
};

struct DirectFixture
{
    TempDir dir{true};
    TempDir work{true};
    StorageSessionDouble storageSession;
    D::FileStorage storage;
    // Members are constructed in declaration order, so the session double and the storage it is
    // built from have to stay above it.
    D::StorageWrapper wrapper{storageSession, storage};
    DownloadSource source;
    std::unique_ptr<D::PieceSelector> picker;
    PieceSessionDouble session;
    D::RateMeasure downloadMeasure{20, 1};
    // Created in the constructor body because its total is the byte count of the source, which
    // does not exist until then.
    std::unique_ptr<D::TransferMeter> meter;

    // Builds one file of `pieces` full pieces: 40 pieces of 16384 bytes make 655360 bytes. The
    // download folder starts empty of that data, and the web root is filled by each test through
    // Serve, so a piece the storage holds can only have come over HTTP.
    DirectFixture(uint32_t pieces, uint32_t pieceLength)
    {
        // Points the log folder into the temporary directory; the corrupted-piece test later reads
        // bad.piece from there.
        Velmoran::Log::SetProperty(0, Velmoran::Log::k_propertyFolder, (dir.Path() + "/logs/").c_str());
        MakeFolders(dir.Path() + "/download");
        MakeFolders(dir.Path() + "/www/d");
        source = MakeDownloadSource(dir.Path() + "/download", {{"file", int64_t{pieces} * pieceLength}}, pieceLength,
                                    pieces);
        EXPECT_TRUE(storage.Initialize(source.files, false, false));
        EXPECT_TRUE(wrapper.Initialize(source.hashes, {.pieceLength = pieceLength}));
        picker = std::make_unique<D::PieceSelector>(static_cast<int32_t>(pieces), 4);
        meter = std::make_unique<D::TransferMeter>(static_cast<int64_t>(source.bytes.size()));
        // Drive and Turn run this queue from the test's own thread, so request completions are
        // handled on that thread and only while one of them is running.
        Platform::MainThreadQueue::Get().BindToCurrentThread();
    }

    std::string PieceBytes(uint32_t piece) const
    {
        // Widening the piece number before multiplying keeps the offset out of 32-bit arithmetic.
        // Piece 37 of 16384 bytes begins at byte 606208.
        const auto begin = source.bytes.begin() + static_cast<std::ptrdiff_t>(piece) * source.pieceLength;
        return {begin, begin + source.PieceLength(piece)};
    }
    // The web root's d/<name>.
    void Serve(const std::string& name, const std::string& bytes) const
    {
        WriteTextFile(dir.Path() + "/www/d/" + name, bytes);
    }
    std::string Root() const { return dir.Path() + "/www"; }

    // The settings carry raw pointers to the fixture's measure and meter, so the fixture must
    // outlive the downloader; each test declares it first for that reason. A chunk length of 0
    // selects one file per piece, named by the piece number.
    D::HttpPieceSettings Settings(const std::string& server, uint64_t chunkLength = 0)
    {
        D::HttpPieceSettings settings{.downloadMeasure = &downloadMeasure,
                                      .transferMeter = meter.get(),
                                      .pieceLength = source.pieceLength,
                                      .chunkLength = chunkLength,
                                      .pieceCount = source.Pieces(),
                                      .threshold = 1000000};
        D::DirectServer entry;
        entry.url = server;
        settings.servers.push_back(entry);
        return settings;
    }
    // Only this piece is wanted from HTTP: the urgent list holds it alone.
    void Want(uint32_t piece)
    {
        // Adding alone is not enough: the priority is queued first and then committed, and both
        // must happen before the Step that should pick the piece.
        picker->AddPriority(static_cast<int32_t>(piece));
        picker->CommitPriorities();
    }
};

// Steps the downloader and turns the main loop until `done`; the bound only ends a hang.
bool Drive(D::HttpPieceDownloader& downloader, const std::function<bool()>& done, uint32_t milliseconds = 20000)
{
    // Each round steps first and tests `done` afterwards, so the condition sees the state the step
    // left. A `done` that is always false turns this into a quiet period of the given length,
    // which tests use to show that no further request comes.
    return Platform::MainThreadQueue::Get().RunUntil(
        [&] {
            downloader.Step();
            return done();
        },
        milliseconds);
}

// Unlike Drive, this never steps the downloader: whatever happens meanwhile comes from completions
// already pending in the loop.
void Turn(uint32_t milliseconds)
{
    Platform::MainThreadQueue::Get().RunUntil([] { return false; }, milliseconds);
}

std::vector<std::string> Matching(const ServerProcess& server, const std::string& prefix)
{
    std::vector<std::string> lines;
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // starts-with test. The fields after the prefix may differ, such as the query added on a
    // retry.
    for (const std::string& line : server.AccessLog())
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
    return lines;
}

TEST(HttpPieceDownloaderTest, PiecesComeByNumberAndChunksByRange)
{
    struct Case
    {
        const char* name;
        uint32_t pieceLength;
        uint64_t chunkLength;
        const char* server;
        std::string request;
    };
    // In the chunk cases 4194304 / 262144 gives 16 pieces a chunk. Piece 37 is 2 * 16 + 5, so it
    // lies in file 2 at offset 5 * 262144 = 1310720 and ends at 1572863, the range's last byte
    // being inclusive. The trailing slash must not yield a doubled one in the path.
    const Case cases[] = {
        {"a piece a file", 16384, 0, "/d", "GET /d/37 200 \"-\" \"-\""},
        {"sixteen pieces a chunk", 262144, 4194304, "/d", "GET /d/2 206 \"bytes=1310720-1572863\" \"-\""},
        {"a server ending in a slash", 262144, 4194304, "/d/", "GET /d/2 206 \"bytes=1310720-1572863\" \"-\""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DirectFixture f(40, c.pieceLength);
        if (c.chunkLength == 0)
            f.Serve("37", f.PieceBytes(37));
        else
            for (uint32_t chunk = 0; chunk * 16 < 40; ++chunk)
            {
                std::string bytes;
                // The last chunk is cut at the piece count: chunks 0 and 1 hold 16 pieces, chunk 2
                // holds the 8 from 32 to 39.
                for (uint32_t piece = chunk * 16; piece < std::min(40u, chunk * 16 + 16); ++piece)
                    bytes += f.PieceBytes(piece);
                f.Serve(std::to_string(chunk), bytes);
            }
        ServerProcess nginx;
        ASSERT_TRUE(nginx.StartNginx(f.Root(), f.work.Path()));
        D::HttpPieceDownloader downloader(f.session, f.wrapper, *f.picker,
                                          f.Settings(nginx.URL(c.server), c.chunkLength));
        downloader.SetEnabled(true);
        f.Want(37);
        ASSERT_TRUE(Drive(downloader, [&] { return f.wrapper.DoIHave(37); }));
        EXPECT_EQ(downloader.BytesStored(), c.pieceLength);
        EXPECT_EQ(downloader.GetServerName(), nginx.URL(c.server));
        EXPECT_EQ(f.meter->Done(), static_cast<int64_t>(c.pieceLength));
        // nginx writes a request's line after its answer.
        EXPECT_TRUE(PollUntil([&] { return !nginx.AccessLog().empty(); }));
        // Comparing the whole log, not searching it, also proves that one request was enough and
        // no other piece was fetched.
        EXPECT_EQ(nginx.AccessLog(), std::vector<std::string>{c.request});
    }
}

TEST(HttpPieceDownloaderTest, ACorruptedPieceIsDumpedRetriedPastCachesAndThenBarred)
{
    DirectFixture f(40, 16384);
    std::string wrong = f.PieceBytes(37);
    // Flipping bits in one byte keeps the length right, so the answer looks complete and only the
    // piece's hash can reject it.
    wrong[100] = static_cast<char>(wrong[100] ^ 0x55);
    f.Serve("37", wrong);
    ServerProcess nginx;
    ASSERT_TRUE(nginx.StartNginx(f.Root(), f.work.Path()));
    D::HttpPieceDownloader downloader(f.session, f.wrapper, *f.picker, f.Settings(nginx.URL("/d")));
    downloader.SetEnabled(true);
    f.Want(37);
    ASSERT_TRUE(Drive(downloader, [&] { return f.storageSession.HasMessage(D::k_messageBadPieces); }));
    // The piece is still wanted and still missing here, so silence shows it has been barred and
    // not merely finished.
    Drive(downloader, [] { return false; }, 500); // no further request comes
    EXPECT_FALSE(f.wrapper.DoIHave(37));
    EXPECT_EQ(ReadTextFile(f.dir.Path() + "/logs/bad.piece"), wrong);
    const std::vector<std::string> lines = Matching(nginx, "GET /d/37 200");
    ASSERT_EQ(lines.size(), 2u) << "the same wrong data twice bars the piece from HTTP";
    EXPECT_EQ(lines[0], "GET /d/37 200 \"-\" \"-\"");
    // The log line ends with the query in quotes. The last space-and-quote pair marks its opening;
    // skipping those 2 characters and dropping the closing quote leaves size - open - 3
    // characters. With a 36-character query the pair sits 39 from the end, and 39 - 3 = 36.
    const size_t open = lines[1].rfind(" \"");
    const std::string query = lines[1].substr(open + 2, lines[1].size() - open - 3);
    ASSERT_EQ(query.size(), 36u) << lines[1];
    std::string sorted = query;
    std::sort(sorted.begin(), sorted.end());
    // The retry's query is some ordering of the ten digits and 26 letters, each used once. Sorting
    // removes the order, which the test leaves open, and the equality still catches a repeated or
    // lost character.
    EXPECT_EQ(sorted, "0123456789abcdefghijklmnopqrstuvwxyz");
}

TEST(HttpPieceDownloaderTest, AForbiddenAnswerEndsHttpAndIsReportedOnce)
{
    DirectFixture f(40, 16384);
    f.Serve("37", f.PieceBytes(37));
    ServerProcess nginx;
    // The right bytes are in the web root, but the rule answers 403 for everything under /d/, so
    // the status alone decides the outcome.
    ASSERT_TRUE(nginx.StartNginx(f.Root(), f.work.Path(), "location /d/ { return 403; }"));
    D::HttpPieceDownloader downloader(f.session, f.wrapper, *f.picker, f.Settings(nginx.URL("/d")));
    downloader.SetEnabled(true);
    f.Want(37);
    ASSERT_TRUE(Drive(downloader, [&] { return downloader.IsForbidden(); }));
    Drive(downloader, [] { return false; }, 500);
    // Waiting on IsForbidden did not consume the report; the first take does, and the second finds
    // nothing.
    EXPECT_TRUE(downloader.TakeForbidden());
    EXPECT_FALSE(downloader.TakeForbidden());
    EXPECT_EQ(nginx.AccessLog(), std::vector<std::string>{"GET /d/37 403 \"-\" \"-\""});
    EXPECT_EQ(downloader.CurrentPiece(), -1);
}

// Python's http.server ignores ranges and ends a file where it ends.
TEST(HttpPieceDownloaderTest, ARangeAnsweredWholeAndAShortBodyAreRefused)
{
    struct Case
    {
        const char* name;
        uint64_t chunkLength;
        bool shortFile;
    };
    // With 4 pieces a chunk, piece 37 is 9 * 4 + 1, so file 9 is asked for with a range. The short
    // case asks for the whole of file 37 and gets 10000 bytes of 16384.
    const Case cases[] = {
        {"a range answered with 200", 16384 * 4, false},
        {"a short body", 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DirectFixture f(40, 16384);
        if (c.chunkLength == 0)
            f.Serve("37", f.PieceBytes(37).substr(0, 10000));
        else
            f.Serve("9", f.PieceBytes(36)); // a whole answer as long as the piece: only the status tells
        const uint16_t port = FreeLoopbackPort();
        BackgroundProgram server({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                  f.Root(), std::to_string(port)});
        ASSERT_TRUE(WaitForListener(port, 20));
        D::HttpPieceDownloader downloader(f.session, f.wrapper, *f.picker,
                                          f.Settings("http://127.0.0.1:" + std::to_string(port) + "/d", c.chunkLength));
        downloader.SetEnabled(true);
        f.Want(37);
        // Two requests: the first is refused and the piece chosen again.
        uint32_t requests = 0;
        ASSERT_TRUE(Platform::MainThreadQueue::Get().RunUntil(
            [&] {
                // Idleness is sampled before the step because a request ends in the loop between
                // steps and starts inside one. A change from idle to busy across a step is
                // therefore one new request, and the second such change proves the first ended
                // without the piece being stored.
                const bool idle = downloader.CurrentPiece() < 0;
                downloader.Step();
                if (idle && downloader.CurrentPiece() >= 0)
                    ++requests;
                return requests >= 2;
            },
            20000));
        EXPECT_FALSE(f.wrapper.DoIHave(37));
        EXPECT_EQ(downloader.BytesStored(), 0u);
        // A piece that fails its hash check would be marked here, as opposed to an answer turned
        // away earlier.
        EXPECT_FALSE(f.wrapper.HasFailed(37)) << "nothing reached the piece check";
    }
}

TEST(HttpPieceDownloaderTest, ASessionRateAtTheThresholdKeepsHttpIdle)
{
    DirectFixture f(40, 16384);
    f.Serve("37", f.PieceBytes(37));
    ServerProcess nginx;
    ASSERT_TRUE(nginx.StartNginx(f.Root(), f.work.Path()));
    D::HttpPieceDownloader downloader(f.session, f.wrapper, *f.picker, f.Settings(nginx.URL("/d")));
    downloader.SetEnabled(true);
    downloader.SetThreshold(50000);
    // Offering 80000 does not lift the lower 50000 already set.
    EXPECT_EQ(downloader.ApplyThreshold(80000), 50000u);
    f.Want(37);
    // A rate equal to the threshold already counts as fast enough, so HTTP stays idle; at 49999,
    // one byte lower, the very next step picks piece 37.
    f.session.rate = 50000;
    Drive(downloader, [] { return false; }, 300);
    EXPECT_EQ(downloader.CurrentPiece(), -1);
    EXPECT_TRUE(nginx.AccessLog().empty());
    f.session.rate = 49999;
    downloader.Step();
    EXPECT_EQ(downloader.CurrentPiece(), 37);
    ASSERT_TRUE(Drive(downloader, [&] { return f.wrapper.DoIHave(37); }));
}

TEST(HttpPieceDownloaderTest, ReducingHalvesOnceAndRestoringLeavesTheLoweredThreshold)
{
    DirectFixture f(4, 16384);
    // Nothing needs to listen at this address, since the downloader is neither enabled nor stepped
    // and only its threshold arithmetic is used.
    D::HttpPieceDownloader downloader(f.session, f.wrapper, *f.picker, f.Settings("http://127.0.0.1:1/d"));
    downloader.SetThreshold(40000);
    EXPECT_EQ(downloader.EffectiveThreshold(), 40000u);
    // Calling twice must halve once: 40000 becomes 20000, where a second halving would give 10000.
    downloader.SetReduced(true);
    downloader.SetReduced(true);
    EXPECT_EQ(downloader.BaseThreshold(), 20000u);
    EXPECT_EQ(downloader.EffectiveThreshold(), 20000u);
    downloader.SetThreshold(90000); // ignored while reduced
    EXPECT_EQ(downloader.BaseThreshold(), 20000u);
    // The base returns to 40000, the value saved before the reduction, while the effective
    // threshold stays at 20000.
    downloader.SetReduced(false);
    EXPECT_EQ(downloader.BaseThreshold(), 40000u);
    EXPECT_EQ(downloader.EffectiveThreshold(), 20000u);
}

// A server that fails is asked again after 1 s, then 2 s, 4 s... up to a minute; a stored piece
// ends the pause, and the next failure pauses 1 s again. The downloader's clock stands still
// unless the test moves it, so the loop turning in between never reaches the next try by itself.
TEST(HttpPieceDownloaderTest, AFailingServerIsAskedAgainAfterAPauseThatDoubles)
{
    // Declared before the downloader so that it is still in place when the downloader is
    // destroyed.
    FakeDownloaderClock clock;
    // No file is served for piece 37 yet, so nginx answers 404 and every try fails.
    DirectFixture f(40, 16384);
    ServerProcess nginx;
    ASSERT_TRUE(nginx.StartNginx(f.Root(), f.work.Path()));
    D::HttpPieceDownloader downloader(f.session, f.wrapper, *f.picker, f.Settings(nginx.URL("/d")));
    downloader.SetEnabled(true);
    f.Want(37);
    const auto requests = [&] { return nginx.AccessLog().size(); };
    // Waits until the log holds `count` requests and the downloader is idle, then keeps stepping
    // for 300 ms and requires the count to be unchanged. It catches both a missing try and one too
    // many.
    const auto settle = [&](size_t count) {
        // The answer's completion, then time for a try that must not come.
        EXPECT_TRUE(Drive(downloader, [&] { return requests() >= count && downloader.CurrentPiece() < 0; }));
        Drive(downloader, [] { return false; }, 300);
        EXPECT_EQ(requests(), count);
    };
    settle(1);
    uint64_t pause = 1000;
    // Tries 2 to 7 follow pauses of 1, 2, 4, 8, 16 and 32 s. For try 8 the doubled value is 64000
    // ms, which the cap cuts to the longest delay. Each round stops 1 ms short and expects no
    // request, then adds that 1 ms and expects exactly one.
    for (size_t tries = 2; tries <= 8; ++tries)
    {
        SCOPED_TRACE(tries);
        clock.AdvanceMilliseconds(std::min<uint64_t>(pause, D::k_lastRetryDelayMs) - 1);
        settle(tries - 1);
        clock.AdvanceMilliseconds(1);
        settle(tries);
        pause *= 2;
    }
    EXPECT_EQ(Matching(nginx, "GET /d/37 404").size(), 8u);

    f.Serve("37", f.PieceBytes(37));
    clock.AdvanceMilliseconds(D::k_lastRetryDelayMs);
    ASSERT_TRUE(Drive(downloader, [&] { return f.wrapper.DoIHave(37); }));
    // The stored piece was request 9. Piece 38 has no file, so request 10 goes out without any
    // clock movement and fails; the next try is then due after 1000 ms, not after the capped delay
    // reached before.
    f.Want(38);
    settle(10);
    clock.AdvanceMilliseconds(999);
    settle(10);
    clock.AdvanceMilliseconds(1);
    settle(11);
}

// A redirect loop is one failed try of four requests (the request and three moves), then the
// same pause as any failure.
TEST(HttpPieceDownloaderTest, ARedirectLoopEndsTheTryAfterThreeMoves)
{
    FakeDownloaderClock clock;
    DirectFixture f(40, 16384);
    ServerProcess nginx;
    ASSERT_TRUE(nginx.StartNginx(f.Root(), f.work.Path(), "location /d/ { return 302 /d/37; }"));
    D::HttpPieceDownloader downloader(f.session, f.wrapper, *f.picker, f.Settings(nginx.URL("/d")));
    downloader.SetEnabled(true);
    f.Want(37);
    // Stepping once without turning the loop starts the request. Seeing piece 37 current first
    // means that the later wait for idleness marks the end of the try and cannot pass before it
    // began.
    downloader.Step();
    ASSERT_EQ(downloader.CurrentPiece(), 37);
    ASSERT_TRUE(Drive(downloader, [&] { return downloader.CurrentPiece() < 0; }));
    Drive(downloader, [] { return false; }, 300);
    EXPECT_EQ(Matching(nginx, "GET /d/37 302").size(), 1u + D::k_maximumPieceRedirects);
    clock.AdvanceMilliseconds(1000);
    // The second try follows the loop again, so four more requests bring the log to 8; the quiet
    // period after it shows the second pause has begun.
    ASSERT_TRUE(Drive(downloader, [&] { return nginx.AccessLog().size() >= 8; }));
    Drive(downloader, [] { return false; }, 300);
    EXPECT_EQ(nginx.AccessLog().size(), 8u);
}

// The request's completion can only arrive through the main loop; Stop must not wait for it,
// and the late completion must find nothing freed.
TEST(HttpPieceDownloaderTest, StopWithARequestInFlightReturnsAtOnceAndTheLateCompletionIsHarmless)
{
    DirectFixture f(40, 16384);
    f.Serve("37", f.PieceBytes(37));
    ServerProcess nginx;
    // At 2 KB a second the 16384 bytes need about 8 s, so the transfer is certain to be unfinished
    // when the downloader is destroyed.
    ASSERT_TRUE(nginx.StartNginx(f.Root(), f.work.Path(), "location /d/ { limit_rate 2k; }"));
    auto downloader =
        std::make_unique<D::HttpPieceDownloader>(f.session, f.wrapper, *f.picker, f.Settings(nginx.URL("/d")));
    downloader->SetEnabled(true);
    f.Want(37);
    downloader->Step();
    ASSERT_EQ(downloader->CurrentPiece(), 37);
    Turn(200); // the transfer is under way
    const auto start = std::chrono::steady_clock::now();
    // Destruction runs on the same thread that turns the loop, so waiting here for the completion
    // could never end. The one-second bound tells an immediate return from a wait.
    downloader.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Taken after the destruction because some bytes may already have been counted during the 200
    // ms. The meter belongs to the fixture, so it can still be read, and turning the loop for 1500
    // ms gives a late completion its chance to run.
    const int64_t counted = f.meter->Done();
    Turn(1500);
    EXPECT_EQ(f.meter->Done(), counted) << "a dead request counts nothing";
    EXPECT_FALSE(f.wrapper.DoIHave(37));
}

} // namespace
} // namespace Velmoran::Testing
