#include "tools/enginerun/EngineRun.h"

#include "archive/KFile.h"
#include "core/File.h"
#include "core/MacServices.h"
#include "installer/engine/Conditions.h"
#include "installer/engine/DRQArchive.h"
#include "installer/engine/FileUtilities.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerPlatform.h"
#include "installer/engine/InstallerStartup.h"
#include "installer/engine/ShowMessages.h"
#include "installer/engine/StringUtilities.h"
#include "installer/engine/SymbolTable.h"
#include "installer/engine/SymbolTableParser.h"
#include "installer/operations/InstallerOgg.h"
#include "installer/operations/OperationClasses.h"
#include "installer/patcher/PatcherSpecific.h"
#include "platform/Folders.h"
#include "platform/MainThreadQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace EngineRun
{

namespace
{

constexpr const char* k_startUpTitle = "Velmoran Updater was unable to start up.";

int s_signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a request to quit.
    [[maybe_unused]] ssize_t written = write(s_signalPipe[1], &byte, 1);
    errno = saved;
}

// The signals' end of the self-pipe, on the main loop: each request becomes InstallerQuit.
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
        InstallerQuit(nullptr);
    }
};

// SIGINT and SIGTERM go to the self-pipe while the object lives.
class SignalRequests
{
public:
    SignalRequests()
    {
        if (pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        Velmoran::Platform::MainThreadQueue::Get().AddSource(&m_source);
        m_installed = true;
        // A launcher may start the tool with the two blocked, so that a request sent at once waits
        // for the handler instead of ending the process.
        sigset_t requests;
        sigemptyset(&requests);
        sigaddset(&requests, SIGINT);
        sigaddset(&requests, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &requests, nullptr);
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

void ShowStartUpError(const InstallerStatus& status, const std::string& title, const std::string& button)
{
    ShowMessage(status, title, button, nullptr, 1);
}

// Loads the table from the file named by the option, else from the archive.
InstallerStatus LoadTable(SymbolTable& table, const char* element, KFileArchiveHandle archive, const char* name,
                          InstallerOption external)
{
    SymbolTableParser parser(&table, element, true);
    const char* file = GetOption(external);
    return file[0] != '\0' ? parser.LoadXMLFromFile(file) : parser.LoadXMLFromArchive(archive, name, false);
}

// The start-up steps this tool needs; false when the run cannot start (the reason was shown).
bool StartUp(int argc, const char* const* argv)
{
    Velmoran::File::SetWorkingDirectory("/");
    KFileSetBasePath("/");
    InstallerSymbols.SetPermanentSymbol("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
    InstallerSymbols.SetPermanentSymbol("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");

    const OptionParseResult parsed = ParseCommandLineOptions(argc, argv);
    if (!parsed.ok)
    {
        std::fprintf(stderr, "enginerun: %s: %s\n", parsed.argument.c_str(), parsed.reason.c_str());
        return false;
    }

    std::string executable = GetOption(InstallerOption::Path);
    if (executable.empty())
    {
        char bundle[1024];
        if (GetApplicationBundlePath(bundle, sizeof bundle))
            executable = bundle;
    }
    SetBootstrapPaths(executable, GetFolderPart(executable.c_str()));

    const std::vector<std::string> patchList = GetPatchList();
    DRQArchive archive;
    std::string archivePath;
    if (!patchList.empty())
    {
        archivePath = GetBootstrapFolder() + patchList.front();
        archive.Open(archivePath.c_str(), 1000, 0);
    }
    if (!archive.IsOpen())
    {
        ShowStartUpError(InstallerStatus(k_severityError, "There is no patch file to apply."), k_startUpTitle, "&OK");
        return false;
    }

    {
        SymbolTableParser defs(&InstallerProductDefs, "product_defs", true);
        defs.LoadXMLFromArchive(archive.GetHandle(), "ProductDefs.xml", false);
    }
    const InstallerStatus localization = LoadTable(InstallerLocalization, "localization", archive.GetHandle(),
                                                   "Localization.xml", InstallerOption::ExternalLocalizationXml);
    if (localization.m_severity >= k_severityWarning)
    {
        ShowStartUpError(InstallerStatus(k_severityError, "The file \"Localization.xml\" could not be loaded."),
                         k_startUpTitle, "&OK");
        if (localization.m_severity >= k_severityError)
            return false;
    }
    const InstallerStatus productData = LoadTable(InstallerProductData, "product_data", archive.GetHandle(),
                                                  "ProductData.xml", InstallerOption::ExternalProductDataXml);
    if (productData.m_severity >= k_severityWarning)
    {
        ShowMessages({InstallerStatus(k_severityMessage, FormatLocalized("{ErrorReading%s}", "ProductData.xml")),
                      productData},
                     FormatLocalized("{UnableToStartUp}"), FormatLocalized("{OK}"), nullptr, 1);
        if (productData.m_severity >= k_severityError)
            return false;
    }

    InstallerSymbols.SetPermanentSymbol("InternalArchive", archivePath);
    if (InstallerProductData.HasSymbol("ProductLocaleCode"))
        InstallerSymbols.SetPermanentSymbol("ProductLocaleCode", InstallerProductData.Substitute("{ProductLocaleCode}"));
    if (InstallerProductData.HasSymbol("OriginalInstallPathRegistryKey"))
    {
        std::string original =
            GetRegistryPath(InstallerProductData.Substitute("{OriginalInstallPathRegistryKey}").c_str(), 4);
        FixupRegistryPath(original);
        if (!original.empty())
            InstallerSymbols.SetPermanentSymbol("OriginalInstallPath", original);
    }
    if (InstallerProductData.HasSymbol("AutostartInstall"))
        SetAutostartInstall(true);
    Conditions.SetSystemConditions();

    const std::string destination = GetOption(InstallerOption::Destination);
    if (!destination.empty())
        SetDestination(AppendIfMissing(ToInternalPath(destination), '\\'));
    return true;
}

int ExitStatus()
{
    switch (InstallerEngine.GetOutcome())
    {
    case InstallOutcome::Succeeded:
        return k_exitSucceeded;
    case InstallOutcome::Cancelled:
        return k_exitCancelled;
    case InstallOutcome::FailedAfterCommit:
        return k_exitFailedAfterCommit;
    case InstallOutcome::None:
        // The loop ended before any road of the run did.
        return InstallerEngine.m_cancelled ? k_exitCancelled : k_exitRolledBack;
    case InstallOutcome::RolledBack:
        break;
    }
    return k_exitRolledBack;
}

} // namespace

int Main(int argc, const char* const* argv)
{
    Velmoran::Platform::MainThreadQueue& queue = Velmoran::Platform::MainThreadQueue::Get();
    queue.BindToCurrentThread();
    SignalRequests signals;
    if (!StartUp(argc, argv))
        return k_exitCouldNotStart;
    RegisterOperationClasses();
    InstallOggUnpacking();
    InstallerEngine.SetUninstallFolderSource(GetUninstallFolder);
    InstallerEngine.Start(GetOption(InstallerOption::Conditions));
    queue.Run();
    InstallerEngine.Reset();
    // As the updater's shutdown does: the unpacked data and its private folder go.
    std::string temporary;
    if (Velmoran::Platform::GetPrivateTemporaryFolder(temporary))
        Velmoran::File::RemoveDirectoryTree(temporary.c_str());
    return ExitStatus();
}

} // namespace EngineRun
