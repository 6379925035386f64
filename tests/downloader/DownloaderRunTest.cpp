// Downloads run through the downloader's public functions: the errors that end a run, each with
// its code; a full listening range that only adds message 4, as a port taken while the session
// was inactive does until it listens again; a forbidden direct server (message
// 12 alone, error 7 after a tracker's 404); the stopped event soon after DownloaderStop with the
// tracker and a seeder up, "event=stopped" sent; pause and resume against an aria2c seeder
// and a libtorrent leecher; and downloadrun naming a refused link, and failing with the storage's
// error when a link is swapped in during the run (from a seeder, and from a direct server).
#include "downloader/DownloaderApi.h"
#include "downloader/DownloaderApiInternal.h"

#include "core/Event.h"
#include "core/Log.h"
#include "platform/MainThreadQueue.h"
#include "tests/downloader/support/ConnectionEvents.h"
#include "tests/downloader/support/OutsidePeers.h"
#include "tests/downloader/support/PeerPrograms.h"
#include "tests/downloader/support/SlowSeed.h"
#include "tests/downloader/support/TrackerDouble.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

namespace D = Velmoran::Downloader;

std::string Bencoded(const std::string& text)
{
    return std::to_string(text.size()) + ":" + text;
}

// A single-file download of `bytes` in 256 KiB pieces; top-level keys of this system's own
// (already bencoded key and value pairs) go after mktorrent's, outside the info dictionary.
std::string MakeMetaInfo(const TempDir& dir, const std::string& name, size_t bytes, const std::string& announce,
                         const std::string& ownKeys = {})
{
    const std::string source = dir / (name + "-source");
    MakeFolders(source);
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    WriteTextFile(source + "/" + name + ".bin", data);
    const std::string path = dir / (name + ".tor");
    std::vector<std::string> argv = {"mktorrent", "-l", "18", "-o", path};
    if (!announce.empty())
        argv.insert(argv.end(), {"-a", announce});
    argv.push_back(source + "/" + name + ".bin");
    const ProgramResult made = RunProgram(argv, {.seconds = 60});
    EXPECT_EQ(made.status, 0) << made.output;
    if (!ownKeys.empty())
    {
        std::string text = ReadTextFile(path);
        text.pop_back();
        WriteTextFile(path, text + ownKeys + "e");
    }
    return path;
}

// Direct HTTP pieces complete on the main loop, which the test thread turns while it waits.
bool TurnUntil(const std::function<bool()>& done, int seconds = 30)
{
    auto& loop = Velmoran::Platform::MainThreadQueue::Get();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        loop.RunOnce(20);
    }
    return true;
}

bool HasMessage(const D::DownloadStatus& status, uint32_t code)
{
    return status.firstMessage == code || status.secondMessage == code;
}

// One downloader from init to shutdown: a session of the metainfo into `folder` (null: none
// given), started by Start and stopped, destroyed and shut down at the end.
class ApiRun
{
public:
    ApiRun() { EXPECT_EQ(D::DownloaderInit(), 1); }
    ~ApiRun()
    {
        if (m_bStarted)
        {
            D::DownloaderStop();
            EXPECT_TRUE(WaitStopped(60));
        }
        for (D::DownloaderHandle* handle : m_handles)
            D::DownloaderDestroySession(handle);
        D::DownloaderShutdown();
        Velmoran::Event::Destroy(&m_stopped);
    }
    ApiRun(const ApiRun&) = delete;
    ApiRun& operator=(const ApiRun&) = delete;

    D::DownloaderHandle* Add(const std::string& metaInfo, const char* folder)
    {
        D::DownloaderHandle* handle = D::DownloaderCreateSession(metaInfo.c_str(), folder);
        EXPECT_NE(handle, nullptr);
        if (handle == nullptr)
            return nullptr;
        m_handles.push_back(handle);
        EXPECT_EQ(D::DownloaderAddSession(handle, nullptr, nullptr, nullptr, &ApiRun::OnFinished, this), 1);
        return handle;
    }
    bool Start(D::FolderCallback folders = nullptr)
    {
        Velmoran::Event::Create(&m_stopped);
        EXPECT_EQ(D::DownloaderConfigure(folders, folders, 0, nullptr, &m_stopped, nullptr, nullptr, nullptr), 1);
        m_bStarted = D::DownloaderStart() == 1;
        return m_bStarted;
    }
    bool WaitStopped(int seconds)
    {
        const bool stopped = Velmoran::Event::TimedWait(static_cast<uint32_t>(seconds) * 1000, &m_stopped) != nullptr;
        m_bStarted = m_bStarted && !stopped;
        return stopped;
    }
    bool WaitFinished(int count = 1, int seconds = 60)
    {
        return PollUntil([&] { return m_nFinished.load() >= count; }, seconds);
    }
    int Finished() const { return m_nFinished.load(); }
    static D::DownloadStatus Status(D::DownloaderHandle* handle)
    {
        D::DownloadStatus status;
        // 0 before the session has one: the defaults then read as nothing seen yet.
        (void)D::DownloaderGetStatus(handle, &status);
        return status;
    }
    struct Ending
    {
        int32_t result = 0;
        int32_t code = 0;
        int64_t detail = 0;
    };
    static Ending Result(D::DownloaderHandle* handle)
    {
        Ending ending;
        // 0 while the session runs: the ending stays zero, which no result is.
        (void)D::DownloaderGetResult(handle, &ending.result, &ending.code, &ending.detail);
        return ending;
    }

private:
    static void OnFinished(D::DownloaderHandle*, int32_t, void* userData)
    {
        ++static_cast<ApiRun*>(userData)->m_nFinished;
    }

    std::vector<D::DownloaderHandle*> m_handles;
    REvent m_stopped{};
    bool m_bStarted = false;
    std::atomic<int> m_nFinished{0};
};

int32_t RefuseFolder(char*, uint32_t)
{
    return 0;
}

std::string DownloaderLogText()
{
    char path[4096] = {};
    if (!Velmoran::Log::MakeLogPath(0, D::GetDownloaderLogName(), path, sizeof path, false))
        return {};
    Velmoran::Log::Flush();
    return ReadTextFile(path);
}

// The payload bytes of the last "bytes S T" line a libtorrent peer printed.
long long LibtorrentBytes(PeerProgram& peer)
{
    long long total = 0;
    for (const std::string& line : peer.Lines())
    {
        double seconds = 0;
        long long bytes = 0;
        if (std::sscanf(line.c_str(), "bytes %lf %lld", &seconds, &bytes) == 2)
            total = bytes;
    }
    return total;
}

class DownloaderRunTest : public ::testing::Test
{
protected:
    TempDir m_dir{true};
    // Announces go to a port where nothing listens: the tracker fails, the run goes on.
    const std::string m_quietTracker = "http://127.0.0.1:1/announce";

    // Swaps the running program's working file for a link to outside/sentinel (the file itself
    // moved to aside/), lets the run go on, and expects it to fail naming the link, with nothing
    // outside written, no final name left behind, and a last status line that counts none of the
    // bytes the file moved aside holds as had.
    void ExpectTheRunRefusesItsWorkingFileSwappedForALink(pid_t program, const std::string& working,
                                                         const std::string& finalName, uint64_t length,
                                                         const std::function<void()>& afterTheSwap)
    {
        ASSERT_EQ(::rename(working.c_str(), (m_dir / "aside/moved").c_str()), 0);
        ASSERT_EQ(::symlink((m_dir / "outside/sentinel").c_str(), working.c_str()), 0);
        afterTheSwap();
        const int status = WaitForProgram(program);
        const std::string output = ReadTextFile(m_dir / "run.err");
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("downloadrun: failed, error 5 detail "), std::string::npos) << output;
        EXPECT_NE(output.find(": Refused, the working file is a link at completion: " + working + "\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(ReadTextFile(m_dir / "outside/sentinel"), "not the download's");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(finalName)));
        EXPECT_EQ(LastStatusLine(output).rfind("state 5 0.0% left " + std::to_string(length) + " ", 0), 0u) << output;
    }

    // A direct server for a metainfo of its own: nginx serving the pieces of a single 1 MiB file
    // in www/d/ (pieces holds which), through the fault proxy when proxy is set (its mode and
    // which requests, then its port); the metainfo's path comes back.
    std::string DirectDownload(const std::vector<size_t>& pieces, std::unique_ptr<BackgroundProgram>* proxy = nullptr,
                               const std::string& mode = "", const std::string& which = "")
    {
        MakeFolders(m_dir / "www/d");
        MakeFolders(m_dir / "nginx");
        EXPECT_TRUE(m_nginx.StartNginx(m_dir / "www", m_dir / "nginx"));
        std::string url = m_nginx.URL("/d/");
        if (proxy != nullptr)
        {
            *proxy = std::make_unique<BackgroundProgram>(std::vector<std::string>{
                "/usr/bin/python3", std::string(VELMORAN_SOURCE_DIR) + "/tests/streaming/fault_proxy.py",
                std::to_string(m_nginx.Port()), mode, which, m_dir / "proxy.log"});
            url = "http://127.0.0.1:" + (*proxy)->ReadLine() + "/d/";
        }
        const std::string meta =
            MakeMetaInfo(m_dir, "direct", 1 << 20, m_quietTracker, Bencoded("direct download") + Bencoded(url));
        const std::string data = ReadTextFile(m_dir / "direct-source/direct.bin");
        for (size_t piece : pieces)
            WriteTextFile(m_dir / ("www/d/" + std::to_string(piece)), data.substr(piece * k_piece, k_piece));
        return meta;
    }

    static std::string LastStatusLine(const std::string& output)
    {
        const size_t at = output.rfind("\nstate ");
        return at == std::string::npos ? std::string() : output.substr(at + 1, output.find('\n', at + 1) - at - 1);
    }

    static constexpr size_t k_piece = 1 << 18;
    // A threshold above any rate here: the direct download never waits for the rate to fall.
    const std::vector<std::string> m_directOnly = {"--set", "fixedDirectDownloadThreshold=1000000000", "--set",
                                                   "adaptiveThreshold=0"};
    ServerProcess m_nginx;
};

TEST_F(DownloaderRunTest, ErrorsEndTheRunWithTheirCodes)
{
    const std::string plain = MakeMetaInfo(m_dir, "plain", 1 << 20, m_quietTracker);
    const std::string trackerless = MakeMetaInfo(m_dir, "trackerless", 1 << 20, "");
    const std::string large = MakeMetaInfo(m_dir, "large", 8 << 20, m_quietTracker);
    MakeFolders(m_dir / "small-disk");
    ScopedMount mount("tmpfs", m_dir / "small-disk", "size=4m");
    ASSERT_TRUE(mount.IsMounted());

    const struct
    {
        const char* name;
        const std::string& metaInfo;
        std::string folder;
        std::function<void(D::DownloaderHandle*)> prepare;
        int32_t code;
    } rows[] = {
        {"the disk is too small and space is required", large, m_dir / "small-disk",
         [](D::DownloaderHandle* h) { EXPECT_EQ(D::DownloaderSetParameterForTesting(h, "requireDiskSpace", 1), 1); },
         D::k_sessionErrorDiskSpace},
        {"no tracker URL", trackerless, m_dir / "save-3", nullptr, D::k_sessionErrorNoTracker},
        {"streaming without an alignment length", plain, m_dir / "save-4",
         [](D::DownloaderHandle* h) {
             const int32_t one = 1;
             EXPECT_EQ(D::DownloaderSetOption(h, D::k_optionStreamingMode, &one), 1);
         },
         D::k_sessionErrorStorage},
        {"a folder callback that refuses", plain, "",
         [](D::DownloaderHandle* h) { EXPECT_EQ(D::DownloaderSetParameterForTesting(h, "choosePath", 1), 1); },
         D::k_sessionErrorFolder},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ApiRun run;
        D::DownloaderHandle* handle = run.Add(row.metaInfo, row.folder.empty() ? nullptr : row.folder.c_str());
        ASSERT_NE(handle, nullptr);
        if (row.prepare)
            row.prepare(handle);
        ASSERT_TRUE(run.Start(&RefuseFolder));
        ASSERT_TRUE(run.WaitFinished());
        const ApiRun::Ending ending = ApiRun::Result(handle);
        EXPECT_EQ(ending.result, D::k_runFailed);
        EXPECT_EQ(ending.code, row.code);
        if (row.code == D::k_sessionErrorDiskSpace)
        {
            EXPECT_GT(ending.detail, 0) << "the shortage";
        }
        if (row.code == D::k_sessionErrorStorage)
        {
            EXPECT_NE(DownloaderLogText().find("It's not a valid torrent file for streaming."), std::string::npos);
        }
    }

    {
        SCOPED_TRACE("the same folder twice");
        ApiRun run;
        const std::string folder = m_dir / "save-6";
        D::DownloaderHandle* first = run.Add(plain, folder.c_str());
        D::DownloaderHandle* second = run.Add(plain, folder.c_str());
        ASSERT_TRUE(first != nullptr && second != nullptr);
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(run.WaitFinished());
        Velmoran::Thread::Sleep(500);
        EXPECT_EQ(run.Finished(), 1) << "one of the two goes on";
        const int32_t code = ApiRun::Result(first).code + ApiRun::Result(second).code;
        EXPECT_EQ(code, D::k_sessionErrorSingleInstance);
    }

    {
        SCOPED_TRACE("one folder named directly and through a link");
        ApiRun run;
        const std::string folder = m_dir / "save-7";
        MakeFolders(folder);
        ASSERT_EQ(symlink(folder.c_str(), (m_dir / "link-7").c_str()), 0);
        const std::string throughLink = m_dir / "link-7/../link-7";
        D::DownloaderHandle* first = run.Add(plain, folder.c_str());
        D::DownloaderHandle* second = run.Add(plain, throughLink.c_str());
        ASSERT_TRUE(first != nullptr && second != nullptr);
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(run.WaitFinished());
        Velmoran::Thread::Sleep(500);
        EXPECT_EQ(run.Finished(), 1) << "one of the two goes on";
        EXPECT_EQ(ApiRun::Result(first).code + ApiRun::Result(second).code, D::k_sessionErrorSingleInstance);
    }

    {
        SCOPED_TRACE("an unknown settings profile");
        D::BTSession session(nullptr);
        D::SessionParameters parameters;
        D::MetaInfo info;
        ASSERT_EQ(D::LoadResponse(plain, info), 1);
        const std::atomic<int32_t> word{0};
        EXPECT_EQ(session.Initialize({.parameters = &parameters,
                                      .stopRequest = &word,
                                      .metaInfo = &info,
                                      .profile = static_cast<D::SettingsProfile>(3)}),
                  D::k_runFailed);
        EXPECT_EQ(session.ErrorCode(), D::k_sessionErrorProfile);
    }
}

// A link planted in the download folder that leads out of it: downloadrun fails with the storage's
// error, and its output names the link and the path beside the code; the file outside is as it
// was.
TEST_F(DownloaderRunTest, ALinkRefusedBeforeTheRunIsNamedInDownloadrunsOutput)
{
    const std::string plain = MakeMetaInfo(m_dir, "plain", 1 << 20, m_quietTracker);
    MakeFolders(m_dir / "outside");
    MakeFolders(m_dir / "save");
    WriteTextFile(m_dir / "outside/sentinel", "not the download's");
    const std::string link = m_dir / "save/plain.bin.part";
    ASSERT_EQ(symlink((m_dir / "outside/sentinel").c_str(), link.c_str()), 0);
    const ProgramResult run =
        RunProgram({VELMORAN_DOWNLOADRUN, plain, m_dir / "save"}, {.error = m_dir / "run.err", .seconds = 30});
    const std::string output = ReadTextFile(m_dir / "run.err");
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_NE(output.find("downloadrun: failed, error 4 detail 0\n"), std::string::npos) << output;
    EXPECT_NE(output.find("downloadrun: could not initialize storage: Refused, the link " + link +
                          " leads out of the download folder: " + link + "\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(ReadTextFile(m_dir / "outside/sentinel"), "not the download's");
}

// Every run adds to Downloader.log: once it has reached its limit at a run's first line, it is moved
// aside to Downloader.log.old (the one before goes) and the run writes a new one, so the two never
// grow past the limit and a run's lines.
TEST_F(DownloaderRunTest, DownloaderLogIsMovedAsideOnceItReachesItsLimit)
{
    const std::string plain = MakeMetaInfo(m_dir, "plain", 1 << 20, m_quietTracker);
    MakeFolders(m_dir / "save");
    ASSERT_EQ(symlink("/nowhere", (m_dir / "save/plain.bin.part").c_str()), 0);
    // A copy of its own, whose logs ("Logs/" beside the program's folder) are this test's.
    MakeFolders(m_dir / "bin/downloadrun");
    const std::string program = m_dir / "bin/downloadrun/downloadrun";
    std::filesystem::copy_file(VELMORAN_DOWNLOADRUN, program);
    MakeFolders(m_dir / "bin/Logs");
    const std::string log = m_dir / "bin/Logs/Downloader.log";
    constexpr size_t k_limit = 1 << 20;
    const std::string earlier = std::string(k_limit - 100, '.') + "\n";
    WriteTextFile(log, earlier);
    const auto run = [&] {
        return RunProgram({program, plain, m_dir / "save"}, {.error = m_dir / "run.err", .seconds = 30}).status;
    };
    const std::string line = "could not initialize storage";
    // Under the limit at its first line: the run adds to it.
    EXPECT_EQ(run(), 1);
    const std::string first = ReadTextFile(log);
    EXPECT_EQ(first.rfind(earlier, 0), 0u);
    EXPECT_GT(first.size(), k_limit);
    EXPECT_NE(first.find(line, earlier.size()), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(log + ".old"));
    // Past it: moved aside whole, and the run's lines alone in a new one.
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(ReadTextFile(log + ".old") == first) << "the log moved aside is the whole earlier one";
    const std::string second = ReadTextFile(log);
    EXPECT_NE(second.find(line), std::string::npos);
    EXPECT_LT(second.size(), first.size() - earlier.size() + 4096);
    EXPECT_EQ(second.find(".........."), std::string::npos);
}

// The working file swapped for a link to a file outside while a slow seeder still sends: the run
// ends with the storage's error naming the working file, downloadrun fails, the file outside is as
// it was and the final name was never made.
TEST_F(DownloaderRunTest, AWorkingFileSwappedForALinkDuringTheRunFailsDownloadrun)
{
    SlowSeed seed(m_dir, 4 << 20);
    MakeFolders(m_dir / "outside");
    MakeFolders(m_dir / "aside");
    WriteTextFile(m_dir / "outside/sentinel", "not the download's");
    const std::string working = m_dir / "save/payload.bin.part";
    const pid_t program = StartProgram({VELMORAN_DOWNLOADRUN, seed.metaInfo, m_dir / "save"},
                                       {.error = m_dir / "run.err", .seconds = 60});
    ASSERT_GT(program, 0);
    // The storage holds the file open from its start, so the bytes still go to the file moved aside.
    ASSERT_TRUE(PollUntil([&] { return std::filesystem::exists(working); }, 30)) << ReadTextFile(m_dir / "run.err");
    ExpectTheRunRefusesItsWorkingFileSwappedForALink(program, working, m_dir / "save/payload.bin", 4 << 20, [] {});
}

// The same swap in a download from a direct HTTP server alone, made while its last piece is not
// served yet: no connection's step meets the storage's error, so the session's own step must end
// the run with it. The direct download asks for one piece at a time, in an order of its own: the
// proxy passes the first three requests and holds every later one until the swap is made, so
// the last piece, whichever it is, comes after the swap with no failed request (and no pause
// after one) on the way.
TEST_F(DownloaderRunTest, AWorkingFileSwappedForALinkBeforeTheLastDirectPieceFailsDownloadrun)
{
    std::unique_ptr<BackgroundProgram> proxy;
    const std::string meta = DirectDownload({0, 1, 2, 3}, &proxy, "hold:" + (m_dir / "swapped"), "3-");
    MakeFolders(m_dir / "outside");
    MakeFolders(m_dir / "aside");
    WriteTextFile(m_dir / "outside/sentinel", "not the download's");
    const std::string working = m_dir / "save/direct.bin.part";
    std::vector<std::string> argv = {VELMORAN_DOWNLOADRUN, meta, m_dir / "save"};
    argv.insert(argv.end(), m_directOnly.begin(), m_directOnly.end());
    const pid_t program = StartProgram(argv, {.error = m_dir / "run.err", .seconds = 60});
    ASSERT_GT(program, 0);
    ASSERT_TRUE(PollUntil([&] { return ReadTextFile(m_dir / "run.err").find(" left 262144 ") != std::string::npos; }, 40))
        << ReadTextFile(m_dir / "run.err");
    ExpectTheRunRefusesItsWorkingFileSwappedForALink(program, working, m_dir / "save/direct.bin", 1 << 20,
                                                     [&] { WriteTextFile(m_dir / "swapped", ""); });
}

// A file whole at the start, its final name a link to a file inside the folder: it is read through
// the link, but when a broken piece of it comes again the writing reopen refuses the link, and the
// run ends with the storage's line naming it; the file behind the link keeps its bytes, and the
// last status line counts the piece as missing.
TEST_F(DownloaderRunTest, APieceFetchedAgainIsNeverWrittenThroughALinkAtItsFile)
{
    const std::string meta = DirectDownload({0, 1, 2, 3});
    std::string broken = ReadTextFile(m_dir / "direct-source/direct.bin");
    broken[k_piece + 5] = static_cast<char>(~broken[k_piece + 5]);
    MakeFolders(m_dir / "save");
    WriteTextFile(m_dir / "save/inside.bin", broken);
    const std::string link = m_dir / "save/direct.bin";
    ASSERT_EQ(::symlink("inside.bin", link.c_str()), 0);
    std::vector<std::string> argv = {VELMORAN_DOWNLOADRUN, meta, m_dir / "save"};
    argv.insert(argv.end(), m_directOnly.begin(), m_directOnly.end());
    const ProgramResult run = RunProgram(argv, {.error = m_dir / "run.err", .seconds = 60});
    const std::string output = ReadTextFile(m_dir / "run.err");
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_NE(output.find("downloadrun: failed, error 5 detail 4\n"), std::string::npos) << output;
    EXPECT_NE(output.find("downloadrun: IO Error occurred, shutting down. Error: 4: Refused, the file to write is a "
                          "link: " + link + "\n"),
              std::string::npos)
        << output;
    EXPECT_TRUE(ReadTextFile(m_dir / "save/inside.bin") == broken) << "written through the link";
    EXPECT_EQ(LastStatusLine(output).rfind("state 5 75.0% left 262144 ", 0), 0u) << output;
}

// Two programs whose working directories differ save to the same relative folder name: two
// folders, so neither refuses the other; each runs until its timeout ends it.
TEST_F(DownloaderRunTest, OneRelativeFolderNameInTwoWorkingDirectoriesIsTwoDownloads)
{
    const std::string plain = MakeMetaInfo(m_dir, "plain", 1 << 20, m_quietTracker);
    std::vector<pid_t> programs;
    const std::vector<std::string> places = {m_dir / "a", m_dir / "b"};
    for (const std::string& place : places)
    {
        MakeFolders(place);
        programs.push_back(StartProgram({"env", "-C", place, VELMORAN_DOWNLOADRUN, plain, "download"},
                                        {.error = place + "/run.err", .seconds = 8}));
        ASSERT_GT(programs.back(), 0);
    }
    for (size_t i = 0; i < programs.size(); ++i)
    {
        SCOPED_TRACE(places[i]);
        EXPECT_EQ(WaitForProgram(programs[i]), 124) << ReadTextFile(places[i] + "/run.err");
        EXPECT_TRUE(std::filesystem::is_directory(places[i] + "/download"));
    }
}

// A tracker's answer of many peers, each many times over: the session queues each address and
// port once, and no more than its setting allows.
TEST_F(DownloaderRunTest, ATrackersPeersAreQueuedOnceEachAndUpToTheCap)
{
    const struct
    {
        const char* name;
        const char* answer;
        int32_t cap;
        uint32_t most;
    } rows[] = {
        {"one peer 100,000 times", "distinct:1:100000", 3000, 1},
        {"5,000 peers twice each under a cap of 1,000", "distinct:5000:2", 1000, 1000},
        {"20,000 peers under the default cap", "distinct:20000:1", 0, 3000},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        TempDir dir(true);
        ScriptTracker tracker(dir.Path(), {row.answer});
        const std::string metaInfo = MakeMetaInfo(dir, "plain", 1 << 20, tracker.URL("/announce"));
        ApiRun run;
        D::DownloaderHandle* handle = run.Add(metaInfo, (dir / "save").c_str());
        ASSERT_NE(handle, nullptr);
        if (row.cap != 0)
        {
            EXPECT_EQ(D::DownloaderSetParameterForTesting(handle, "maxPendingPeers", row.cap), 1);
        }
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(PollUntil([&] { return !tracker.RequestLines().empty(); }, 60));
        // The status is published once a second; connects drain the queue far more slowly.
        uint32_t seen = 0;
        for (int i = 0; i < 30; ++i)
        {
            seen = std::max(seen, ApiRun::Status(handle).pendingPeers);
            Velmoran::Thread::Sleep(100);
        }
        EXPECT_LE(seen, row.most);
        EXPECT_GE(seen, row.most * 9 / 10);
    }
}

TEST_F(DownloaderRunTest, AFullListeningRangeAddsMessage4AndTheRunGoesOn)
{
    const std::string plain = MakeMetaInfo(m_dir, "plain", 1 << 20, m_quietTracker);
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    ApiRun run;
    const std::string folder = m_dir / "save";
    D::DownloaderHandle* handle = run.Add(plain, folder.c_str());
    ASSERT_NE(handle, nullptr);
    for (const char* name : {"listenPort", "portRangeFirst", "portRangeLast"})
        ASSERT_EQ(D::DownloaderSetParameterForTesting(handle, name, port), 1);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(PollUntil([&] { return HasMessage(ApiRun::Status(handle), D::k_messageNoListenPort); }, 30));
    Velmoran::Thread::Sleep(1500);
    EXPECT_EQ(run.Finished(), 0) << "the run goes on without a port";
    EXPECT_EQ(ApiRun::Status(handle).state, D::k_stateRunning);
    close(taken);
}

// An inactive session closes its port; another program that takes it meanwhile leaves the resumed
// session without one (message 4, the run goes on), and the next resume with the port free listens
// there again and takes the message back.
TEST_F(DownloaderRunTest, APortTakenWhileInactiveIsMessage4UntilAResumeListensAgain)
{
    // A tracker that answers, so that its message never hides the pause's from the status.
    MakeFolders(m_dir / "tracker");
    ScriptTracker tracker(m_dir / "tracker", {"200:d8:intervali600e5:peers0:e"});
    const std::string plain = MakeMetaInfo(m_dir, "plain", 1 << 20, tracker.URL("/announce"));
    const uint16_t port = FreeLoopbackPort();
    ApiRun run;
    const std::string folder = m_dir / "save";
    D::DownloaderHandle* handle = run.Add(plain, folder.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(D::DownloaderSetParameterForTesting(handle, "listenPort", port), 1);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(PollUntil([&] { return ApiRun::Status(handle).listenPort == port && Accepts(port); }, 30));
    struct Row
    {
        const char* name;
        bool held; // by another program while the session is inactive
    };
    for (const Row& row : {Row{"taken meanwhile", true}, Row{"free again", false}})
    {
        SCOPED_TRACE(row.name);
        D::DownloaderPause(handle, 0);
        // Seen by the session (message 6), which closed its port.
        ASSERT_TRUE(PollUntil([&] { return HasMessage(ApiRun::Status(handle), D::k_messagePaused); }, 30))
            << ApiRun::Status(handle).firstMessage << " " << ApiRun::Status(handle).secondMessage;
        ASSERT_TRUE(PollUntil([&] { return !Accepts(port); }, 30)) << "an inactive session closes its port";
        const int holder = socket(AF_INET, SOCK_STREAM, 0);
        if (row.held)
        {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            address.sin_port = htons(port);
            ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(listen(holder, 1), 0);
        }
        D::DownloaderResume(handle);
        if (row.held)
        {
            EXPECT_TRUE(PollUntil([&] { return HasMessage(ApiRun::Status(handle), D::k_messageNoListenPort); }, 30));
            EXPECT_EQ(run.Finished(), 0) << "the run goes on without a port";
        }
        else
        {
            EXPECT_TRUE(PollUntil([&] { return !HasMessage(ApiRun::Status(handle), D::k_messageNoListenPort); }, 30));
            EXPECT_TRUE(Accepts(port)) << "listening there again";
        }
        close(holder);
    }
}

TEST_F(DownloaderRunTest, AForbiddenDirectServerIsMessage12AloneAndError7AfterATrackers404)
{
    Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
    MakeFolders(m_dir / "direct");
    ScriptTracker forbidding(m_dir / "direct", {"403:forbidden"});
    const std::string direct = Bencoded("direct download") + Bencoded(forbidding.URL("/d/"));
    {
        SCOPED_TRACE("a first 403");
        MakeFolders(m_dir / "tracker-1");
        ScriptTracker tracker(m_dir / "tracker-1", {"200:d8:intervali600e5:peers0:e"});
        const std::string meta = MakeMetaInfo(m_dir, "first", 1 << 20, tracker.URL("/announce"), direct);
        ApiRun run;
        const std::string folder = m_dir / "save-1";
        D::DownloaderHandle* handle = run.Add(meta, folder.c_str());
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(TurnUntil([&] { return HasMessage(ApiRun::Status(handle), D::k_messageForbidden); }, 30))
            << "direct server saw " << forbidding.RequestLines().size() << " tracker " << tracker.RequestLines().size()
            << " messages " << ApiRun::Status(handle).firstMessage << " " << ApiRun::Status(handle).secondMessage
            << " state " << ApiRun::Status(handle).state;
        TurnUntil([] { return false; }, 2);
        EXPECT_EQ(run.Finished(), 0) << "a first 403 does not end the run";
    }
    {
        SCOPED_TRACE("a 403 after the tracker's 404");
        MakeFolders(m_dir / "tracker-2");
        ScriptTracker tracker(m_dir / "tracker-2", {"404:not here"});
        const std::string meta = MakeMetaInfo(m_dir, "second", 1 << 20, tracker.URL("/announce"), direct);
        ApiRun run;
        const std::string folder = m_dir / "save-2";
        D::DownloaderHandle* handle = run.Add(meta, folder.c_str());
        ASSERT_NE(handle, nullptr);
        // Inactive at first, so that no piece is asked of the direct server before the tracker's
        // answer has come.
        D::DownloaderPause(handle, 0);
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(TurnUntil([&] { return HasMessage(ApiRun::Status(handle), D::k_messageForbidden); }, 30));
        EXPECT_EQ(run.Finished(), 0) << "the tracker's 404 alone does not end the run";
        D::DownloaderResume(handle);
        ASSERT_TRUE(TurnUntil([&] { return run.Finished() > 0; }));
        const ApiRun::Ending ending = ApiRun::Result(handle);
        EXPECT_EQ(ending.code, D::k_sessionErrorForbidden);
        EXPECT_EQ(ending.detail, 403);
    }
}

TEST_F(DownloaderRunTest, TheStoppedEventComesSoonAfterStopAndTheTrackerHearsIt)
{
    SlowSeed seed(m_dir, 24 << 20);
    ApiRun run;
    const std::string folder = m_dir / "save";
    D::DownloaderHandle* handle = run.Add(seed.metaInfo, folder.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(PollUntil([&] { return ApiRun::Status(handle).downloadTotal > (1 << 20); }, 60))
        << "the download never got going";
    const auto stopped = std::chrono::steady_clock::now();
    D::DownloaderStop();
    ASSERT_TRUE(run.WaitStopped(30));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_LT(seconds, 5.0);
    const std::vector<std::string> lines = seed.tracker->RequestLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("event=stopped") != std::string::npos; }))
        << lines.size() << " requests, none with event=stopped";
    EXPECT_EQ(ApiRun::Result(handle).result, D::k_runStopped);
}

TEST_F(DownloaderRunTest, PauseKeepsUploadingOrClosesThePortAndResumeReopensIt)
{
    SlowSeed seed(m_dir, 24 << 20);
    ApiRun run;
    const std::string folder = m_dir / "save";
    D::DownloaderHandle* handle = run.Add(seed.metaInfo, folder.c_str());
    ASSERT_NE(handle, nullptr);
    // A slow upload, so that the leecher never catches up with what we have.
    ASSERT_EQ(D::DownloaderSetParameterForTesting(handle, "uploadRateLimit", 60), 1);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(PollUntil([&] { return ApiRun::Status(handle).percent >= 25.0f; }, 90)) << "the download never got going";
    const uint16_t ours = static_cast<uint16_t>(ApiRun::Status(handle).listenPort);
    ASSERT_NE(ours, 0);
    MakeFolders(m_dir / "leecher");
    LibtorrentPeer leecher("leech", seed.fixture, m_dir / "leecher", ours);
    ASSERT_TRUE(PollUntil([&] { return LibtorrentBytes(leecher) > 0; }, 60)) << "the leecher got nothing from us";

    D::DownloaderPause(handle, 1);
    Velmoran::Thread::Sleep(2500); // blocks already asked for may still arrive
    const int64_t downloaded = ApiRun::Status(handle).downloadTotal;
    const long long uploaded = LibtorrentBytes(leecher);
    Velmoran::Thread::Sleep(4000);
    EXPECT_EQ(ApiRun::Status(handle).downloadTotal, downloaded) << "nothing is asked of peers while paused";
    EXPECT_GT(LibtorrentBytes(leecher), uploaded) << "the leecher still gets data";
    EXPECT_LT(ApiRun::Status(handle).percent, 100.0f);
    EXPECT_TRUE(Accepts(ours));

    D::DownloaderPause(handle, 0);
    EXPECT_TRUE(PollUntil([&] { return !Accepts(ours); }, 10)) << "an inactive session closes its port";
    EXPECT_EQ(run.Finished(), 0);
    D::DownloaderResume(handle);
    EXPECT_TRUE(PollUntil([&] { return Accepts(ours); }, 10)) << "resuming reopens the port";
}

} // namespace
} // namespace Velmoran::Testing
