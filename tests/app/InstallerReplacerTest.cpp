/*
 * Exercises how an installer finds, checks, downloads, stores and launches a newer copy of itself.
 * The base fixture builds stored bundles by hand in a shared data folder; the derived one adds a
 * local web server with signed, unsigned and altered archives. The tests run one step or the whole
 * download, then compare the log's new text, the files left on disk and the requests the server
 * saw. The log, the symbol tables and the lookup state outlive a single test, so lookups must be
 * reset between runs and the log flushed before it is read.
 */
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
#include "tests/support/ProcessMemory.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
    // Global environments are set up before the first test runs, so the variable is in place
    // before a test can ask for the log's path.
    void SetUp() override { setenv("XDG_DATA_HOME", (Dir() / "data").c_str(), 1); }

private:
    // Made at first use and kept until the process ends, because XDG_DATA_HOME goes on pointing
    // into it after every test.
    static TempDir& Dir()
    {
        static TempDir s_dir;
        return s_dir;
    }
};

// Registered from a variable's initializer, so that it happens before the tests are started.
// GoogleTest takes ownership of the object; it must not be deleted here.
const auto* const s_environment = ::testing::AddGlobalTestEnvironment(new DataFolder);

// The identifier of the running installer's bundle. A downloaded bundle with a different one is
// not stored.
constexpr const char* k_product = "com.velmoran.OrhUpdater";

// An installer bundle's property list; an empty version or identifier leaves its key out.
std::string Plist(const std::string& version, const std::string& identifier = k_product)
{
    std::string keys;
    // The values go in as they stand, without XML escaping, so they must hold no markup
    // characters.
    if (!identifier.empty())
        keys += "<key>CFBundleIdentifier</key><string>" + identifier + "</string>";
    if (!version.empty())
        keys += "<key>VelmoranFileVersion</key><string>" + version + "</string>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + keys + "</dict></plist>\n";
}

// The download folders still present beside the stored replacements.
size_t TemporaryDownloads()
{
    const std::string folder = GetReplacementsFolder("Orh");
    // Nothing may have been stored yet, and a directory_iterator on a missing folder would throw.
    if (!fs::exists(folder))
        return 0;
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        count += entry.path().filename().string().starts_with("Download_") ? 1 : 0;
    return count;
}

::testing::AssertionResult WaitForFile(const std::string& path)
{
    // The launched program runs as a process of its own, so its file may appear some time after
    // the launch call has returned.
    return Velmoran::Testing::WaitFor([&] { return fs::exists(path); }, std::chrono::seconds(30), path);
}

// True when each text appears in the log after the one before it.
::testing::AssertionResult InOrder(const std::string& log, const std::vector<std::string>& texts)
{
    // The search goes on from the end of the last match, so a text listed twice must occur twice.
    // In "a b a" the list a, b, a is found, but b, b is not. Other text may lie between the
    // matches, and an empty list succeeds.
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

// Gives each test an empty replacements folder, a reset lookup and the product code Orh, with
// helpers that build stored bundles and read what the log gained. Tests that need no server use it
// directly.
class InstallerReplacer : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // The data folder is shared by the whole program, so a bundle stored by one test would be
        // found by the next if it were left here.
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
        // Entries may still be waiting to be written; without the flush the file could lack the
        // last lines.
        Velmoran::Log::Flush(k_replacementLogId);
        const std::string path = GetReplacementLogPath();
        const std::string all = fs::exists(path) ? ReadTextFile(path) : std::string();
        // A log shorter than before was removed and begun anew, so all of it counts as new: with
        // 500 bytes seen and 120 in the file, the 120 are returned.
        const std::string added = all.size() >= m_logSeen ? all.substr(m_logSeen) : all;
        m_logSeen = all.size();
        return added;
    }

    // A stored replacement folder with a bundle of that version.
    std::string Store(const std::string& name, mode_t mode = 0755)
    {
        const std::string folder = GetReplacementsFolder("Orh") + "/" + name;
        MakeFolders(folder + "/Installer.app/Contents");
        // The version is the name up to ".inc", so "9.0.0.0.incoming" holds a bundle of version
        // 9.0.0.0. A name without that part is used whole, "junk" included.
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
        // The script writes to a ".part" file and renames it, so a test that sees the record's
        // name can read it at once and finds it complete.
        WriteTextFile(program, "#!/bin/sh\necho " + name + " > '" + Launched() + ".part' && mv '" + Launched() +
                                   ".part' '" + Launched() + "'\n");
        chmod(program.c_str(), 0755);
        return bundle;
    }
    // One record serves every program stored in a test, so its content tells which of them ran. It
    // has to be removed before another launch is waited for.
    std::string Launched() const { return m_dir / "launched.txt"; }

    TempDir m_dir;
    // The log's length in bytes at the last NewLogText call.
    size_t m_logSeen = 0;
};

TEST(LookupTemplate, OnlyAProductABuildAndAPlatform)
{
    struct Case
    {
        const char* text;
        bool usable;
    };
    // A usable template has %s, %d and %s once each and in this order, and "%%" may stand for a
    // plain percent sign. A wrong order, a missing or additional conversion, a width as in "%5d",
    // "%n" and a lone percent at the end are each refused.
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
    // Nothing is stored under the product code Missing, so the launch returns false and logs its
    // one line about it.
    EXPECT_FALSE(LaunchReplacementInstaller());
    EXPECT_TRUE(InOrder(NewLogText(), {"No local replacement installer.\n"}));
}

// Every level from the user data folder down to the program is checked on what was opened; one
// that fails is named in the log and nothing is launched.
TEST_F(InstallerReplacer, OnlyAProgramWhoseEveryFolderIsThePlayersAloneIsLaunched)
{
    // The vendor folder is the parent of the replacements folder, and the user data folder is one
    // level further up. Both belong to the chain that is checked.
    const std::string vendor = fs::path(GetReplacementsFolder("")).parent_path();
    const std::string data = fs::path(vendor).parent_path();
    const bool root = geteuid() == 0;
    const std::string bundle = GetReplacementsFolder("Orh") + "/9.0.0.2/Installer.app";
    const std::string program = bundle + "/Contents/MacOS/Installer";
    struct Case
    {
        const char* name;
        std::function<void()> change;
        std::string refusal; // "" for a launch
    };
    // Each change is made to a freshly stored, acceptable bundle, so it is the one reason for a
    // refusal. Write permission for the group counts as well: 0775 and 0770 get the same message
    // as 0777.
    const Case cases[] = {
        {"all the player's", [] {}, ""},
        {"the user data folder writable by others", [&] { chmod(data.c_str(), 0777); },
         "Ignoring '" + data + "': it can be written by other users.\n"},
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
        // Removing the product's folder also clears the links, modes and ownership that the
        // previous case left in it.
        fs::remove_all(GetReplacementsFolder("Orh"));
        fs::remove(Launched());
        StoreProgram("9.0.0.2", "stored");
        // Drops the text logged so far, so that the search for "Launching" below covers this case
        // alone.
        NewLogText();
        c.change();
        const bool launched = LaunchReplacementInstaller();
        // Restored straight after the launch, before an assertion can leave the test: both folders
        // are shared with later cases and tests, which would be refused if others could still
        // write them.
        chmod(data.c_str(), 0700);
        chmod(vendor.c_str(), 0700);
        const std::string log = NewLogText();
        EXPECT_EQ(launched, c.refusal.empty()) << log;
        if (c.refusal.empty())
        {
            ASSERT_TRUE(WaitForFile(Launched()));
            EXPECT_EQ(ReadTextFile(Launched()), "stored\n");
        }
        else
        {
            EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
            // The refusal must come before the launch is announced, not merely before the program
            // starts.
            EXPECT_EQ(log.find("Launching"), std::string::npos) << log;
        }
        // Clears what this lookup remembered, so that the next case examines the folders afresh.
        ResetReplacementLookup();
    }
}

// The log lies in the data folder, which another user may be able to write: a name planted there
// never has the player's entries appended to a file of the player's, and a log that others could
// change is not written either.
TEST_F(InstallerReplacer, TheLogIsWrittenOnlyToAFileOfThePlayersOwn)
{
    const std::string log = GetReplacementLogPath();
    const std::string victim = m_dir / "victim";
    const bool root = geteuid() == 0;
    struct Case
    {
        const char* label;
        std::function<void()> plant;
        bool written;
    };
    // The last case depends on who runs the test: only root can give a file away. For anyone else
    // the chown fails, the log stays the player's and is written as usual.
    const Case cases[] = {
        {"the player's own log", [&] { WriteTextFile(log, "earlier\n"); }, true},
        {"none yet: it is made", [] {}, true},
        {"a link to a file of the player's", [&] { fs::create_symlink(victim, log); }, false},
        {"a link that dangles", [&] { fs::create_symlink(m_dir / "made-through-the-link", log); }, false},
        {"a hard link to a file of the player's", [&] { fs::create_hard_link(victim, log); }, false},
        {"writable by others",
         [&]
         {
             WriteTextFile(log, "");
             chmod(log.c_str(), 0666);
         },
         false},
        {"another user's",
         [&]
         {
             WriteTextFile(log, "");
             (void)!chown(log.c_str(), 65534, 65534);
         },
         !root},
    };
    // A launch for a product with nothing stored serves as the probe: it starts no program and
    // logs one known line, which either reaches the planted file or does not.
    InstallerProductDefs->SetSymbol("ProductCode", "Missing");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Entries still waiting from the last case must go out before the file is removed, or they
        // could end up in the file planted next.
        Velmoran::Log::Flush(k_replacementLogId);
        fs::remove(log);
        WriteTextFile(victim, "the player's\n");
        c.plant();
        EXPECT_FALSE(LaunchReplacementInstaller());
        Velmoran::Log::Flush(k_replacementLogId);
        // With a hard link the log's name and the victim are the same file, so an entry appended
        // to the log would show up here.
        EXPECT_EQ(ReadTextFile(victim), "the player's\n");
        EXPECT_FALSE(fs::exists(m_dir / "made-through-the-link"));
        // A planted link is not followed: its target is the victim or does not exist, and neither
        // is the log's text.
        const std::string text = fs::is_symlink(log) ? std::string() : ReadTextFile(log);
        EXPECT_EQ(text.find("No local replacement installer.\n") != std::string::npos, c.written) << text;
    }
    // The last planted file may be unfit for writing; removing it lets the next test start a new
    // log.
    fs::remove(log);
}

// A bundle renamed into the checked one's place before the launch changes nothing: what runs is
// the program that was checked, not the one its path names by then.
TEST_F(InstallerReplacer, TheLaunchedProgramIsTheCheckedOne)
{
    const std::string folder = GetReplacementsFolder("Orh");
    const std::string checked = StoreProgram("9.0.0.2", "checked");
    StoredReplacement found;
    // Fills "found" before anything is swapped, and the launch below is given this object and no
    // path.
    OpenNewestLocalReplacement("Orh", found);
    ASSERT_EQ(found.Path(), checked);
    // "checked" is only a path. After this rename it names nothing until the second StoreProgram
    // call puts another bundle there.
    fs::rename(folder + "/9.0.0.2", folder + "/aside");
    // A program the check would refuse: a link to another's.
    StoreProgram("9.0.0.2", "swapped");
    fs::rename(checked + "/Contents/MacOS/Installer", m_dir / "swapped");
    fs::create_symlink(m_dir / "swapped", checked + "/Contents/MacOS/Installer");
    ASSERT_TRUE(LaunchStoredReplacement(found));
    ASSERT_TRUE(WaitForFile(Launched()));
    // Both programs write to the same record, so the word in it shows which one ran. "swapped"
    // would mean that the path was followed again at the launch.
    EXPECT_EQ(ReadTextFile(Launched()), "checked\n");
}

TEST_F(InstallerReplacer, TheRelaunchKeepsTheArgumentsWithoutQuotes)
{
    // This test also runs as its own child. With the variable set, the process is that child: it
    // records the arguments it would relaunch with and returns before it could start another one.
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
    // The arguments are joined by line ends, without the program's name. Quotes vanish while the
    // space and the case of letters stay: --errors="/tmp/a b" becomes --errors=/tmp/a b.
    const Case cases[] = {
        {{"--errors=\"/tmp/a b\"", "plain"}, "\n--errors=/tmp/a b\nplain"},
        {{"--PATH=/games/patch.DRQ"}, "\n--PATH=/games/patch.DRQ"},
    };
    const std::string program = m_dir / "test-program";
    // /proc/self/exe is the running test program, so the copy contains this same test and can play
    // the child.
    fs::copy_file("/proc/self/exe", program);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.expected);
        const std::string record = m_dir / "arguments.txt";
        // The filter limits the child to this test. It is an argument like the others, so it comes
        // first in the recorded text.
        std::vector<std::string> argv = {program, "--gtest_filter=InstallerReplacer.TheRelaunch*"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        setenv("VELMORAN_RELAUNCH_RECORD", record.c_str(), 1);
        const auto result = Velmoran::Testing::RunProgram(argv);
        // Unset at once, because this process would take the child's branch if the test ran in it
        // again.
        unsetenv("VELMORAN_RELAUNCH_RECORD");
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(ReadTextFile(record), "--gtest_filter=InstallerReplacer.TheRelaunch*" + c.expected);
    }
}

// The web side: a lookup page and the archives it may point at.
class ReplacementDownload : public InstallerReplacer
{
protected:
    // The base fixture goes first, as it empties the replacements folder. The archives are ready
    // before the server starts, and the server's port has to be known before a page can be
    // published.
    void SetUp() override
    {
        InstallerReplacer::SetUp();
        // This installer: the product's, of no known version (so any valid one is newer).
        const std::string running = m_dir / "Running.app";
        MakeFolders(running + "/Contents");
        WriteTextFile(running + "/Contents/Info.plist", Plist("", k_product));
        // This path belongs to the whole process, so TearDown sets it back to empty.
        Velmoran::Platform::SetApplicationBundlePath(running);
        m_site = m_dir / "site";
        MakeFolders(m_site);
        m_launched = m_dir / "launched.txt";
        // The content of a good replacement: a property list, a program that records each of its
        // arguments on a line of its own, and prepatch.lst, whose lines name the files to extract.
        const std::vector<Velmoran::Testing::ArchivedFile> files = {
            {"Installer.app\\Contents\\Info.plist", Plist("9.0.0.2")},
            // Written aside, then renamed: the test waits for the name.
            {"Installer.app\\Contents\\MacOS\\Installer",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + m_launched + ".part' && mv '" + m_launched + ".part' '" +
                 m_launched + "'\n"},
            {"prepatch.lst", "extract Installer.app\\Contents\\Info.plist\r\n"
                             "extract Installer.app\\Contents\\MacOS\\Installer\r\n"},
        };
        // Differs from the good archive only in its identifier and is signed as well, so the
        // signature cannot be the reason for refusing it.
        std::vector<Velmoran::Testing::ArchivedFile> other = files;
        other[0].m_contents = Plist("9.0.0.2", "com.example.AnotherGame");
        Velmoran::Testing::MakeArchive(m_site + "/other-product.DRQ", other);
        Velmoran::Testing::SignWithBuildKey(m_site + "/other-product.DRQ");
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
        // The server's first line of output is its port. Reading it also waits for the server to
        // get that far, and an empty line ends the test.
        const std::string port = m_server->ReadLine();
        ASSERT_FALSE(port.empty());
        m_base = "http://127.0.0.1:" + port;
        // Made empty, so that tests can read the list of requests even when none has come.
        WriteTextFile(m_dir / "requests.log", "");
    }

    void TearDown() override
    {
        Velmoran::Platform::SetApplicationBundlePath("");
        InstallerReplacer::TearDown();
    }

    void Publish(const std::string& archivePath)
    {
        // The first line of the page is the archive's address. The second is there to show that
        // nothing after the first line end is used.
        WriteTextFile(m_site + "/lookup", m_base + archivePath + "\r\nnot this line\r\n");
        // The template takes the product code, the build and the platform, as in
        // code=Orh&build=-1&os=OSX.
        InstallerProductData->SetSymbol("ReplacementInstallerURL", m_base + "/lookup?code=%s&build=%d&os=%s");
    }

    // The version in the name is the one in the archives' property list, 9.0.0.2.
    std::string Stored() const { return GetReplacementsFolder("Orh") + "/9.0.0.2"; }

    std::string m_site;
    // The same path as Launched(), kept as a string to be written into the archived script.
    std::string m_launched;
    std::string m_base;
    // Empty until SetUp has filled the site and can start the server.
    std::unique_ptr<BackgroundProgram> m_server;
};

TEST_F(ReplacementDownload, ASignedReplacementIsStoredAndLaunched)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    Publish("/replacement.DRQ");
    EXPECT_EQ(DownloadReplacementInstaller(), 1u);
    EXPECT_TRUE(HandedOverToReplacement());
    const std::string lookup = m_base + "/lookup?code=Orh&build=-1&os=OSX";
    // Follows one successful run through all its stages: lookup, download into a temporary folder,
    // extraction by the list, removal of the archive, reading of the version, the move into place
    // and the launch.
    EXPECT_TRUE(InOrder(NewLogText(),
                        {"Looking for replacement installer information at '" + lookup + "'.\n",
                         // Beside the stored replacements, on their file system.
                         "Downloading from '" + m_base + "/replacement.DRQ' to '" + GetReplacementsFolder("Orh") +
                             "/Download_",
                         "/replacement-installer.DRQ'\n", "File download succeeded.\n",
                         "Prepatch file parsing succeeded.\n", "Removed darqa archive '",
                         "Replacement installer's version is '9.0.0.2'.\n",
                         "Replacement installer folder is '" + GetReplacementsFolder("Orh") + "'.\n",
                         "Moving replacement installer to '" + Stored() + "'.\n", "Move succeeded.\n", "Success!\n",
                         "Launching replacement installer version '9.0.0.2' at '" + Stored() + "/Installer.app'.\n"}));
    EXPECT_TRUE(InOrder(ReadTextFile(m_dir / "requests.log"),
                        {"/lookup?code=Orh&build=-1&os=OSX\n", "/replacement.DRQ\n"}));
    struct stat info = {};
    ASSERT_EQ(stat((Stored() + "/Installer.app/Contents/MacOS/Installer").c_str(), &info), 0);
    // The extracted program must be executable, or the launch could not start it.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(Stored() + "/replacement-installer.DRQ"));
    EXPECT_FALSE(fs::exists(Stored() + ".incoming"));
    // Neither the archive, nor the ".incoming" folder, nor the download folder may outlast a run
    // that succeeded.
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
        // 0 means that the case has no fault, and then no hook is set.
        uint32_t operation = 0;
        std::string pathEnd;
        int32_t code = 0; // 0: the layer's own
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
    // Logged just before the move, so a case that lists it has passed all the earlier stages.
    const std::string moved = "Moving replacement installer to '" + Stored() + "'.\n";
    // The cases go through the stages of a download: the lookup, the transfer, the signature, the
    // list, the product check and the move. Each one gives the log lines expected up to the step
    // that fails.
    const Case cases[] = {
        {"unsigned", "/unsigned.DRQ", "",
         {"File download succeeded.\n", "Failed to authenticate archive: '", "/replacement-installer.DRQ'.\n",
          "Prepatch file parsing failed!\n"}},
        {"one byte changed", "/changed.DRQ", "",
         {"File download succeeded.\n", "Failed to authenticate archive: '", "/replacement-installer.DRQ'.\n",
          "Prepatch file parsing failed!\n"}},
        {"another product's installer", "/other-product.DRQ", "",
         {"Replacement installer's version is '9.0.0.2'.\n",
          "Replacement installer is 'com.example.AnotherGame', not this installer's product "
          "('com.velmoran.OrhUpdater').  Not storing it.\n"}},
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
        // Short of descriptors, each failure names its file and the system's words.
        {"the archive cannot be created", "/replacement.DRQ", "",
         {"File download failed: '", "/replacement-installer.DRQ' could not be created (Too many open files).\n"},
         {Velmoran::File::k_opOpen, "/replacement-installer.DRQ", Velmoran::File::CodeFromErrno(EMFILE)}},
        {"a file of the list cannot be created", "/replacement.DRQ", "",
         {"File download succeeded.\n", "Failed to extract prepatch.lst file: '",
          "/Installer.app/Contents/Info.plist' (Too many open files).\n", "Prepatch file parsing failed!\n"},
         {Velmoran::File::k_opOpen, "/Installer.app/Contents/Info.plist", Velmoran::File::CodeFromErrno(EMFILE)}},
        {"a file of the list cannot be written", "/replacement.DRQ", "",
         {"Failed to extract prepatch.lst file: '",
          "/Installer.app/Contents/MacOS/Installer' (No space left on device).\n", "Prepatch file parsing failed!\n"},
         {Velmoran::File::k_opWrite, "/Installer.app/Contents/MacOS/Installer", Velmoran::File::CodeFromErrno(ENOSPC)}},
    };
    FaultInjectingFileLayer::Install();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ResetReplacementLookup();
        // A case either publishes an archive on the lookup page or replaces the lookup template
        // itself.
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
                [&](const Velmoran::File::FileStackRequest& request, int32_t* code)
                {
                    // Some requests carry a path of their own, others only an open handle; a write
                    // is recognised by the path its handle was opened with. A request with neither
                    // is let through.
                    const char* path = request.path != nullptr ? request.path
                                       : request.handle != nullptr ? request.handle->path
                                                                   : nullptr;
                    // Only the first matching request is refused. Later ones pass, so the clean-up
                    // after the failure can do its work.
                    if (refused || request.operation != c.fault.operation || path == nullptr ||
                        !std::string_view(path).ends_with(c.fault.pathEnd))
                        return false;
                    if (c.fault.code != 0)
                        *code = c.fault.code;
                    // Notes the refusal and returns true, which tells the layer to fail the
                    // request.
                    return refused = true;
                });
        EXPECT_EQ(DownloadReplacementInstaller(), 0u);
        FaultInjectingFileLayer::Disarm();
        // A fault that never met its request would leave the case testing nothing, so each fault
        // must have struck, and cases without one must show none.
        EXPECT_EQ(refused, c.fault.operation != 0);
        if (c.leftover)
        {
            // The file whose deletion was refused is still there, which is why the move could not
            // go ahead. It is cleared by hand for the next case.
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
    // The template with "%n" must be refused before it is used: neither its raw text nor a bare
    // "/lookup" may have reached the server.
    EXPECT_EQ(ReadTextFile(m_dir / "requests.log").find("%n"), std::string::npos);
    EXPECT_EQ(ReadTextFile(m_dir / "requests.log").find("/lookup\n"), std::string::npos);

    ResetReplacementLookup();
    // Without the address template in the product data there is nothing to look up, and the
    // download ends with a single line.
    InstallerProductData->Clear();
    EXPECT_EQ(DownloadReplacementInstaller(), 0u);
    EXPECT_TRUE(InOrder(NewLogText(), {"This installer's data does not support downloadable replacements.\n"}));
}

// A run killed while it downloaded leaves its download folder beside the stored replacements: the
// next download removes it, but never one that a download under way holds.
TEST_F(ReplacementDownload, AFolderLeftByAKilledDownloadGoesAtTheNextOne)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    Publish("/replacement.DRQ");
    // All the planted folders carry the "Download_" prefix, so the name alone cannot decide which
    // of them goes.
    const std::string abandoned = GetReplacementsFolder("Orh") + "/Download_left1";
    const std::string held = GetReplacementsFolder("Orh") + "/Download_held1";
    MakeFolders(abandoned + "/Installer.app/Contents");
    WriteTextFile(abandoned + "/replacement-installer.DRQ", "half an archive");
    MakeFolders(held);
    // Another user's, as a shared data folder may hold: never this run's to remove.
    const std::string theirs = GetReplacementsFolder("Orh") + "/Download_their1";
    const bool root = geteuid() == 0;
    if (root)
    {
        MakeFolders(theirs);
        WriteTextFile(theirs + "/theirs", "");
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    }
    const int lock = open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    // An exclusive lock on the folder marks a download under way. The lock belongs to this open
    // descriptor, so a second open of the folder conflicts with it even within the same process.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(DownloadReplacementInstaller(), 1u) << NewLogText();
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(held));
    // Without root this folder was never made, so its absence is then the expected result.
    EXPECT_EQ(fs::exists(theirs + "/theirs"), root) << "another user's folder stays";
    EXPECT_TRUE(fs::exists(Stored() + "/Installer.app"));
    // Closing the descriptor releases the lock.
    close(lock);
}

// A replacements folder that is a link would refuse whatever is stored through it, so nothing is
// fetched for it either: one line says why in the whole run (the start-up's look for a newer
// replacement, its launch and the download each walk the folder), and the server sees only the
// lookup.
TEST_F(ReplacementDownload, AReplacementsFolderThatIsALinkIsRefusedBeforeTheDownload)
{
    // The link is tried at two levels: in place of the product's own folder and in place of the
    // folder that holds those of all products.
    const std::string cases[] = {GetReplacementsFolder("Orh"), GetReplacementsFolder("")};
    for (const std::string& linked : cases)
    {
        SCOPED_TRACE(linked);
        ResetReplacementLookup();
        Publish("/replacement.DRQ");
        // Waiting entries are written out while the real folder is still there, not after the link
        // has taken its place.
        Velmoran::Log::Flush(k_replacementLogId);
        fs::remove_all(GetReplacementsFolder(""));
        // create_symlink needs an existing parent folder and a free name, hence the removal before
        // it.
        MakeFolders(fs::path(linked).parent_path());
        const std::string elsewhere = m_dir / ("elsewhere-" + fs::path(linked).filename().string());
        MakeFolders(elsewhere);
        fs::create_symlink(elsewhere, linked);
        // Drops older text, so that the count of refusals below covers this case alone.
        NewLogText();
        WriteTextFile(m_dir / "requests.log", "");
        // The start-up's order.
        EXPECT_FALSE(HasNewerLocalReplacement());
        EXPECT_FALSE(LaunchReplacementInstaller());
        EXPECT_EQ(DownloadReplacementInstaller(), 0u);
        const std::string log = NewLogText();
        const std::string refusal = "Ignoring '" + linked + "': it is a symbolic link.\n";
        EXPECT_EQ(Velmoran::Testing::CountOccurrences(log, refusal), 1u) << log;
        const std::string lookedUp = "Looking for replacement installer information at '";
        EXPECT_NE(log.find(lookedUp), std::string::npos) << log;
        EXPECT_EQ(log.find("Downloading from '"), std::string::npos) << log;
        EXPECT_EQ(ReadTextFile(m_dir / "requests.log").find("/replacement.DRQ"), std::string::npos);
        // The log is the one entry allowed in the link's target. A download or version folder
        // there would have been made through the link.
        for (const auto& entry : fs::directory_iterator(elsewhere))
            EXPECT_EQ(entry.path().filename(), "InstallerReplacement.log") << "nothing is made through the link";
        Velmoran::Log::Flush(k_replacementLogId);
        // Removes the link itself and leaves its target alone.
        fs::remove(linked);
    }
}

// Short of descriptors (the process's limit a few above what it holds), every line that says a step
// failed names its file or folder and the system's words; the limit is met at several places.
TEST_F(ReplacementDownload, ShortOfDescriptorsEveryFailureNamesItsCause)
{
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
#endif
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    MakeFolders(GetReplacementsFolder("Orh"));
    // The URL layer loads its library at the first transfer: loaded here, with descriptors to spare.
    InstallerProductData->SetSymbol("ReplacementInstallerURL", m_base + "/nocontent?%s%d%s");
    EXPECT_EQ(DownloadReplacementInstaller(), 0u);
    std::string all;
    // Each round allows one more descriptor, so the shortage is met at later and later steps,
    // until one round stores the replacement.
    for (int spare = 0; spare <= 40; ++spare)
    {
        SCOPED_TRACE(spare);
        ResetReplacementLookup();
        Publish("/replacement.DRQ");
        fs::remove_all(Stored());
        NewLogText();
        // dup returns the lowest free number, and closing it frees that number again, so "next" is
        // where new descriptors begin.
        const int next = dup(0);
        ASSERT_GE(next, 0);
        close(next);
        rlimit lowered = limit;
        // The limit is one above the highest number allowed. With next 9 and spare 3 it is 12,
        // which leaves 9, 10 and 11. Only the soft limit is lowered, so it can be raised again
        // afterwards.
        lowered.rlim_cur = static_cast<rlim_t>(next + spare);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const uint32_t stored = DownloadReplacementInstaller();
        // Raised again before anything else, because reading the log needs a descriptor too.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
        const std::string log = NewLogText();
        // Endings and phrases of failure lines that give no cause. Finding one means that some
        // step lost the system's error on its way to the log.
        for (const char* bare : {"cannot be examined.\n", "File download failed.\n", "prepatch.lst file.\n",
                                 "Failed to open archive.\n", "Failed to create temporary folder at '",
                                 "(HTTP error 0)", "no answer came (the request could not be made)"})
            EXPECT_EQ(log.find(bare), std::string::npos) << log;
        all += log;
        if (stored == 1)
            break; // with more to spare it is stored again
    }
    // One mention could come from a single step; at least two are asked for, since the rounds run
    // short at different places.
    EXPECT_GE(Velmoran::Testing::CountOccurrences(all, "(Too many open files)"), 2u) << all;
    // The lookup met the limit before any answer came: it says so in the system's words.
    const size_t lookups = Velmoran::Testing::CountOccurrences(all, "Replacement lookup failed");
    EXPECT_GE(lookups, 1u) << all;
    EXPECT_EQ(Velmoran::Testing::CountOccurrences(all, "Replacement lookup failed: no answer came (Too many open files).\n"),
              lookups)
        << all;
    std::printf("%s", all.c_str());
}

// Whatever the server sends, the updater holds a short page and writes no more of an archive than
// its limit: what the file layer is asked to write is counted, and the memory the process gained.
TEST_F(ReplacementDownload, WhatTheServerSendsIsBounded)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    using Velmoran::Testing::FaultInjectingFileLayer;
    // 256 times 2^20, the 268435456 bytes named in the log lines below.
    constexpr uint64_t k_defaultLimit = 256ULL << 20;
    // Larger than the first pieces of a body: a limit kept only as the body comes would let some of
    // it be written.
    WriteTextFile(m_site + "/large.DRQ", std::string(3 << 20, 'L'));
    struct Case
    {
        const char* label;
        std::string archivePath; // published on the lookup page; "" keeps the template below
        std::string form;
        std::string limit; // the product data's limit, "" for none
        std::vector<std::string> lines;
        uint64_t leastWritten;
        uint64_t mostWritten;
    };
    // The last two numbers of a case bound the bytes asked to be written. An announced size over
    // the limit allows none, while the endless body may come within 1 MiB of the limit and never
    // pass it. "010" must be read as ten, not eight. The announced 5368709120 bytes are 5 GiB,
    // above both the default and the 4 GiB ceiling, so the limit that was applied shows in the
    // refusal.
    const Case cases[] = {
        {"an endless lookup page", "", "/endless-page?%s%d%s", "",
         {"Replacement lookup page has no line end in its first 4096 bytes.  Ignoring it.\n"}, 0, 0},
        {"an endless archive", "/endless-body", "", "",
         {"File download stopped: the body grew past the limit of 268435456 bytes.\n", "File download failed.\n"},
         k_defaultLimit - (1u << 20), k_defaultLimit},
        {"an archive announced larger than the product data's limit", "/large.DRQ", "", "2097152",
         {"File download refused: the server announced 3145728 bytes, more than the limit of 2097152.\n",
          "File download failed.\n"},
         0, 0},
        // A limit is a decimal number of bytes: a leading zero is no octal mark, "0x" no hexadecimal one.
        {"a limit with a leading zero", "/large.DRQ", "", "010",
         {"File download refused: the server announced 3145728 bytes, more than the limit of 10.\n"}, 0, 0},
        {"a hexadecimal limit", "/large.DRQ", "", "0x200000",
         {"Replacement installer size limit '0x200000' is not a number of bytes; the limit is 268435456 bytes.\n",
          "File download succeeded.\n"},
         3 << 20, 3 << 20},
        {"a limit that is no number", "/large.DRQ", "", "2 MB",
         {"Replacement installer size limit '2 MB' is not a number of bytes; the limit is 268435456 bytes.\n",
          "File download succeeded.\n"},
         3 << 20, 3 << 20},
        // The product data's limit has a ceiling of 4 GiB; 0 and below are the default.
        {"a limit of 2^64 - 1", "/huge", "", "18446744073709551615",
         {"Replacement installer size limit '18446744073709551615' is more than the most of 4294967296 bytes; the "
          "limit is 4294967296 bytes.\n",
          "File download refused: the server announced 5368709120 bytes, more than the limit of 4294967296.\n"},
         0, 0},
        {"a limit of 2^63", "/huge", "", "9223372036854775808",
         {"size limit '9223372036854775808' is more than the most of 4294967296 bytes",
          "File download refused: the server announced 5368709120 bytes, more than the limit of 4294967296.\n"},
         0, 0},
        {"a limit of 0", "/huge", "", "0",
         {"File download refused: the server announced 5368709120 bytes, more than the limit of 268435456.\n"}, 0, 0},
        {"a negative limit", "/huge", "", "-5",
         {"File download refused: the server announced 5368709120 bytes, more than the limit of 268435456.\n"}, 0, 0},
    };
    FaultInjectingFileLayer::Install();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ResetReplacementLookup();
        // Drops the previous case's limit and template; a limit left behind would also govern a
        // case that sets none.
        InstallerProductData->Clear();
        if (!c.archivePath.empty())
            Publish(c.archivePath);
        else
            InstallerProductData->SetSymbol("ReplacementInstallerURL", m_base + c.form);
        if (!c.limit.empty())
            InstallerProductData->SetSymbol("ReplacementInstallerMaxSize", c.limit);
        uint64_t written = 0;
        FaultInjectingFileLayer::SetHook(
            [&](const Velmoran::File::FileStackRequest& request, int32_t*)
            {
                // Counts the bytes of each write asked for on the downloaded archive, by either
                // kind of write. Returning false lets every request go ahead.
                if ((request.operation == Velmoran::File::k_opWrite || request.operation == Velmoran::File::k_opWriteAt) &&
                    request.handle && request.handle->path && request.count &&
                    std::string_view(request.handle->path).ends_with("/replacement-installer.DRQ"))
                    written += *request.count;
                return false;
            });
        // The peak is reset, so that the difference measures this download and not what earlier
        // cases needed.
        Velmoran::Testing::ResetPeakResident();
        const long before = Velmoran::Testing::PeakResidentKiB();
        // Returns 0 in the cases with a completed transfer too, because the large file is only a
        // run of letters and no archive.
        EXPECT_EQ(DownloadReplacementInstaller(), 0u);
        const long gained = Velmoran::Testing::PeakResidentKiB() - before;
        FaultInjectingFileLayer::Disarm();
        // 64 MiB is far below the 256 MiB that the endless archive delivers, so a body collected
        // in memory would go over it.
        EXPECT_LT(gained, 64 * 1024) << "KiB gained";
        EXPECT_GE(written, c.leastWritten);
        EXPECT_LE(written, c.mostWritten);
        const std::string log = NewLogText();
        EXPECT_TRUE(InOrder(log, c.lines));
        EXPECT_EQ(log.find("Success!"), std::string::npos);
        EXPECT_FALSE(fs::exists(Stored()));
        EXPECT_EQ(TemporaryDownloads(), 0u);
    }
}

} // namespace

namespace
{

// Uses lstat, so a link would give its own mode and not its target's. The mask keeps the set-id
// and sticky bits, and a failed call is reported as a test failure and gives 0.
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
    // With this umask a plain mkdir gives 0775, which a later start refuses as writable by others.
    // The modes must therefore be set outright when the replacement is stored.
    const mode_t before = umask(002);
    const uint32_t stored = DownloadReplacementInstaller();
    // Put back before the assertion, which could otherwise leave the changed umask to later tests.
    umask(before);
    ASSERT_EQ(stored, 1u) << NewLogText();
    struct Case
    {
        std::string path;
        mode_t mode;
    };
    // The folders belong to the player alone, while the files keep 0644, or 0755 for the program.
    // None of them can be written by the group, whatever the umask was.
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
    // Drops the download's own lines, so that "Ignoring" is looked for only in the text of the
    // next search.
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
    // Replaces the property list from SetUp, which has no version, with one equal to the published
    // 9.0.0.2.
    WriteTextFile(bundle + "/Contents/Info.plist", Plist("9.0.0.2"));
    Velmoran::Platform::SetApplicationBundlePath(bundle);
    // The same bytes under a second name: only the address differs, so a new fetch shows that the
    // record goes by the address.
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
        // Emptied for each case, so that a fetch made by an earlier one is not counted.
        WriteTextFile(m_dir / "requests.log", "");
        EXPECT_EQ(DownloadReplacementInstaller(), 0u);
        EXPECT_TRUE(InOrder(NewLogText(), c.lines));
        EXPECT_EQ(ReadTextFile(m_dir / "requests.log").find(c.published + "\n") != std::string::npos, c.fetched);
        EXPECT_FALSE(fs::exists(Stored()));
        EXPECT_EQ(TemporaryDownloads(), 0u);
        // The record of the address found not newer is there after every case, and only its owner
        // can read or write it.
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
    // The lookup goes on in the background while this test continues.
    StartReplacementInstallerLookup();
    // The shutdown has to meet a transfer that has begun, so the test waits until the server has
    // noted the archive's request.
    ASSERT_TRUE(Velmoran::Testing::WaitFor(
        [&] { return ReadTextFile(m_dir / "requests.log").find("/replacement.DRQ\n") != std::string::npos; },
        std::chrono::seconds(30), "the archive's request"));
    // Asked for before the shutdown, as the path is needed afterwards to see that the folder is
    // gone.
    char chewable[1024];
    ASSERT_TRUE(GetChewableItemsFolder(chewable, sizeof chewable));
    Shutdown();
    EXPECT_TRUE(InOrder(NewLogText(), {"Downloading from '", "File download failed"}));
    // By the time Shutdown returns, the download must have ended and removed its own folder; a
    // transfer still running could write into folders that are being deleted.
    EXPECT_EQ(TemporaryDownloads(), 0u);
    EXPECT_FALSE(fs::exists(Stored()));
    // The temporary folder is deleted by this queue, run after Shutdown has returned.
    RunDeleteOnExitQueue();
    EXPECT_FALSE(fs::exists(chewable));
}

} // namespace
