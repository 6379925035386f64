// The end of the run: the launch a file list asked for, the registry-compatibility values written
// only now, and the private temporary data removed to its last folder at termination.
#include "core/Event.h"
#include "core/MacServices.h"
#include "downloader/DownloaderApi.h"
#include "installer/app/InstallerApplicationInternal.h"
#include "installer/app/InstallerShutdownInternal.h"
#include "installer/app/TrackerInternal.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/services/InstallerResources.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/KRegCompat.h"
#include "installer/services/StreamingControl.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "streaming/StreamingLayer.h"
#include "tests/app/PrivateTemporaryFolder.h"
#include "tests/app/SilentTracker.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::ReadTree;
using Velmoran::Testing::ShowTree;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

bool WaitForFile(const std::string& path)
{
    // Only ends a hang: the launched program runs as soon as it is started.
    for (int i = 0; i < 3000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
}

size_t CountEntries(const std::string& folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder))
        ++count;
    return count;
}

class ShutdownTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        ResetStartupRecord();
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        InstallerLocalization->SetSymbol("CouldntOpenFile%s", "The file %s could not be opened.");
        InstallerLocalization->SetSymbol("UnableToLoadData", "Unable to load data");
        InstallerLocalization->SetSymbol("OK", "OK");
        SetStartupOptions({.errors = m_dir / "messages.log"});
    }
    void TearDown() override
    {
        ResetStartupRecord();
    }

    // A bundle whose program records that it ran.
    std::string MakeBundle(const std::string& name)
    {
        const std::string bundle = m_dir / (name + ".app");
        const std::string program = bundle + "/Contents/MacOS/" + name;
        MakeFolders(bundle + "/Contents/MacOS");
        WriteTextFile(program, "#!/bin/sh\necho ran > '" + (m_dir / name) + ".ran'\n");
        chmod(program.c_str(), 0755);
        return bundle;
    }
    std::string Log() const
    {
        return fs::exists(m_dir / "messages.log") ? ReadTextFile(m_dir / "messages.log") : std::string();
    }

    TempDir m_dir;
};

TEST_F(ShutdownTest, OnlyTheLaterLaunchPathRuns)
{
    SetLaunchOnShutdownPath(MakeBundle("First"));
    SetLaunchOnShutdownPath(MakeBundle("Second"));
    Shutdown();
    EXPECT_TRUE(WaitForFile(m_dir / "Second.ran"));
    EXPECT_FALSE(fs::exists(m_dir / "First.ran"));
    EXPECT_EQ(Log(), "");
    RunDeleteOnExitQueue();
}

TEST_F(ShutdownTest, AFailedLaunchIsShown)
{
    const std::string missing = m_dir / "Missing.app";
    SetLaunchOnShutdownPath(missing);
    Shutdown();
    EXPECT_NE(Log().find("  ERROR: The file " + missing + " could not be opened."), std::string::npos) << Log();
    RunDeleteOnExitQueue();
}

// Streaming stops, and the statistics reports end, only when the game itself was streamed.
TEST_F(ShutdownTest, StreamingStopsOnlyWhenTheGameIsStreamed)
{
    Velmoran::Testing::SilentTracker tracker;
    Tracker::SetTestSettings({.m_announceURL = tracker.AnnounceURL(), .m_timeoutMilliseconds = 100});
    Tracker::SetLanguage("enGB");
    ASSERT_TRUE(Velmoran::Streaming::InitializeStreaming(nullptr, nullptr, nullptr, nullptr, 0));
    Shutdown();
    EXPECT_TRUE(Velmoran::Streaming::IsStreamingInitialized()); // the installer's own data
    Tracker::ReportStatus(2, 0, 0);
    EXPECT_GE(tracker.Connections(), 1);
    SetStreaming(true);
    Shutdown();
    EXPECT_FALSE(Velmoran::Streaming::IsStreamingInitialized());
    Tracker::ReportStatus(2, 0, 0);
    EXPECT_EQ(tracker.Connections(), 0);
    Tracker::SetTestSettings({});
    Velmoran::Streaming::ShutdownStreamingLayer();
    RunDeleteOnExitQueue();
}

TEST_F(ShutdownTest, RegistryValuesReachTheDiskOnlyAtShutdown)
{
    ASSERT_EQ(KRegSaveString("Software\\Velmoran\\Orrenhold", "InstallPath", Velmoran::k_regRootUser, "/games/x", 0),
              1);
    MakeFolders(m_dir / "config");
    EXPECT_EQ(CountEntries(m_dir / "config"), 0u);
    Shutdown();
    EXPECT_GT(CountEntries(m_dir / "config"), 0u);
    char value[64] = {};
    ASSERT_EQ(KRegLoadString("Software\\Velmoran\\Orrenhold", "InstallPath", Velmoran::k_regRootUser, value,
                             sizeof value),
              1);
    EXPECT_STREQ(value, "/games/x");
    RunDeleteOnExitQueue();
}

TEST_F(ShutdownTest, TheTemporaryDataGoesChildrenFirst)
{
    const std::string folder = ToNativePath(GetTemporaryDataFolder());
    ASSERT_FALSE(folder.empty());
    MakeFolders(folder + "Pages/Images/Small");
    WriteTextFile(folder + "Pages/Images/Small/a.png", "a");
    WriteTextFile(folder + "Pages/index.html", "b");
    WriteTextFile(folder + "InstallerFileList.xml", "c");
    MakeFolders(m_dir / "outside");
    WriteTextFile(m_dir / "outside/kept.txt", "d");
    fs::create_directory_symlink(m_dir / "outside", folder + "Pages/link");
    Shutdown();
    EXPECT_TRUE(fs::exists(folder));
    RunDeleteOnExitQueue();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(ReadTextFile(m_dir / "outside/kept.txt"), "d");
    // The private folder it was made in goes with it.
    EXPECT_FALSE(fs::exists(fs::path(folder).parent_path().parent_path()));
}

TEST_F(ShutdownTest, TheParentOfFinishedDownloadsGoesWithThePrivateFolder)
{
    char download[1024] = {};
    ASSERT_TRUE(GetTemporaryFolder("Installer", download, sizeof download));
    const fs::path privateFolder = fs::path(download).parent_path().parent_path();
    fs::remove(download);
    Shutdown();
    RunDeleteOnExitQueue();
    EXPECT_FALSE(fs::exists(privateFolder)) << ShowTree(ReadTree(privateFolder));
}

TEST_F(ShutdownTest, QueuedFilesGoBeforeFoldersAndAFolderThatIsNotEmptyStays)
{
    MakeFolders(m_dir / "a/b");
    MakeFolders(m_dir / "kept");
    WriteTextFile(m_dir / "a/b/file", "x");
    WriteTextFile(m_dir / "kept/unqueued", "y");
    InstallerDeleteOnExit(m_dir / "a");
    InstallerDeleteOnExit(m_dir / "kept");
    InstallerDeleteOnExit(m_dir / "a/b");
    InstallerDeleteOnExit(m_dir / "a/b/file");
    InstallerDeleteOnExit(m_dir / "nothing");
    RunDeleteOnExitQueue();
    EXPECT_FALSE(fs::exists(m_dir / "a/b"));
    // Folders go in queue order: "a" came before its child and so still held it.
    EXPECT_TRUE(fs::exists(m_dir / "a"));
    EXPECT_TRUE(fs::exists(m_dir / "kept/unqueued"));
}

// A trackerless download: a started session ends its run by itself (no tracker to ask) and stays
// not idle.
std::string MakeTrackerlessMetaInfo(const TempDir& dir)
{
    MakeFolders(dir / "source");
    WriteTextFile(dir / "source/payload.bin", std::string(65536, 'v'));
    const Velmoran::Testing::ProgramResult made = Velmoran::Testing::RunProgram(
        {"mktorrent", "-l", "15", "-o", dir / "Installer.tor", dir / "source/payload.bin"}, {.seconds = 60});
    EXPECT_EQ(made.status, 0) << made.output;
    return dir / "Installer.tor";
}

// The session of the installer's own data at the end of a streamed game's run: one that ran is
// stopped and waited for, an idle one only destroyed, each after the pause; one the downloader
// refused to start is already gone. Streaming stops after it in every case.
TEST_F(ShutdownTest, TheDownloaderSessionGoesBeforeStreaming)
{
    namespace D = Velmoran::Downloader;
    const std::string metaInfo = MakeTrackerlessMetaInfo(m_dir);
    MakeFolders(m_dir / "save");
    enum class Road
    {
        NeverStarted,
        Started,
        RefusedAtStart,
    };
    const struct
    {
        const char* name;
        Road road;
    } rows[] = {
        {"never started", Road::NeverStarted},
        {"started, ended by itself", Road::Started},
        {"refused at the start", Road::RefusedAtStart},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ResetStartupRecord();
        SetStartupOptions({.errors = m_dir / "messages.log"});
        ASSERT_TRUE(Velmoran::Streaming::InitializeStreaming(nullptr, nullptr, nullptr, nullptr, 0));
        SetStreaming(true);
        ASSERT_EQ(D::DownloaderInit(), 1);
        D::DownloaderHandle* session = D::DownloaderCreateSession(metaInfo.c_str(), (m_dir / "save").c_str());
        ASSERT_NE(session, nullptr);
        ASSERT_NE(Velmoran::Event::Create(GetDownloaderCompletionEvent()), nullptr);
        SetDownloaderSession(session);
        PauseStreamingDownloader(); // not started yet: only a word

        if (row.road == Road::RefusedAtStart)
        {
            D::DownloaderShutdown();
            StartStreamingDownloader();
            EXPECT_EQ(GetDownloaderSession(), nullptr) << "destroyed and forgotten";
        }
        else if (row.road == Road::Started)
        {
            StartStreamingDownloader();
            ASSERT_EQ(GetDownloaderSession(), session);
            for (int i = 0; i < 3000 && D::DownloaderIsIdle(session) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(D::DownloaderIsIdle(session), 0);
            StartStreamingDownloader(); // a session that ran is resumed, not added again
            PauseStreamingDownloader();
            EXPECT_EQ(GetDownloaderSession(), session);
        }
        const auto begin = std::chrono::steady_clock::now();
        Shutdown();
        if (row.road != Road::RefusedAtStart)
        {
            EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
        }
        EXPECT_EQ(GetDownloaderSession(), nullptr);
        EXPECT_FALSE(Velmoran::Streaming::IsStreamingInitialized());
        Velmoran::Streaming::ShutdownStreamingLayer();
        RunDeleteOnExitQueue();
    }
}

} // namespace
