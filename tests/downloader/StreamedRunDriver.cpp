// The installer's streamed data fed from both sides, in one process: streaming starts on a
// manifest, a download session in streaming mode is made and started through the downloader's
// public functions as the installer's start-up and install do, and the streamed file is read
// while its peers and its HTTP server both bring bytes.
//
//   downloader_streamed_run_driver MANIFEST METAINFO FOLDER PATH OUTPUT EVENTS [--prefetch-from N]
//                                  [--hold MS]
//
// Once the download is busy, the range from N to the end is queued for background download at
// the lowest priority and nothing is read for MS milliseconds (the throttle's window, default
// 2000); then PATH is read whole in 65536-byte reads into OUTPUT. EVENTS gets one line per event,
// times in wall-clock seconds as nginx logs them:
//   busy-wait T                 the session started; waiting for it to be busy
//   prefetch T OFFSET LENGTH    the range queued at the lowest priority
//   sample T BUSY DELAY         the busy answer and the throttle's delay, every 20 ms of the window
//   read T OFFSET LENGTH        before each read
//   write T OFFSET LENGTH       after each write of downloaded bytes into the streamed file
//   end T
// Exit status 0, or 1 with a line on standard error.
#include "core/Error.h"
#include "core/Event.h"
#include "core/File.h"
#include "core/FileStack.h"
#include "core/Log.h"
#include "core/Path.h"
#include "core/Streaming.h"
#include "downloader/DownloaderApi.h"
#include "downloader/StreamingRequestService.h"
#include "platform/MainThreadQueue.h"
#include "streaming/DownloadScheduler.h"
#include "streaming/StreamingLayer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace D = Velmoran::Downloader;
namespace F = Velmoran::File;

constexpr uint32_t k_writeDownloaded = 0x80;
constexpr uint32_t k_readBlock = 65536;
constexpr int32_t k_streamingLog = 3;

double WallSeconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

std::mutex s_eventsMutex;
std::vector<std::string> s_events;

void Note(const char* kind, const std::string& rest = {})
{
    char line[64];
    std::snprintf(line, sizeof line, "%s %.3f", kind, WallSeconds());
    std::lock_guard lock(s_eventsMutex);
    s_events.push_back(rest.empty() ? std::string(line) : std::string(line) + " " + rest);
}

// Sits above the streaming layer and notes every write of downloaded bytes once it is done: the
// peer's side of the run.
bool NoteDownloadedWrite(F::FileStackLayer* layer, F::FileStackRequest* request)
{
    const int64_t offset = request->offset;
    const bool downloaded = (request->transferFlags & k_writeDownloaded) != 0 && F::IsStreamed(request->handle);
    const bool done = F::PassDown(layer, request);
    if (done && downloaded && request->count)
        Note("write", std::to_string(offset) + " " + std::to_string(*request->count));
    return done;
}

F::FileStackLayer MakeWriteNotes()
{
    // Every other operation passes down from this layer itself: the layer below must see its
    // own record as the one it was called through.
    F::FileStackLayer layer = {};
    for (F::LayerOperation& operation : layer.operations)
        operation = F::PassDown;
    layer.operations[F::OperationIndex(F::k_opWriteAt)] = NoteDownloadedWrite;
    return layer;
}
F::FileStackLayer s_writeNotes = MakeWriteNotes();

// The newest text of the calling thread's error chain, if any, then the driver's own line.
int Fail(const std::string& what)
{
    if (const Velmoran::ErrorEntry* entry = Velmoran::GetErrorChain(); entry && entry->m_message)
        std::fprintf(stderr, "%s\n", entry->m_message);
    std::fprintf(stderr, "streamed run: %s\n", what.c_str());
    return 1;
}

// Waits on the main-thread queue (the downloader's completions come through it) until done.
bool WaitFor(const std::function<bool()>& done, uint32_t milliseconds)
{
    auto& loop = Velmoran::Platform::MainThreadQueue::Get();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        loop.RunUntil(done, 20);
    }
    return true;
}

struct Options
{
    const char* manifest = nullptr;
    const char* metaInfo = nullptr;
    const char* folder = nullptr;
    const char* path = nullptr;
    const char* output = nullptr;
    const char* events = nullptr;
    int64_t prefetchFrom = -1;
    uint32_t holdMs = 2000;
};

bool ParseArguments(int argc, char** argv, Options& options)
{
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i)
    {
        if ((std::strcmp(argv[i], "--prefetch-from") == 0 || std::strcmp(argv[i], "--hold") == 0) && i + 1 < argc)
        {
            const long long value = std::strtoll(argv[i + 1], nullptr, 10);
            if (argv[i][2] == 'p')
                options.prefetchFrom = value;
            else
                options.holdMs = static_cast<uint32_t>(value);
            ++i;
        }
        else
            positional.push_back(argv[i]);
    }
    if (positional.size() != 6)
        return false;
    options.manifest = positional[0];
    options.metaInfo = positional[1];
    options.folder = positional[2];
    options.path = positional[3];
    options.output = positional[4];
    options.events = positional[5];
    return true;
}

// Reads the streamed file whole, in order, into the output.
int ReadWhole(const Options& options, F::FileHandle* handle, int64_t size)
{
    FILE* out = std::fopen(options.output, "wb");
    if (!out)
        return Fail(std::string("cannot write ") + options.output);
    std::vector<char> buffer(k_readBlock);
    int status = 0;
    for (int64_t offset = 0; offset < size;)
    {
        const uint32_t wanted = static_cast<uint32_t>(std::min<int64_t>(k_readBlock, size - offset));
        uint32_t count = wanted;
        Note("read", std::to_string(offset) + " " + std::to_string(wanted));
        if (!F::ReadAt(handle, buffer.data(), offset, &count, 0) || count != wanted)
        {
            status = Fail("reading at " + std::to_string(offset) + " failed");
            break;
        }
        if (std::fwrite(buffer.data(), 1, count, out) != count)
        {
            status = Fail("writing the output failed");
            break;
        }
        offset += count;
    }
    if (std::fclose(out) != 0 && status == 0)
        status = Fail("writing the output failed");
    return status;
}

int Run(const Options& options)
{
    char absolute[PATH_MAX];
    char logs[PATH_MAX];
    if (F::MakeAbsolutePath(options.manifest, absolute, sizeof absolute, false) &&
        F::SplitPath(absolute, logs, sizeof logs, nullptr, 0))
    {
        Velmoran::Log::SetProperty(k_streamingLog, Velmoran::Log::k_propertyFolder, logs);
        Velmoran::Log::SetProperty(k_streamingLog, Velmoran::Log::k_propertyMuted, 0);
    }
    // A dead server ends the run instead of holding it.
    Velmoran::Streaming::SetSchedulerSettings({.retryLimit = 4, .backoffBaseMs = 200, .backoffCapMs = 1000});
    if (!Velmoran::Streaming::InitializeStreaming(options.manifest, nullptr, nullptr, nullptr, 0))
        return Fail(std::string("cannot start streaming on ") + options.manifest);
    s_writeNotes.identity = &s_writeNotes;
    if (!F::PushLayer(&s_writeNotes))
        return Fail("cannot push the layer that notes the peer's writes");

    // As start-up makes the session of the installer's own data, then the install starts it.
    if (!D::DownloaderInit())
        return Fail("cannot start the connection layer");
    D::DownloaderHandle* session = D::DownloaderCreateSession(options.metaInfo, options.folder);
    if (!session)
        return Fail(std::string("cannot load ") + options.metaInfo);
    const int32_t on = 1;
    if (!D::DownloaderSetOption(session, D::k_optionStreamingMode, &on) ||
        !D::DownloaderSetOption(session, D::k_optionResumeData, &on) ||
        !D::DownloaderSetOption(session, D::k_optionMetaCarrier, options.metaInfo))
        return Fail("the session refused its options");
    REvent stopped{};
    Velmoran::Event::Create(&stopped);
    if (!D::DownloaderAddSession(session, nullptr, nullptr, nullptr, nullptr, nullptr) ||
        !D::DownloaderConfigure(nullptr, nullptr, 0, nullptr, &stopped, nullptr, nullptr, nullptr) ||
        !D::DownloaderStart())
        return Fail("the download did not start");
    // The install's preloading phase.
    Velmoran::SetBackgroundDownloadThrottle(5000, 1000);
    Velmoran::SetBackgroundDownload(true, true);

    int status = 0;
    F::FileInfo info{};
    F::FileHandle* handle = nullptr;
    if (!F::GetFileInfo(options.path, &info) || !F::Open(options.path, F::k_modeReadExisting, &handle))
        status = Fail(std::string("cannot open ") + options.path);
    Note("busy-wait");
    if (status == 0 && !WaitFor([] { return D::StreamingRequestService::IsBusy() != 0; }, 30000))
        status = Fail("the download never became busy");
    if (status == 0 && options.prefetchFrom >= 0 && options.prefetchFrom < info.size)
    {
        const auto length = static_cast<uint32_t>(info.size - options.prefetchFrom);
        Note("prefetch", std::to_string(options.prefetchFrom) + " " + std::to_string(length));
        if (!Velmoran::PrefetchStreamedRange(handle, static_cast<uint64_t>(options.prefetchFrom), length, 5,
                                             options.path))
            status = Fail("the prefetch was refused");
        for (uint32_t waited = 0; status == 0 && waited < options.holdMs; waited += 20)
        {
            Note("sample", std::to_string(D::StreamingRequestService::IsBusy()) + " " +
                               std::to_string(Velmoran::Streaming::CurrentThrottleDelay()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (status == 0)
        status = ReadWhole(options, handle, info.size);
    if (handle)
        F::CloseQuietly(handle);

    // As the updater's shutdown: the download goes before the layer it writes into.
    D::DownloaderStop();
    bool managerStopped = false; // the event resets when a wait takes it
    const auto stoppedNow = [&]
    { return managerStopped = managerStopped || Velmoran::Event::TimedWait(0, &stopped) != nullptr; };
    if (!WaitFor(stoppedNow, 30000) && status == 0)
        status = Fail("the download did not stop");
    Velmoran::Event::Destroy(&stopped);
    D::DownloaderDestroySession(session);
    D::DownloaderShutdown();
    Velmoran::Streaming::ShutdownStreamingLayer();
    Velmoran::Log::Flush(k_streamingLog);
    Note("end");

    FILE* events = std::fopen(options.events, "w");
    if (!events)
        return Fail(std::string("cannot write ") + options.events);
    {
        std::lock_guard lock(s_eventsMutex);
        for (const std::string& line : s_events)
            std::fprintf(events, "%s\n", line.c_str());
    }
    if (std::fclose(events) != 0)
        return Fail(std::string("cannot write ") + options.events);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseArguments(argc, argv, options))
    {
        std::fputs("usage: downloader_streamed_run_driver MANIFEST METAINFO FOLDER PATH OUTPUT EVENTS "
                   "[--prefetch-from N] [--hold MS]\n",
                   stderr);
        return 2;
    }
    Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
    return Run(options);
}
