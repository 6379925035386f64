// Start-up over real archives made by drqtool and signed with the build's key in a temporary
// folder, with every message written to the message log of "errors". The generation of the file list is not reached by most cases:
// each stops at the step it checks, which the log and the start-up record show.
#include "core/Event.h"
#include "core/File.h"
#include "core/FileStack.h"
#include "downloader/DownloaderApi.h"
#include "downloader/StreamingRequestService.h"
#include "installer/app/InstallerApplicationInternal.h"
#include "installer/app/InstallerInitialize.h"
#include "installer/app/InstallerShutdownInternal.h"
#include "installer/app/InstallerWiring.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StreamingControl.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/MainThreadQueue.h"
#include "platform/SingleInstance.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/UserInterface.h"
#include "streaming/RateMeter.h"
#include "streaming/StreamingLayer.h"
#include "tests/app/AppArchives.h"
#include "tests/app/ClickSound.h"
#include "tests/app/PrivateTemporaryFolder.h"
#include "tests/app/SilentTracker.h"
#include "tests/support/BuildKey.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::CountOccurrences;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::ArchivedFile;
using Velmoran::Testing::MakeArchive;

constexpr const char* k_localization = "<localization>\n"
                                       "UnableToStartUp Start-up failed.\n"
                                       "OK OK\n"
                                       "DiskIsTooFullFor%s The disk is too full for %s.\n"
                                       "%sExpansionCorrupted The %s expansion data is damaged.\n"
                                       "</localization>";
constexpr const char* k_productData = "<product_data>\nProductName Orrenhold\n</product_data>";

// The per-user folder (single-instance claims) and the private temporary folder of this test
// program, so that test programs running side by side never see each other's claim.
class RuntimeFolder : public ::testing::Environment
{
public:
    void SetUp() override
    {
        m_dir.emplace();
        setenv("XDG_RUNTIME_DIR", m_dir->Path().c_str(), 1);
        chmod(m_dir->Path().c_str(), 0700);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir->Path(), ignored);
    }

private:
    std::optional<TempDir> m_dir;
};
::testing::Environment* const s_runtimeFolder = ::testing::AddGlobalTestEnvironment(new RuntimeFolder);

// Answers the free space of every volume with the value set, else asks the layer below.
std::atomic<int64_t> s_freeSpace{-1};
bool AnswerFreeSpace(Velmoran::File::FileStackLayer* layer, Velmoran::File::FileStackRequest* request)
{
    const int64_t answer = s_freeSpace;
    if (answer < 0)
        return Velmoran::File::PassDown(layer, request);
    request->offset = answer;
    return true;
}
Velmoran::File::FileStackLayer MakeFreeSpaceTemplate()
{
    Velmoran::File::FileStackLayer layer = {};
    layer.operations[Velmoran::File::OperationIndex(Velmoran::File::k_opGetFreeSpace)] = AnswerFreeSpace;
    return layer;
}
Velmoran::File::FileStackLayer s_freeSpaceTemplate = MakeFreeSpaceTemplate();

class InitializeTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        VELMORAN_SKIP_WITHOUT_BUILD_KEY();
        // As the updater does before its start-up.
        WireInstaller();
        s_freeSpaceTemplate.identity = &s_freeSpaceTemplate;
        ResetStartupRecord();
        ReleaseInstallCDIndex();
        Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
        MakeFolders(m_bootstrap + "/OrhUpdater.app/Contents/MacOS");
    }
    void TearDown() override
    {
        InstallStartUpHooks(nullptr);
        ReleaseSingleInstance();
        ReleaseInstallCDIndex();
        ResetStartupRecord();
        s_freeSpace = -1;
    }

    // An archive beside the updater holding the tables (and more files) in its installer folder.
    void MakeDataArchive(const std::string& name, std::vector<ArchivedFile> files = {},
                         const std::string& productData = k_productData)
    {
        files.push_back({"InstallCD\\Global\\Unpack\\Localization.xml", k_localization});
        files.push_back({"InstallCD\\Global\\Unpack\\ProductData.xml", productData});
        MakeArchive(m_bootstrap + "/" + name, files);
        Velmoran::Testing::SignWithBuildKey(m_bootstrap + "/" + name);
    }

    bool Run(std::vector<std::string> options)
    {
        std::vector<std::string> words = {m_bootstrap + "/OrhUpdater.app/Contents/MacOS/OrhUpdater",
                                          "--path=" + m_bootstrap + "/OrhUpdater.app", "--errors=" + m_log};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<const char*> argv;
        for (const std::string& word : words)
            argv.push_back(word.c_str());
        argv.push_back(nullptr);
        return Initialize(static_cast<int>(words.size()), argv.data());
    }
    std::string Log() const { return fs::exists(m_log) ? ReadTextFile(m_log) : std::string(); }

    TempDir m_dir;
    std::string m_bootstrap = m_dir / "bootstrap";
    std::string m_log = m_dir / "messages.log";
};

TEST_F(InitializeTest, TheFirstPatchListEntryIsTheInternalArchive)
{
    MakeDataArchive("a.DRQ");
    MakeDataArchive("b.DRQ");
    // No game lies beside the updater, so the file list is not made and start-up stops there.
    EXPECT_FALSE(Run({"--patchlist=a.DRQ", "--patchlist", "b.DRQ"}));
    EXPECT_EQ(ToNativePath(InstallerSymbols->Substitute("{InternalArchive}")), m_bootstrap + "/a.DRQ") << Log();
    EXPECT_EQ(GetStartupOptions().patchList, (std::vector<std::string>{"a.DRQ", "b.DRQ"}));
    EXPECT_EQ(InstallerProductData->Substitute("{ProductName}"), "Orrenhold");
    EXPECT_STREQ(GetBootstrapExecutable(), (m_bootstrap + "/OrhUpdater.app").c_str());
    EXPECT_EQ(ToNativePath(GetBootstrapFolder()), m_bootstrap + "/");
}

TEST_F(InitializeTest, TheFirstCandidateHoldingTheLocalizationWins)
{
    MakeArchive(m_bootstrap + "/orh-patch.DRQ", {{"InstallCD\\Global\\Unpack\\Other.xml", "<a/>"}});
    Velmoran::Testing::SignWithBuildKey(m_bootstrap + "/orh-patch.DRQ");
    MakeDataArchive("orh-final.DRQ");
    EXPECT_FALSE(Run({}));
    EXPECT_EQ(ToNativePath(InstallerSymbols->Substitute("{InternalArchive}")), m_bootstrap + "/orh-final.DRQ");

    fs::remove(m_bootstrap + "/orh-final.DRQ");
    ResetStartupRecord();
    InstallerSymbols->Clear();
    EXPECT_FALSE(Run({}));
    EXPECT_NE(Log().find("  ERROR: There is no patch file to apply."), std::string::npos) << Log();
}

TEST_F(InitializeTest, AHiddenRunConnectsOnTheLowSixteenBitsOfItsPort)
{
    MakeDataArchive("a.DRQ");
    struct Case
    {
        std::vector<std::string> options;
        std::optional<uint16_t> port; // none: nothing connects
    };
    const Case cases[] = {
        {{"--hiddenProcessing=1"}, 9111},
        {{"--hiddenProcessing=1", "--hiddenPort=74647"}, 9111},
        {{"--hiddenProcessing=1", "--hiddenPort=4000"}, 4000},
        {{"--hiddenProcessing=0", "--hiddenPort=4000"}, std::nullopt},
        {{"--hiddenProcessing=1", "--hiddenPort=abc"}, std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options.back());
        ResetStartupRecord();
        fs::remove(m_log);
        static std::optional<uint16_t> s_connected;
        s_connected.reset();
        static constexpr StartUpHooks k_refusing = {.connectLauncher = [](uint16_t port, bool)
                                                    {
                                                        s_connected = port;
                                                        return false;
                                                    }};
        InstallStartUpHooks(&k_refusing);
        const std::optional<uint16_t>& connected = s_connected;
        std::vector<std::string> options = c.options;
        options.push_back("--patchlist=a.DRQ");
        EXPECT_FALSE(Run(options));
        EXPECT_EQ(connected, c.port);
        // Every hidden run that cannot connect says why.
        const std::string log = Log();
        if (c.port)
        {
            EXPECT_NE(log.find("  ERROR: The launcher on port " + std::to_string(*c.port) +
                               " could not be reached or refused the connection.\r\n"),
                      std::string::npos)
                << log;
        }
        else if (c.options.front() == "--hiddenProcessing=1")
        {
            EXPECT_NE(log.find("  ERROR: The option \"--hiddenPort=abc\" cannot be used: it is not a port number.\r\n"),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(InitializeTest, ARequiredSpaceEqualToTheFreeSpaceStops)
{
    ASSERT_TRUE(Velmoran::File::PushLayer(&s_freeSpaceTemplate));
    MakeDataArchive("a.DRQ", {}, "<product_data>\nProductName Orrenhold\nUIRequiredSpace 0x100000\n</product_data>");
    s_freeSpace = 0x100000;
    EXPECT_FALSE(Run({"--patchlist=a.DRQ"}));
    EXPECT_NE(Log().find("  ERROR: The disk is too full for Orrenhold."), std::string::npos) << Log();
    EXPECT_EQ(InstallerSymbols->Substitute("{InternalArchive}"), "?");

    fs::remove(m_log);
    ResetStartupRecord();
    s_freeSpace = 0x100001;
    EXPECT_FALSE(Run({"--patchlist=a.DRQ"}));
    EXPECT_EQ(Log().find("too full"), std::string::npos) << Log();
    EXPECT_NE(InstallerSymbols->Substitute("{InternalArchive}"), "?");
}

TEST_F(InitializeTest, ASecondInstanceStopsAndWakesTheFirst)
{
    MakeDataArchive("a.DRQ");
    bool woken = false;
    Velmoran::Platform::SingleInstance first("(Velmoran Entertainment) Orrenhold Installer", [&] { woken = true; });
    ASSERT_FALSE(first.CheckOtherInstance());
    ASSERT_TRUE(first.IsRegistered());
    EXPECT_FALSE(Run({"--patchlist=a.DRQ"}));
    EXPECT_TRUE(Velmoran::Platform::MainThreadQueue::Get().RunUntil([&] { return woken; }, 30000));
    // Stopped before the permanent symbols, saying why.
    EXPECT_EQ(InstallerSymbols->Substitute("{InternalArchive}"), "?");
    EXPECT_NE(Log().find("  ERROR: Another copy of the Orrenhold updater is running already.\r\n"), std::string::npos)
        << Log();
}

TEST_F(InitializeTest, IncompleteExpansionLocaleDataIsRemovedWithAWarning)
{
    MakeDataArchive("a.DRQ");
    for (const bool nonDestructive : {true, false})
    {
        SCOPED_TRACE(nonDestructive ? "non-destructive" : "destructive");
        fs::remove(m_log);
        ResetStartupRecord();
        MakeFolders(m_bootstrap + "/Data/ruRU");
        WriteTextFile(m_bootstrap + "/Data/ruRU/speech-ruRU.DRQ", "x");
        WriteTextFile(m_bootstrap + "/Data/expansion.DRQ", "x");
        MakeFolders(m_bootstrap + "/Data/esMX");
        WriteTextFile(m_bootstrap + "/Data/esMX/expansion-locale-esMX.DRQ", "x");
        std::vector<std::string> options = {"--patchlist=a.DRQ"};
        if (nonDestructive)
            options.push_back("--nondestructive=1");
        EXPECT_FALSE(Run(options));
        EXPECT_EQ(fs::exists(m_bootstrap + "/Data/ruRU"), nonDestructive);
        EXPECT_TRUE(fs::exists(m_bootstrap + "/Data/esMX/expansion-locale-esMX.DRQ"));
        const std::string log = Log();
        EXPECT_NE(log.find("WARNING: The ruRU expansion data is damaged."), std::string::npos) << log;
        EXPECT_EQ(log.find("esMX expansion"), std::string::npos) << log;
    }
}

// A bootstrap folder that cannot be entered stops the start: the manifest it holds would otherwise
// be looked for in the folder the updater stands in ("/"), missed, and the installer's data never
// streamed.
TEST_F(InitializeTest, ABootstrapFolderThatCannotBeEnteredStopsStreamedStart)
{
    MakeDataArchive("a.DRQ");
    WriteTextFile(m_bootstrap + "/Installer.mfil", "parameter=istrial\nvalue=0\n");
    Velmoran::Testing::FaultInjectingFileLayer::Install();
    Velmoran::Testing::FaultInjectingFileLayer::SetHook(
        [](const Velmoran::File::FileStackRequest& request, int32_t* code)
        {
            if (request.operation != Velmoran::File::k_opSetWorkingDirectory || !request.path ||
                std::string(request.path).find("bootstrap") == std::string::npos)
                return false;
            *code = 5;
            return true;
        });
    const bool started = Run({"--patchlist=a.DRQ"});
    Velmoran::Testing::FaultInjectingFileLayer::Disarm();
    EXPECT_FALSE(started);
    EXPECT_NE(Log().find("  ERROR: Unable to enter the folder \""), std::string::npos) << Log();
    EXPECT_FALSE(Velmoran::Streaming::IsStreamingInitialized());
}

TEST_F(InitializeTest, StreamedInstallerDataStartsOnAManifestThatLoads)
{
    MakeDataArchive("a.DRQ");
    WriteTextFile(m_bootstrap + "/Installer.mfil", "server=s1\nlocation=http://127.0.0.1:1/\nmaxretry=1\n"
                                                     "serverpath=p\npath=files/\nfile=Streamed.bin\nname=Streamed.bin\n"
                                                     "path=p\nsize=40000\n");
    Run({"--patchlist=a.DRQ"}); // it stops later, finding no game
    EXPECT_EQ(Log().find("Unable to initialize streaming"), std::string::npos) << Log();
    EXPECT_TRUE(Velmoran::Streaming::IsStreamingInitialized());
    // The manifest's file is answered by the layer, never having been on disk.
    Velmoran::File::FileInfo info{};
    ASSERT_TRUE(Velmoran::File::GetFileInfo((m_bootstrap + "/Streamed.bin").c_str(), &info)) << Log();
    EXPECT_EQ(info.size, 40000);
    EXPECT_FALSE(fs::exists(m_bootstrap + "/Streamed.bin"));

    // The rate meter reports to the progress sheet's bar once it has run 5000 ms.
    static uint32_t s_tick = 0;
    Velmoran::UI::HeadlessBackend screen;
    Velmoran::UI::SetBackend(&screen);
    Velmoran::Streaming::SetRateMeterClock([] { return s_tick; });
    Velmoran::Streaming::RateMeterStop(true);
    Velmoran::Streaming::RateMeterStart();
    s_tick = 6000;
    Velmoran::Streaming::RateMeterAddRequested(2 * 1048576);
    Velmoran::Streaming::RateMeterAddLocal(1048576);
    Velmoran::Platform::MainThreadQueue::Get().RunOnce(0);
    Velmoran::Streaming::SetRateMeterClock(nullptr);
    Velmoran::Streaming::InstallStreamingProgressHooks(nullptr);
    Velmoran::UI::SetBackend(nullptr);
    // A third of the 3 MiB wanted is done: 1 MiB found local, nothing downloaded yet.
    std::vector<std::vector<std::string>> status;
    for (const Velmoran::UI::RecordedCall& call : screen.Calls())
        if (call.function == "ProgressSheetStatus")
            status.push_back(call.arguments);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back().at(0), "1024 KB / 3.0 MB - 0 B/s");
    EXPECT_EQ(status.back().at(1), "0.333333343");
    Velmoran::Streaming::ShutdownStreamingLayer();
}

// The installer's own data beside the updater: its manifest and the metainfo of its download, with
// the alignment length a streamed download needs. The manifest's server is never asked.
constexpr int64_t k_installerDataLength = 65536;
std::string InstallerManifest()
{
    return "server=s1\nlocation=http://127.0.0.1:1/\nmaxretry=1\nserverpath=p\npath=files/\ntransport=t\n"
           "md5size=4096\nsplitsize=1048576\n"
           "file=InstallerData.bin\nname=InstallerData.bin\npath=p\nsize=" +
           std::to_string(k_installerDataLength) + "\ntransportitem=t\n";
}
std::string InstallerMetaInfo(const std::string& announce)
{
    const std::string pieces(20 * (k_installerDataLength / 16384), '\0');
    return "d16:alignment lengthi16384e8:announce" + std::to_string(announce.size()) + ":" + announce +
           "4:infod6:lengthi" + std::to_string(k_installerDataLength) +
           "e4:name17:InstallerData.bin12:piece lengthi16384e6:pieces" + std::to_string(pieces.size()) + ":" +
           pieces + "ee";
}

// Start-up makes the streamed session of the installer's own data and leaves it unstarted; the
// install's start runs it in streaming mode over the layer's file, and at the end of the run its
// resume data rides on "Installer.tor" beside the updater.
TEST_F(InitializeTest, TheInstallerDataSessionIsMadeStreamedAndLeftForTheInstall)
{
    namespace D = Velmoran::Downloader;
    Velmoran::Testing::SilentTracker tracker; // the download runs, finding no peer
    MakeDataArchive("a.DRQ");
    WriteTextFile(m_bootstrap + "/Installer.mfil", InstallerManifest());
    const std::string metaInfo = InstallerMetaInfo(tracker.AnnounceURL());
    WriteTextFile(m_bootstrap + "/Installer.tor", metaInfo);
    Run({"--patchlist=a.DRQ"}); // it stops later, finding no game
    ASSERT_TRUE(Velmoran::Streaming::IsStreamingInitialized()) << Log();

    D::DownloaderHandle* session = GetDownloaderSession();
    ASSERT_NE(session, nullptr) << Log();
    EXPECT_NE(D::DownloaderIsIdle(session), 0);
    EXPECT_FALSE(D::StreamingRequestService::IsRunning());
    // Made, not signalled yet.
    EXPECT_EQ(Velmoran::Event::TimedWait(0, GetDownloaderCompletionEvent()), nullptr);

    StartStreamingDownloader();
    ASSERT_EQ(GetDownloaderSession(), session);
    D::DownloadStatus status;
    for (int i = 0; i < 1000 && !(D::DownloaderGetStatus(session, &status) && status.state == D::k_stateRunning);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(status.state, D::k_stateRunning);
    EXPECT_EQ(D::DownloaderIsIdle(session), 0);
    // Only a session in streaming mode serves the layer's requests.
    EXPECT_TRUE(D::StreamingRequestService::IsRunning());

    // A session that never ran may be held by a read waiting for the server that is not there.
    if (status.state != D::k_stateRunning)
        Velmoran::Streaming::ShutdownStreaming();
    SetStreaming(true);
    Shutdown();
    EXPECT_EQ(GetDownloaderSession(), nullptr);
    EXPECT_FALSE(D::StreamingRequestService::IsRunning());
    // Resume data on, carried by the metainfo file itself: its block follows the metainfo's bytes.
    const std::string carried = ReadTextFile(m_bootstrap + "/Installer.tor");
    EXPECT_GT(carried.size(), metaInfo.size());
    EXPECT_EQ(carried.substr(0, metaInfo.size()), metaInfo);
    Velmoran::Streaming::ShutdownStreamingLayer();
}

// A manifest that does not load stops the start.
TEST_F(InitializeTest, StreamedInstallerDataCannotStart)
{
    MakeDataArchive("a.DRQ");
    WriteTextFile(m_bootstrap + "/Installer.mfil", "manifest");
    EXPECT_FALSE(Run({"--patchlist=a.DRQ"}));
    EXPECT_NE(Log().find("  ERROR: Unable to initialize streaming."), std::string::npos) << Log();
    EXPECT_EQ(InstallerSymbols->Substitute("{InternalArchive}"), "?");
}

TEST_F(InitializeTest, BadOptionsAndAMissingPathAreNamed)
{
    MakeDataArchive("a.DRQ");
    EXPECT_FALSE(Run({"--nondestructiv=1", "--patchlist=a.DRQ"}));
    EXPECT_NE(Log().find("--nondestructiv=1"), std::string::npos) << Log();

    fs::remove(m_log);
    ResetStartupRecord();
    EXPECT_FALSE(Run({"--path=" + m_bootstrap + "/Missing.app", "--patchlist=a.DRQ"}));
    EXPECT_NE(Log().find("  ERROR: The file \"" + m_bootstrap + "/Missing.app\" does not exist."), std::string::npos)
        << Log();
}

TEST_F(InitializeTest, RelativePathOptionsAreReadFromTheStartingFolder)
{
    MakeDataArchive("a.DRQ");
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    EXPECT_FALSE(Run({"--errors=relative.log", "--path=bootstrap/OrhUpdater.app", "--patchlist=a.DRQ",
                      "--externalproductdataxml=data.xml"}));
    EXPECT_EQ(GetStartupOptions().errors, m_dir / "relative.log");
    EXPECT_EQ(GetStartupOptions().externalProductDataXml, m_dir / "data.xml");
    EXPECT_STREQ(GetBootstrapExecutable(), (m_dir / "bootstrap/OrhUpdater.app").c_str());
    EXPECT_TRUE(fs::exists(m_dir / "relative.log"));
}

// The private temporary folder is made once per process, so the case runs in a program of its
// own, started afresh: whichever test made the folder before, the case sees none.
TEST_F(InitializeTest, UnusableTemporaryFoldersStopStartUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MakeDataArchive("a.DRQ");
    const std::string notAFolder = m_dir / "file";
    WriteTextFile(notAFolder, "x");
    EXPECT_EXIT(
        {
            setenv("XDG_RUNTIME_DIR", notAFolder.c_str(), 1);
            setenv("TMPDIR", notAFolder.c_str(), 1);
            std::exit(Run({"--patchlist=a.DRQ", "--errors=/dev/stderr"}) ? 0 : 3);
        },
        ::testing::ExitedWithCode(3),
        "  ERROR: The updater's temporary data folder could not be created \\(Not a directory\\)\\.");
}

// What a candidate that is there but unusable says, before the localization is loaded: fixed
// texts naming the file, and nothing of the archive read.
TEST_F(InitializeTest, ADamagedOrUnauthenticPatchArchiveIsNamedAndNotRead)
{
    const std::string archive = m_bootstrap + "/orh-patch.DRQ";
    const auto truncate = [&](size_t size)
    {
        std::string bytes = ReadTextFile(archive);
        bytes.resize(std::min(size, bytes.size()));
        WriteTextFile(archive, bytes);
    };
    const auto overwriteHeader = [&]
    {
        std::string bytes = ReadTextFile(archive);
        std::fill_n(bytes.begin(), std::min<size_t>(64, bytes.size()), 'X');
        WriteTextFile(archive, bytes);
    };
    const auto unsign = [&]
    {
        fs::remove(archive);
        MakeArchive(archive, {{"InstallCD\\Global\\Unpack\\Localization.xml", k_localization},
                              {"InstallCD\\Global\\Unpack\\ProductData.xml", k_productData}});
    };
    const std::string damaged = "  ERROR: The patch file \"" + archive + "\" is damaged. Please try downloading it again.";
    const std::string unauthentic =
        "The patch file \"" + archive + "\" is corrupt or not authentic. Please try downloading it again.";
    struct Case
    {
        const char* name;
        std::function<void()> spoil;
        std::vector<std::string> options;
        std::string line;
    };
    const Case cases[] = {
        {"truncated", [&] { truncate(24); }, {}, damaged},
        {"empty", [&] { truncate(0); }, {}, damaged},
        {"header overwritten", overwriteHeader, {}, damaged},
        {"named by the patch list and empty", [&] { truncate(0); }, {"--patchlist=orh-patch.DRQ"}, damaged},
        {"not there", [&] { fs::remove(archive); }, {}, "  ERROR: There is no patch file to apply."},
        {"a folder", [&] { fs::remove(archive); fs::create_directory(archive); }, {},
         "  ERROR: There is no patch file to apply."},
        {"unsigned", unsign, {}, "  ERROR: " + unauthentic},
        {"unsigned, weaker check", unsign, {"--weaksignaturecheck=1"}, "WARNING: " + unauthentic},
        {"unsigned, named by the patch list", unsign, {"--patchlist=orh-patch.DRQ"}, "  ERROR: " + unauthentic},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(m_log);
        ResetStartupRecord();
        InstallerSymbols->Clear();
        InstallerProductData->Clear();
        fs::remove_all(archive);
        MakeDataArchive("orh-patch.DRQ");
        c.spoil();
        EXPECT_FALSE(Run(c.options));
        const std::string log = Log();
        EXPECT_NE(log.find(c.line + "\r\n"), std::string::npos) << log;
        EXPECT_EQ(log.find('{'), std::string::npos) << log;
        EXPECT_EQ(CountOccurrences(log, "ERROR:") + CountOccurrences(log, "WARNING:"), 1u) << log;
        // Refused before any table was read: the product data names what the run fetches.
        EXPECT_FALSE(InstallerProductData->HasSymbol("ProductName"));
        EXPECT_EQ(InstallerSymbols->Substitute("{InternalArchive}"), "?");
    }
}

TEST_F(InitializeTest, SoundsOfTheInternalArchiveResolveToTheirWaveDecoding)
{
    const Velmoran::Testing::ClickSound& sound = Velmoran::Testing::ClickSound::Get();
    ASSERT_TRUE(sound.m_made);
    MakeDataArchive("a.DRQ", {{"InstallCD\\Global\\Unpack\\Sounds\\Click.ogg", sound.m_ogg}});
    EXPECT_FALSE(Run({"--patchlist=a.DRQ"}));
    InstallerStatus status;
    const std::string path = ResolveResource("Sounds\\Click.wav", status);
    EXPECT_EQ(status, InstallerStatus());
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(ReadTextFile(path), ReadTextFile(sound.Reference()));
}

} // namespace
