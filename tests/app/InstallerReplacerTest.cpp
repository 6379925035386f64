#include "installer/app/InstallerReplacerInternal.h"

#include "core/Log.h"
#include "core/MacServices.h"
#include "installer/app/InstallerApplicationInternal.h"
#include "installer/app/InstallerShutdownInternal.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/services/SymbolTable.h"
#include "platform/Bundle.h"
#include "tests/support/BuildKey.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::BackgroundProgram;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

// The replacement log's path is kept for the life of the process, so the whole program shares
// one data folder.
class DataFolder : public ::testing::Environment
{
public:
    void SetUp() override { setenv("XDG_DATA_HOME", (Dir() / "data").c_str(), 1); }

private:
    static TempDir& Dir()
    {
        static TempDir s_dir;
        return s_dir;
    }
};

const auto* const s_environment = ::testing::AddGlobalTestEnvironment(new DataFolder);

std::string Plist(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>VelmoranFileVersion</key><string>" +
           version + "</string></dict></plist>\n";
}

// The download's temporary folders still present (this process's own temporary area).
size_t TemporaryDownloads()
{
    char chewable[1024];
    if (!GetChewableItemsFolder(chewable, sizeof chewable) || !fs::exists(std::string(chewable) + "/Velmoran"))
        return 0;
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(std::string(chewable) + "/Velmoran"))
        count += entry.path().filename().string().starts_with("Installer_") ? 1 : 0;
    return count;
}

::testing::AssertionResult WaitForFile(const std::string& path)
{
    return Velmoran::Testing::WaitFor([&] { return fs::exists(path); }, std::chrono::seconds(30), path);
}

// True when each text appears in the log after the one before it.
::testing::AssertionResult InOrder(const std::string& log, const std::vector<std::string>& texts)
{
    size_t at = 0;
    for (const std::string& text : texts)
    {
        const size_t found = log.find(text, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "no \"" << text << "\" in order in:\n" << log;
        at = found + text.size();
    }
    return ::testing::AssertionSuccess();
}

class InstallerReplacer : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        fs::remove_all(GetReplacementsFolder(""));
        ResetReplacementLookup();
        InstallerProductDefs->SetSymbol("ProductCode", "Orh");
    }

    void TearDown() override
    {
        ResetReplacementLookup();
    }

    // The text the replacement log gained since the last call.
    std::string NewLogText()
    {
        Velmoran::Log::Flush(k_replacementLogId);
        const std::string path = GetReplacementLogPath();
        const std::string all = fs::exists(path) ? ReadTextFile(path) : std::string();
        const std::string added = all.size() >= m_logSeen ? all.substr(m_logSeen) : all;
        m_logSeen = all.size();
        return added;
    }

    // A stored replacement folder with a bundle of that version.
    std::string Store(const std::string& name, mode_t mode = 0755)
    {
        const std::string folder = GetReplacementsFolder("Orh") + "/" + name;
        MakeFolders(folder + "/Installer.app/Contents");
        WriteTextFile(folder + "/Installer.app/Contents/Info.plist", Plist(name.substr(0, name.find(".inc"))));
        chmod(folder.c_str(), mode);
        return folder + "/Installer.app";
    }

    // A stored replacement whose program, a script, writes its name to the launch record.
    std::string StoreProgram(const std::string& version, const std::string& name)
    {
        const std::string bundle = Store(version);
        MakeFolders(bundle + "/Contents/MacOS");
        const std::string program = bundle + "/Contents/MacOS/Installer";
        WriteTextFile(program, "#!/bin/sh\necho " + name + " > '" + Launched() + ".part' && mv '" + Launched() +
                                   ".part' '" + Launched() + "'\n");
        chmod(program.c_str(), 0755);
        return bundle;
    }
    std::string Launched() const { return m_dir / "launched.txt"; }

    TempDir m_dir;
    size_t m_logSeen = 0;
};

TEST(LookupTemplate, OnlyAProductABuildAndAPlatform)
{
    struct Case
    {
        const char* text;
        bool usable;
    };
    const Case cases[] = {
        {"http://host/lookup?code=%s&build=%d&os=%s", true},
        {"http://host/%s/%d/%s?100%%", true},
        {"http://host/%s%n", false},
        {"http://host/%s/%s/%d", false},
        {"http://host/%s/%d", false},
        {"http://host/%s/%d/%s/%s", false},
        {"http://host/%s/%5d/%s", false},
        {"http://host/%s/%d/%s%", false},
        {"http://host/", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsLookupTemplate(c.text), c.usable);
    }
}

TEST_F(InstallerReplacer, TheNewestTrustedVersionFolderWins)
{
    EXPECT_EQ(FindNewestLocalReplacement("Orh"), "");
    Store("1.2.0.5");
    const std::string newest = Store("1.10.0.1");
    Store("junk");
    Store("9.0.0.0.incoming");
    Store("7.0.0.0", 0777);
    WriteTextFile(GetReplacementsFolder("Orh") + "/8.0.0.0", "a file");
    EXPECT_EQ(FindNewestLocalReplacement("Orh"), newest);
    EXPECT_TRUE(InOrder(NewLogText(), {"Ignoring '" + GetReplacementsFolder("Orh") + "/7.0.0.0'"}));
    EXPECT_EQ(FindNewestLocalReplacement("Other"), "");

    // The running program has no bundle version, so any valid one is newer; an equal one is not.
    InstallerProductDefs->SetSymbol("ProductCode", "Missing");
    EXPECT_FALSE(LaunchReplacementInstaller());
    EXPECT_TRUE(InOrder(NewLogText(), {"No local replacement installer.\n"}));
}

// Every level from the user data folder down to the program is checked on what was opened; one
// that fails is named in the log and nothing is launched.
TEST_F(InstallerReplacer, OnlyAProgramWhoseEveryFolderIsThePlayersAloneIsLaunched)
{
    const std::string vendor = fs::path(GetReplacementsFolder("")).parent_path();
    const std::string bundle = GetReplacementsFolder("Orh") + "/9.0.0.2/Installer.app";
    const std::string program = bundle + "/Contents/MacOS/Installer";
    const bool root = geteuid() == 0;
    struct Case
    {
        const char* name;
        std::function<void()> change;
        std::string refusal; // "" for a launch
    };
    const Case cases[] = {
        {"all the player's", [] {}, ""},
        {"an ancestor writable by others", [&] { chmod(vendor.c_str(), 0777); },
         "Ignoring '" + vendor + "': it can be written by other users.\n"},
        {"Contents writable by group", [&] { chmod((bundle + "/Contents").c_str(), 0775); },
         "Ignoring '" + bundle + "/Contents': it can be written by other users.\n"},
        {"MacOS writable by group", [&] { chmod((bundle + "/Contents/MacOS").c_str(), 0770); },
         "Ignoring '" + bundle + "/Contents/MacOS': it can be written by other users.\n"},
        {"the program a link",
         [&]
         {
             fs::rename(program, m_dir / "elsewhere");
             fs::create_symlink(m_dir / "elsewhere", program);
         },
         "Ignoring '" + program + "': it is a symbolic link.\n"},
        {"the bundle a link",
         [&]
         {
             fs::rename(bundle, m_dir / "Elsewhere.app");
             fs::create_symlink(m_dir / "Elsewhere.app", bundle);
         },
         "Ignoring '" + bundle + "': it is a symbolic link.\n"},
        {"the program owned by another user", [&] { (void)!chown(program.c_str(), 65534, 65534); },
         root ? "Ignoring '" + program + "': it is owned by another user.\n" : std::string()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (!root && std::string(c.name).find("another user") != std::string::npos)
            continue; // only root can give a file away
        fs::remove_all(GetReplacementsFolder("Orh"));
        fs::remove(Launched());
        StoreProgram("9.0.0.2", "stored");
        NewLogText();
        c.change();
        const bool launched = LaunchReplacementInstaller();
        const std::string log = NewLogText();
        chmod(vendor.c_str(), 0700);
        EXPECT_EQ(launched, c.refusal.empty()) << log;
        if (c.refusal.empty())
        {
            ASSERT_TRUE(WaitForFile(Launched()));
            EXPECT_EQ(ReadTextFile(Launched()), "stored\n");
        }
        else
        {
            EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
            EXPECT_EQ(log.find("Launching"), std::string::npos) << log;
        }
        ResetReplacementLookup();
    }
}

// A bundle renamed into the checked one's place before the launch changes nothing: what runs is
// the program that was checked, not the one its path names by then.
TEST_F(InstallerReplacer, TheLaunchedProgramIsTheCheckedOne)
{
    const std::string folder = GetReplacementsFolder("Orh");
    const std::string checked = StoreProgram("9.0.0.2", "checked");
    StoredReplacement found;
    OpenNewestLocalReplacement("Orh", found);
    ASSERT_EQ(found.Path(), checked);
    fs::rename(folder + "/9.0.0.2", folder + "/aside");
    // A program the check would refuse: a link to another's.
    StoreProgram("9.0.0.2", "swapped");
    fs::rename(checked + "/Contents/MacOS/Installer", m_dir / "swapped");
    fs::create_symlink(m_dir / "swapped", checked + "/Contents/MacOS/Installer");
    ASSERT_TRUE(LaunchStoredReplacement(found));
    ASSERT_TRUE(WaitForFile(Launched()));
    EXPECT_EQ(ReadTextFile(Launched()), "checked\n");
}

TEST_F(InstallerReplacer, TheRelaunchKeepsTheArgumentsWithoutQuotes)
{
    if (const char* record = std::getenv("VELMORAN_RELAUNCH_RECORD"))
    {
        WriteTextFile(record, BuildRelaunchArguments());
        return;
    }
    struct Case
    {
        std::vector<std::string> arguments;
        std::string expected; // after the filter argument
    };
    const Case cases[] = {
        {{"--errors=\"/tmp/a b\"", "plain"}, "\n--errors=/tmp/a b\nplain"},
        {{"--PATH=/games/patch.DRQ"}, "\n--PATH=/games/patch.DRQ"},
    };
    const std::string program = m_dir / "test-program";
    fs::copy_file("/proc/self/exe", program);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        const std::string record = m_dir / "arguments.txt";
        std::vector<std::string> argv = {program, "--gtest_filter=InstallerReplacer.TheRelaunch*"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        setenv("VELMORAN_RELAUNCH_RECORD", record.c_str(), 1);
        const auto result = Velmoran::Testing::RunProgram(argv);
        unsetenv("VELMORAN_RELAUNCH_RECORD");
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(ReadTextFile(record), "--gtest_filter=InstallerReplacer.TheRelaunch*" + c.expected);
    }
}

// The web side: a lookup page and the archives it may point at.
class ReplacementDownload : public InstallerReplacer
{
protected:
    void SetUp() override
    {
        InstallerReplacer::SetUp();
        m_site = m_dir / "site";
        MakeFolders(m_site);
        m_launched = m_dir / "launched.txt";
        const std::vector<Velmoran::Testing::ArchivedFile> files = {
            {"Installer.app\\Contents\\Info.plist", Plist("9.0.0.2")},
            // Written aside, then renamed: the test waits for the name.
            {"Installer.app\\Contents\\MacOS\\Installer",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + m_launched + ".part' && mv '" + m_launched + ".part' '" +
                 m_launched + "'\n"},
            {"prepatch.lst", "extract Installer.app\\Contents\\Info.plist\r\n"
                             "extract Installer.app\\Contents\\MacOS\\Installer\r\n"},
        };
        Velmoran::Testing::MakeArchive(m_site + "/unsigned.DRQ", files);
        Velmoran::Testing::MakeArchive(m_site + "/replacement.DRQ", files);
        Velmoran::Testing::SignWithBuildKey(m_site + "/replacement.DRQ");
        // One byte of the signature changed: the archive still opens, but is not proven signed.
        Velmoran::Testing::Bytes bytes = Velmoran::Testing::ReadBytes(m_site + "/replacement.DRQ");
        bytes[bytes.size() - 10] ^= 0x01;
        Velmoran::Testing::WriteBytes(m_site + "/changed.DRQ", bytes);
        m_server = std::make_unique<BackgroundProgram>(std::vector<std::string>{
            "python3", std::string(VELMORAN_TEST_DIR) + "/fixtures/replacement_server.py", m_site,
            m_dir / "requests.log"});
        const std::string port = m_server->ReadLine();
        ASSERT_FALSE(port.empty());
        m_base = "http://127.0.0.1:" + port;
        WriteTextFile(m_dir / "requests.log", "");
    }

    void Publish(const std::string& archivePath)
    {
        WriteTextFile(m_site + "/lookup", m_base + archivePath + "\r\nnot this line\r\n");
        InstallerProductData->SetSymbol("ReplacementInstallerURL", m_base + "/lookup?code=%s&build=%d&os=%s");
    }

    std::string Stored() const { return GetReplacementsFolder("Orh") + "/9.0.0.2"; }

    std::string m_site;
    std::string m_launched;
    std::string m_base;
    std::unique_ptr<BackgroundProgram> m_server;
};

TEST_F(ReplacementDownload, ASignedReplacementIsStoredAndLaunched)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    Publish("/replacement.DRQ");
    EXPECT_EQ(DownloadReplacementInstaller(), 1u);
    EXPECT_TRUE(HandedOverToReplacement());
    const std::string lookup = m_base + "/lookup?code=Orh&build=-1&os=OSX";
    EXPECT_TRUE(InOrder(NewLogText(),
                        {"Looking for replacement installer information at '" + lookup + "'.\n",
                         "Downloading from '" + m_base + "/replacement.DRQ' to '", "File download succeeded.\n",
                         "Prepatch file parsing succeeded.\n", "Removed darqa archive '",
                         "Replacement installer's version is '9.0.0.2'.\n",
                         "Replacement installer folder is '" + GetReplacementsFolder("Orh") + "'.\n",
                         "Moving replacement installer to '" + Stored() + "'.\n", "Move succeeded.\n", "Success!\n",
                         "Launching replacement installer version '9.0.0.2' at '" + Stored() + "/Installer.app'.\n"}));
    EXPECT_TRUE(InOrder(ReadTextFile(m_dir / "requests.log"),
                        {"/lookup?code=Orh&build=-1&os=OSX\n", "/replacement.DRQ\n"}));
    struct stat info = {};
    ASSERT_EQ(stat((Stored() + "/Installer.app/Contents/MacOS/Installer").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(Stored() + "/replacement-installer.DRQ"));
    EXPECT_FALSE(fs::exists(Stored() + ".incoming"));
    EXPECT_EQ(TemporaryDownloads(), 0u);
    ASSERT_TRUE(WaitForFile(m_launched));
    EXPECT_TRUE(InOrder(ReadTextFile(m_launched), {BuildRelaunchArguments()}));

    // The next start finds it at once; the same version published again is not stored twice.
    fs::remove(m_launched);
    EXPECT_EQ(FindNewestLocalReplacement("Orh"), Stored() + "/Installer.app");
    EXPECT_TRUE(LaunchReplacementInstaller());
    EXPECT_TRUE(WaitForFile(m_launched));
    ResetReplacementLookup();
    EXPECT_EQ(DownloadReplacementInstaller(), 0u);
    EXPECT_TRUE(InOrder(NewLogText(), {"Failed to move replacement installer from '"}));
}

TEST_F(ReplacementDownload, AFailedStepStoresNothing)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    using Velmoran::Testing::FaultInjectingFileLayer;
    // A request the file layer refuses once: its operation and the end of its path.
    struct Fault
    {
        uint32_t operation = 0;
        std::string pathEnd;
    };
    struct Case
    {
        const char* label;
        std::string archivePath; // published on the lookup page; "" keeps the template below
        std::string form;        // the template when no archive is published
        std::vector<std::string> lines;
        Fault fault = {};
        bool leftover = false; // an earlier run's ".incoming" folder, with a file in it
    };
    const std::string moved = "Moving replacement installer to '" + Stored() + "'.\n";
    const Case cases[] = {
        {"unsigned", "/unsigned.DRQ", "",
         {"File download succeeded.\n", "Failed to authenticate archive.\n", "Prepatch file parsing failed!\n"}},
        {"one byte changed", "/changed.DRQ", "",
         {"File download succeeded.\n", "Failed to authenticate archive.\n", "Prepatch file parsing failed!\n"}},
        {"not found", "/missing.DRQ", "", {"File download failed (HTTP error 404).\n"}},
        {"cut short", "/cut", "", {"File download failed.\n"}},
        {"an error page", "", "/error?%s%d%s", {"Replacement lookup failed (HTTP error 500).\n"}},
        {"nothing published", "", "/nocontent?%s%d%s", {"Looking for replacement installer information at '"}},
        {"a template that writes", "", "/lookup%s%n", {"does not take a product code"}},
        // A folder inside the bundle left with the modes it came with.
        {"the modes' walk stops part-way", "/replacement.DRQ", "",
         {"Replacement installer folder is '", "Failed to create replacement installer folder at '"},
         {Velmoran::File::k_opProcessDir, "/Installer.app/Contents"}},
        {"an earlier run's leftover cannot be removed", "/replacement.DRQ", "",
         {moved, "Failed to move replacement installer from '"},
         {Velmoran::File::k_opDelete, ".incoming/left"},
         true},
    };
    FaultInjectingFileLayer::Install();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ResetReplacementLookup();
        if (!c.archivePath.empty())
            Publish(c.archivePath);
        else
            InstallerProductData->SetSymbol("ReplacementInstallerURL", m_base + c.form);
        if (c.leftover)
        {
            MakeFolders(Stored() + ".incoming");
            WriteTextFile(Stored() + ".incoming/left", "");
        }
        bool refused = false;
        if (c.fault.operation != 0)
            FaultInjectingFileLayer::SetHook(
                [&](const Velmoran::File::FileStackRequest& request, int32_t*)
                {
                    if (refused || request.operation != c.fault.operation || request.path == nullptr ||
                        !std::string_view(request.path).ends_with(c.fault.pathEnd))
                        return false;
                    return refused = true;
                });
        EXPECT_EQ(DownloadReplacementInstaller(), 0u);
        FaultInjectingFileLayer::Disarm();
        EXPECT_EQ(refused, c.fault.operation != 0);
        if (c.leftover)
        {
            EXPECT_TRUE(fs::exists(Stored() + ".incoming/left"));
            fs::remove_all(Stored() + ".incoming");
        }
        const std::string log = NewLogText();
        EXPECT_TRUE(InOrder(log, c.lines));
        EXPECT_EQ(log.find("Success!"), std::string::npos);
        EXPECT_FALSE(fs::exists(Stored()));
        EXPECT_FALSE(HandedOverToReplacement());
        EXPECT_EQ(TemporaryDownloads(), 0u);
    }
    EXPECT_EQ(ReadTextFile(m_dir / "requests.log").find("%n"), std::string::npos);
    EXPECT_EQ(ReadTextFile(m_dir / "requests.log").find("/lookup\n"), std::string::npos);

    ResetReplacementLookup();
    InstallerProductData->Clear();
    EXPECT_EQ(DownloadReplacementInstaller(), 0u);
    EXPECT_TRUE(InOrder(NewLogText(), {"This installer's data does not support downloadable replacements.\n"}));
}

} // namespace

namespace
{

mode_t ModeOf(const std::string& path)
{
    struct stat info = {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(ReplacementDownload, UnderAGroupFriendlyUmaskTheStoredReplacementIsTrustedAtTheNextStart)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    Publish("/replacement.DRQ");
    const mode_t before = umask(002);
    const uint32_t stored = DownloadReplacementInstaller();
    umask(before);
    ASSERT_EQ(stored, 1u) << NewLogText();
    struct Case
    {
        std::string path;
        mode_t mode;
    };
    const Case cases[] = {
        {GetReplacementsFolder(""), 0700},
        {GetReplacementsFolder("Orh"), 0700},
        {Stored(), 0700},
        {Stored() + "/Installer.app", 0700},
        {Stored() + "/Installer.app/Contents/MacOS", 0700},
        {Stored() + "/Installer.app/Contents/Info.plist", 0644},
        {Stored() + "/Installer.app/Contents/MacOS/Installer", 0755},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ModeOf(c.path), c.mode);
    }
    NewLogText();
    EXPECT_EQ(FindNewestLocalReplacement("Orh"), Stored() + "/Installer.app");
    const std::string text = NewLogText();
    EXPECT_EQ(text.find("Ignoring"), std::string::npos) << text;
}

TEST_F(ReplacementDownload, AVersionFoundNotNewerIsNotFetchedAgainUntilTheLookupNamesAnother)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    // This installer is as new as the published one.
    const std::string bundle = m_dir / "Running.app";
    MakeFolders(bundle + "/Contents");
    WriteTextFile(bundle + "/Contents/Info.plist", Plist("9.0.0.2"));
    Velmoran::Platform::SetApplicationBundlePath(bundle);
    fs::copy_file(m_site + "/replacement.DRQ", m_site + "/other.DRQ");
    struct Case
    {
        const char* label;
        std::string published;
        std::vector<std::string> lines;
        bool fetched;
    };
    const Case cases[] = {
        {"the first time", "/replacement.DRQ",
         {"Replacement installer's version is '9.0.0.2'.\n",
          "Replacement installer (9.0.0.2) is not newer than this installer (9.0.0.2).  Not storing it.\n"},
         true},
        {"the same answer again", "/replacement.DRQ",
         {"The replacement installer at '" + m_base + "/replacement.DRQ' was found not newer than this installer.  "
                                                      "Not downloading it again.\n"},
         false},
        {"another answer", "/other.DRQ", {"Not storing it.\n"}, true},
        {"that one again", "/other.DRQ", {"Not downloading it again.\n"}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ResetReplacementLookup();
        Publish(c.published);
        WriteTextFile(m_dir / "requests.log", "");
        EXPECT_EQ(DownloadReplacementInstaller(), 0u);
        EXPECT_TRUE(InOrder(NewLogText(), c.lines));
        EXPECT_EQ(ReadTextFile(m_dir / "requests.log").find(c.published + "\n") != std::string::npos, c.fetched);
        EXPECT_FALSE(fs::exists(Stored()));
        EXPECT_EQ(TemporaryDownloads(), 0u);
        EXPECT_EQ(ModeOf(GetReplacementsFolder("Orh") + "/NotNewer.txt"), 0600u);
    }
    // A record another account could have written is not believed.
    ASSERT_EQ(chmod((GetReplacementsFolder("Orh") + "/NotNewer.txt").c_str(), 0622), 0);
    ResetReplacementLookup();
    EXPECT_EQ(DownloadReplacementInstaller(), 0u);
    EXPECT_TRUE(InOrder(NewLogText(), {"NotNewer.txt': it can be written by other users.\n", "Not storing it.\n"}));
    Velmoran::Platform::SetApplicationBundlePath("");
}

TEST_F(ReplacementDownload, ShutdownEndsADownloadUnderWayBeforeTheTemporaryFolderGoes)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    Publish("/replacement.DRQ");
    // The server holds the archive back for a minute; a shutdown that waited it out would store it.
    WriteTextFile(m_site + "/replacement.DRQ.hold", "");
    StartReplacementInstallerLookup();
    ASSERT_TRUE(Velmoran::Testing::WaitFor(
        [&] { return ReadTextFile(m_dir / "requests.log").find("/replacement.DRQ\n") != std::string::npos; },
        std::chrono::seconds(30), "the archive's request"));
    char chewable[1024];
    ASSERT_TRUE(GetChewableItemsFolder(chewable, sizeof chewable));
    Shutdown();
    EXPECT_TRUE(InOrder(NewLogText(), {"Downloading from '", "File download failed"}));
    EXPECT_EQ(TemporaryDownloads(), 0u);
    EXPECT_FALSE(fs::exists(Stored()));
    RunDeleteOnExitQueue();
    EXPECT_FALSE(fs::exists(chewable));
}

} // namespace
