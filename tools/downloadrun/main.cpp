// downloadrun: runs one download through the downloader's public functions, printing a status
// line a second on standard error, until it completes (or, seeding, until SIGINT or SIGTERM).
//
//   downloadrun METAINFO FOLDER [--carrier PATH] [--no-resume] [--seed] [--set NAME=VALUE]...
//
// Exit status: 0 complete, 3 stopped before completion, 1 failed (the error code and detail are
// printed, and the line that says what went wrong), or a bad command line.
#include "core/Event.h"
#include "downloader/DownloaderApi.h"
#include "platform/MainThreadQueue.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

namespace D = Velmoran::Downloader;

// Written by the signal handler and polled by the loop in main. volatile sig_atomic_t is the type
// the language lets a handler store to, so the handler does nothing but this one assignment. It is
// not cleared again: one signal asks for one stop.
volatile std::sig_atomic_t s_stopSignal = 0;

void OnSignal(int)
{
    s_stopSignal = 1;
}

// What the two session callbacks report to main. main hands its address to DownloaderAddSession as
// the user data and each callback casts it back, so the object has to outlive the session; main
// destroys the session before this leaves scope.
struct Progress
{
    volatile std::sig_atomic_t complete = 0;
    volatile std::sig_atomic_t finished = 0;
    int32_t result = 0;
};

void OnComplete(D::DownloaderHandle*, void* userData)
{
    static_cast<Progress*>(userData)->complete = 1;
}

void OnFinished(D::DownloaderHandle*, int32_t result, void* userData)
{
    auto* progress = static_cast<Progress*>(userData);
    // The result is stored before the flag, so code that sees finished set on this thread finds
    // the result already in place.
    progress->result = result;
    progress->finished = 1;
}

int Usage(const char* message)
{
    std::fprintf(stderr, "downloadrun: %s\nusage: downloadrun METAINFO FOLDER [--carrier PATH] [--no-resume] [--seed] "
                         "[--set NAME=VALUE]...\n",
                 message);
    return 1;
}

// Makes the first count bytes of a binary peer id printable. Bytes 0x21 to 0x7E stay and the rest
// become dots, the space (0x20) included, because PrintStatus separates peers with spaces: the
// bytes "-AB 1" give "-AB.1".
std::string Printable(const std::string& text, size_t count)
{
    std::string out;
    for (size_t i = 0; i < text.size() && i < count; ++i)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 0x21 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    return out;
}

void PrintStatus(D::DownloaderHandle* handle)
{
    D::DownloadStatus status;
    // Without a status there is no line for this turn; the caller goes on as usual.
    if (!D::DownloaderGetStatus(handle, &status))
        return;
    std::string peers;
    for (const auto& peer : status.peers)
        peers += " " + peer.address + "/" + Printable(peer.peerId, 8);
    std::fprintf(stderr, "state %d %.1f%% left %llu down %u B/s up %u B/s messages %u %u peers %zu%s\n", status.state,
                 static_cast<double>(status.percent), static_cast<unsigned long long>(status.left),
                 status.downloadRate, status.uploadRate, status.firstMessage, status.secondMessage,
                 status.peers.size(), peers.c_str());
}

struct Options
{
    std::string metaInfo;
    std::string folder;
    std::string carrier;
    bool resume = true;
    bool seed = false;
    std::vector<std::pair<std::string, long long>> settings;
};

// Options and the two positional arguments may come in any order. A repeated --carrier keeps the
// last value, while each --set is added to the list and applied later in command-line order. On
// false, error holds the reason and options may be partly filled.
bool ParseArguments(int argc, char** argv, Options& options, std::string& error)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "--carrier" || argument == "--set")
        {
            if (i + 1 >= argc)
            {
                error = argument + " needs a value";
                return false;
            }
            // The next argument is taken as the value whatever it looks like, so "--carrier
            // --seed" names a carrier "--seed" and does not turn seeding on.
            const std::string value = argv[++i];
            if (argument == "--carrier")
            {
                options.carrier = value;
                continue;
            }
            const size_t equals = value.find('=');
            char* end = nullptr;
            const long long number = equals == std::string::npos ? 0 : std::strtoll(value.c_str() + equals + 1, &end, 10);
            // The missing '=' is tested first because end is still null in that case. Then "=5"
            // fails for its empty name, "rate=" because no digit was consumed, and "rate=12x"
            // because end stops at the 'x'; "rate=12" passes and stores 12.
            if (equals == std::string::npos || equals == 0 || end == value.c_str() + equals + 1 || *end != '\0')
            {
                error = "--set takes NAME=NUMBER, not " + value;
                return false;
            }
            options.settings.emplace_back(value.substr(0, equals), number);
        }
        else if (argument == "--no-resume")
            options.resume = false;
        else if (argument == "--seed")
            options.seed = true;
        else if (argument.rfind("--", 0) == 0)
        {
            error = "unknown option " + argument;
            return false;
        }
        else
            positional.push_back(argument);
    }
    if (positional.size() != 2)
    {
        error = "METAINFO and FOLDER are needed";
        return false;
    }
    options.metaInfo = positional[0];
    options.folder = positional[1];
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    if (!ParseArguments(argc, argv, options, error))
        return Usage(error.c_str());

    auto& loop = Velmoran::Platform::MainThreadQueue::Get();
    loop.BindToCurrentThread();
    if (D::DownloaderInit() == 0)
    {
        std::fprintf(stderr, "downloadrun: the connection layer did not start\n");
        return 1;
    }
    D::DownloaderHandle* handle = D::DownloaderCreateSession(options.metaInfo.c_str(), options.folder.c_str());
    if (handle == nullptr)
    {
        std::fprintf(stderr, "downloadrun: cannot load the metainfo file %s\n", options.metaInfo.c_str());
        D::DownloaderShutdown();
        return 1;
    }
    const int32_t resume = options.resume ? 1 : 0;
    // The resume switch goes in as a pointer to an int32_t, the carrier as a pointer to its
    // characters. The carrier is set only when one was given, and both come before the session is
    // added and started.
    if (D::DownloaderSetOption(handle, D::k_optionResumeData, &resume) == 0 ||
        (!options.carrier.empty() &&
         D::DownloaderSetOption(handle, D::k_optionMetaCarrier, options.carrier.c_str()) == 0))
    {
        std::fprintf(stderr, "downloadrun: the session refused its resume options\n");
        D::DownloaderDestroySession(handle);
        D::DownloaderShutdown();
        return 1;
    }
    for (const auto& [name, value] : options.settings)
    {
        // The names are checked by the downloader, not by the parser, so an unknown one is found
        // only here, with a session already open that has to be torn down before the usage text is
        // printed.
        if (!D::DownloaderSetParameterForTesting(handle, name.c_str(), value))
        {
            D::DownloaderDestroySession(handle);
            D::DownloaderShutdown();
            return Usage(("no numeric parameter " + name).c_str());
        }
    }

    Progress progress;
    REvent stopped{};
    Velmoran::Event::Create(&stopped);
    // Each step runs only if the one before it succeeded. The third argument of
    // DownloaderConfigure is 0 with --seed and 1 without, and the event passed here is the one the
    // loop below waits for.
    bool started = D::DownloaderAddSession(handle, nullptr, &OnComplete, nullptr, &OnFinished, &progress) &&
                   D::DownloaderConfigure(nullptr, nullptr, options.seed ? 0 : 1, nullptr, &stopped, nullptr,
                                          nullptr, nullptr) &&
                   D::DownloaderStart();
    if (!started)
        std::fprintf(stderr, "downloadrun: the download did not start\n");

    // Installed only after the start: a signal that arrives earlier still has its default effect
    // and ends the process at once.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    bool stopping = false;
    // A failed start skips the loop altogether; otherwise it would wait for an event from a
    // download that is not running.
    bool managerStopped = !started;
    // True until the stop has been requested, then false for good. Both flags stay set, so without
    // the stopping test RunUntil would return at once on each turn, and the loop would spin,
    // printing status and calling DownloaderStop again and again.
    auto stopDue = [&] { return !stopping && (s_stopSignal || progress.finished); };
    while (!managerStopped)
    {
        // Direct HTTP pieces complete on this loop.
        loop.RunUntil(
            [&] {
                // A wait of zero only polls the event. The answer is kept in managerStopped, so
                // once it has been seen the event is not polled again.
                managerStopped = managerStopped || Velmoran::Event::TimedWait(0, &stopped) != nullptr;
                return managerStopped || stopDue();
            },
            1000);
        if (managerStopped)
            break;
        PrintStatus(handle);
        // Asking for the stop does not leave the loop: it keeps running, with a status line each
        // turn, until the event shows that the downloader has stopped.
        if (stopDue())
        {
            stopping = true;
            D::DownloaderStop();
        }
    }
    PrintStatus(handle);

    int32_t result = 0;
    int32_t code = 0;
    int64_t detail = 0;
    std::string reason;
    const bool ended = D::DownloaderGetResult(handle, &result, &code, &detail, &reason) != 0;
    int status = 3;
    // Results 1 and 4 count as failures even if the complete callback has run. Otherwise
    // completion gives 0, from the callback or from result 2, so a seeding run that completed and
    // was then interrupted still exits with 0. An interrupt at 40% matches neither branch and
    // leaves 3.
    if (!started || (ended && (result == 1 || result == 4)))
    {
        std::fprintf(stderr, "downloadrun: failed, error %d detail %lld\n", code, static_cast<long long>(detail));
        if (!reason.empty())
            std::fprintf(stderr, "downloadrun: %s\n", reason.c_str());
        status = 1;
    }
    else if (progress.complete || (ended && result == 2))
        status = 0;
    // The result and its reason were read above, while the handle was still valid. The session
    // goes before the shutdown, as on the early exits.
    D::DownloaderDestroySession(handle);
    Velmoran::Event::Destroy(&stopped);
    D::DownloaderShutdown();
    return status;
}
