#include "installer/app/HeadlessRun.h"

#include "core/Memory.h"
#include "core/Streaming.h"
#include "installer/app/InstallerApplicationInternal.h"
#include "installer/app/InstallerInitialize.h"
#include "installer/app/InstallerReplacerInternal.h"
#include "installer/app/InstallerShutdownInternal.h"
#include "installer/app/InstallerWiring.h"
#include "installer/app/StopRequestInternal.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerQuit.h"
#include "installer/patcher/PatcherSpecific.h"
#include "installer/services/InstallerPlatform.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/ShowMessages.h"
#include "installer/services/StringUtilities.h"
#include "platform/MainThreadQueue.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace Updater
{

namespace
{

int s_signalPipe[2] = {-1, -1};
constexpr size_t k_memoryReserve = size_t(8) << 20;
int s_startUpExitStatus = k_exitCouldNotStart;

void OnSignal(int)
{
    const int saved = errno;
    RequestStop();
    const char byte = 1;
    // A full pipe already holds a request to quit.
    [[maybe_unused]] ssize_t written = write(s_signalPipe[1], &byte, 1);
    errno = saved;
}

// The signals' end of the self-pipe, on the main loop: each request becomes InstallerStopAndQuit,
// since whoever sent it (a logout, a kill, a launcher) waits for the process to end and nobody
// may be there to answer a sheet.
class SignalSource final : public Velmoran::Platform::MainLoopSource
{
public:
    size_t Prepare(pollfd* fds, size_t room, int&) override
    {
        if (room == 0)
            return 0;
        fds[0] = {.fd = s_signalPipe[0], .events = POLLIN, .revents = 0};
        return 1;
    }
    void Dispatch(const pollfd* fds, size_t count) override
    {
        if (count == 0 || (fds[0].revents & POLLIN) == 0)
            return;
        char bytes[16];
        while (read(s_signalPipe[0], bytes, sizeof bytes) > 0)
        {
        }
        InstallerStopAndQuit();
    }
};

// SIGINT and SIGTERM go to the self-pipe while the object lives.
class SignalRequests
{
public:
    SignalRequests()
    {
        if (!CatchStopSignals())
            return;
        Velmoran::Platform::MainThreadQueue::Get().AddSource(&m_source);
        m_installed = true;
    }
    // The handlers stay, writing into a pipe nobody reads any more: once the run's result is
    // decided a late request must not end the process with another status, and any of the run's
    // threads may be the one that takes it.
    ~SignalRequests()
    {
        if (m_installed)
            Velmoran::Platform::MainThreadQueue::Get().RemoveSource(&m_source);
    }
    SignalRequests(const SignalRequests&) = delete;
    SignalRequests& operator=(const SignalRequests&) = delete;

private:
    SignalSource m_source;
    bool m_installed = false;
};

// Start-up runs on the main thread before the main loop turns, and a streamed read of it waits
// for its bytes however long the server takes: a stop asked for meanwhile ends those waits, so that
// start-up gets to its next look at the request. Every read queued after the stop is ended too.
class StartUpStopWatch
{
public:
    StartUpStopWatch()
        : m_thread(
              [this]
              {
                  std::unique_lock lock(m_mutex);
                  while (!m_done)
                  {
                      m_changed.wait_for(lock, std::chrono::milliseconds(50));
                      if (!m_done && IsStopRequested())
                          Velmoran::CancelStreamingRequests();
                  }
              })
    {
    }
    ~StartUpStopWatch()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_one();
        m_thread.join();
    }
    StartUpStopWatch(const StartUpStopWatch&) = delete;
    StartUpStopWatch& operator=(const StartUpStopWatch&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

// A patch touches every archive of the game at once, besides its own.
void RaiseOpenFileLimit()
{
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Each thread that allocates may get a heap arena of its own, and each arena takes 64 MiB of
// address space however little it holds: under a capped address space (ulimit -v) the arenas of
// a few dozen threads used it up, not the work, and the C library ends the process outright when
// a thread's first thread-local object cannot be registered. One arena for every thread: the
// install thread then builds the patch pass's tables and the resolution's plan in the pages the
// main thread's parse and registrations freed, and in those of the operations dropped before the
// resolution; with an arena of its own it reused none of them, and the run's peak held both (36 MB
// more at 200,000 operations). The phases allocate in turn, and the pool's workers little once
// started, so the threads seldom wait for the one arena's lock. A limit the environment sets is the
// player's own tuning and stands: setting ours would raise a lower one.
void LimitHeapArenas()
{
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max=") != nullptr))
        return;
    mallopt(M_ARENA_MAX, 1);
}

int ExitStatus()
{
    switch (InstallerEngine->GetOutcome())
    {
    case InstallOutcome::Succeeded:
        return k_exitSucceeded;
    case InstallOutcome::Cancelled:
        return k_exitCancelled;
    case InstallOutcome::FailedAfterCommit:
        return k_exitFailedAfterCommit;
    case InstallOutcome::None:
        // The loop ended before any road of the run did.
        return InstallerEngine->m_cancelled ? k_exitCancelled : k_exitRolledBack;
    case InstallOutcome::RolledBack:
        break;
    }
    return k_exitRolledBack;
}

// A line for the message log; nothing more can be done when even that fails.
void ReportException(const char* where)
{
    try
    {
        const std::string what = InstallerEngine::DescribeCurrentException();
        const std::string text =
            what == InstallerEngine::k_outOfMemory
                ? FormatToString("The updater stopped during %s: the memory it may use ran out (%s).", where, what.c_str())
                : FormatToString("The updater stopped on an unexpected internal error during %s (%s).", where,
                                 what.c_str());
        ShowMessage(InstallerStatus(k_severityError, text), k_startUpFailedTitle, "&OK", nullptr, 1);
    }
    catch (...)
    {
    }
}

} // namespace

bool CatchStopSignals()
{
    if (s_signalPipe[1] >= 0)
        return true;
    if (pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A launcher may start the program with the two blocked, so that a request sent at once
    // waits for the handler instead of ending the process.
    sigset_t requests;
    sigemptyset(&requests);
    sigaddset(&requests, SIGINT);
    sigaddset(&requests, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &requests, nullptr);
    return true;
}

void SetStartUpExitStatus(int status)
{
    s_startUpExitStatus = status;
}

bool AsksForUsage(int argc, const char* const* argv)
{
    for (int index = 1; index < argc && argv != nullptr && argv[index] != nullptr; ++index)
        if (std::strcmp(argv[index], "--help") == 0 || std::strcmp(argv[index], "-h") == 0)
            return true;
    return false;
}

int RunHeadless(const HeadlessRun& run, int argc, const char* const* argv)
{
    // Before the run's threads start and take arenas of their own.
    LimitHeapArenas();
    // Room that a run whose memory ran out gets back to undo its changes and say why.
    Velmoran::Memory::HoldReserve(k_memoryReserve);
    // The run's objects, bound before start-up reads or fills any of them. They live to the
    // process's end: the detached replacement thread may still read the tables while it exits.
    static InstallerObjects s_objects{InstallerObjects::Lifetime::process};
    static PatcherObjects s_patcherObjects;
    Velmoran::Platform::MainThreadQueue& queue = Velmoran::Platform::MainThreadQueue::Get();
    queue.BindToCurrentThread();
    SignalRequests signals;
    RaiseOpenFileLimit();
    bool started = false;
    try
    {
        const StartUpStopWatch watch;
        started = run.startUp(argc, argv);
    }
    catch (...)
    {
        // Start-up changes the game only through a recovery, whose record stays until it is done.
        ReportException("start-up");
        SetStartUpExitStatus(k_exitCouldNotStart);
    }
    // A stop that came while start-up ran ends the run before the engine changes anything,
    // whatever start-up decided.
    const bool stoppedDuringStartUp = IsStopRequested();
    if (stoppedDuringStartUp && started)
    {
        // A start-up that looks at the request between its steps has said so already.
        ShowMessage(InstallerStatus(k_severityCancelled, k_stoppedDuringStartUpText), k_startUpFailedTitle, "&OK",
                    nullptr, 1);
        started = false;
    }
    bool begun = false;
    while (started)
    {
        try
        {
            if (!begun && (run.startWithoutDestination || !GetDestination().empty() || IsAutostartInstall()))
            {
                begun = true;
                InstallerEngine->Start(GetStartupOptions().conditions.c_str());
            }
            begun = true;
            queue.Run();
            break;
        }
        catch (...)
        {
            const std::string what = InstallerEngine::DescribeCurrentException();
            if (!InstallerEngine->IsInstallThreadBusy())
            {
                InstallerEngine->EndAfterException(what);
                break;
            }
            // The install thread decides how the run ends: stopped before the commit point, or
            // finished after it; the loop turns until it is done.
            InstallerEngine->Cancel();
            InstallerQuit(nullptr);
        }
    }
    try
    {
        InstallerEngine->Reset();
        if (run.finish)
            run.finish();
    }
    catch (...)
    {
        ReportException("shutdown");
    }
    // Handing over to a replacement means this run itself did nothing.
    if (HandedOverToReplacement() || stoppedDuringStartUp)
        return k_exitCancelled;
    return started ? ExitStatus() : s_startUpExitStatus;
}

int Main(int argc, const char* const* argv, MessagesGoTo messages)
{
    const HeadlessRun run = {
        .startUp =
            [messages](int count, const char* const* words)
        {
            // Nobody is there to answer a sheet: unless "errors" names a message log, every
            // message goes to standard error with its default answer, as the log would take it.
            if (messages == MessagesGoTo::StandardError)
            {
                StartupOptions preset = GetStartupOptions();
                preset.errors = "/dev/stderr";
                SetStartupOptions(std::move(preset));
            }
            WireInstaller();
            return Initialize(count, words);
        },
        .finish =
            []
        {
            Shutdown();
            RunDeleteOnExitQueue();
        },
    };
    return RunHeadless(run, argc, argv);
}

} // namespace Updater
