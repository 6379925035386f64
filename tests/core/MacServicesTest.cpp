// This compiler's inliner reports a false "may be used uninitialized" inside the standard
// library's regular expressions when the sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "core/MacServices.h"

#include "core/Time.h"
#include "core/URL.h"
#include "platform/Bundle.h"
#include "platform/MainThreadQueue.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "tests/support/TestServers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

using namespace Velmoran;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

namespace
{

// Polls every 10 milliseconds and gives up after the limit. It only sleeps between checks and does
// not serve the main thread's queue, so a condition that depends on a main-thread callback needs
// RunUntil instead.
bool WaitFor(const std::function<bool()>& condition, int milliseconds = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Every folder service reads the XDG variables, so each test gets folders of its own.
class MacServicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running with paths built on an empty
        // folder name.
        ASSERT_FALSE(m_folder.Path().empty());
        std::filesystem::create_directory(m_folder / "runtime");
        // The XDG rules require the runtime folder to be accessible to its owner alone.
        chmod((m_folder / "runtime").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (m_folder / "runtime").c_str(), 1);
        // This folder is deliberately not created, so a test can tell whether a service made it.
        setenv("XDG_DATA_HOME", (m_folder / "data/share").c_str(), 1);
    }
    void TearDown() override
    {
        // Both settings belong to the process, not to the fixture, and would leak into the next
        // test.
        MacServices::SetHandOverByPropertyList(false);
        Platform::SetApplicationBundlePath("");
    }

    // "Fake.app", whose executable records its arguments in "args.txt" beside the bundle and
    // keeps running while "hold" exists there.
    std::string MakeFakeBundle()
    {
        std::string bundle = m_folder / "Fake.app";
        std::filesystem::create_directories(bundle + "/Contents/MacOS");
        std::string executable = bundle + "/Contents/MacOS/Fake";
        // The script first writes the number of arguments, then each one in brackets, so that
        // empty or split arguments show. It fills args.tmp and renames it, which means that a test
        // waiting for args.txt cannot read a half-written list. From Contents/MacOS, three levels
        // up is the folder beside the bundle.
        WriteTextFile(executable,
                  "#!/bin/sh\n"
                  "here=\"$(dirname \"$0\")/../../..\"\n"
                  "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$here/args.tmp\"\n"
                  "mv \"$here/args.tmp\" \"$here/args.txt\"\n"
                  "while [ -e \"$here/hold\" ]; do sleep 0.02; done\n");
        chmod(executable.c_str(), 0755);
        return bundle;
    }

    std::string LaunchAndReadArguments(const std::string& bundle, const char* arguments)
    {
        // Without this the wait below would be satisfied by the list of an earlier launch.
        std::filesystem::remove(m_folder / "args.txt");
        if (!LaunchApplication(bundle.c_str(), arguments, nullptr, nullptr, true))
            return "launch failed";
        WaitFor([&] { return std::filesystem::exists(m_folder / "args.txt"); });
        return ReadTextFile(m_folder / "args.txt");
    }

    TempDir m_folder;
};

TEST_F(MacServicesTest, LaunchPassesOneArgumentPerLineWithoutAShell)
{
    std::string bundle = MakeFakeBundle();
    std::string marker = m_folder / "marker";
    struct Case
    {
        const char* arguments;
        std::string expected;
    };
    // Blank lines must vanish and the space must stay inside its argument. The rest is text a
    // shell would run; passed on literally, it leaves no marker file behind.
    std::string injection = "\n\nx y\n\n$(touch " + marker + ");touch " + marker + "\n";
    const Case cases[] = {
        {"one\ntwo", "2\n[one]\n[two]\n"},
        {injection.c_str(), "2\n[x y]\n[$(touch " + marker + ");touch " + marker + "]\n"},
        {nullptr, "0\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LaunchAndReadArguments(bundle, c.arguments), c.expected);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(LaunchApplication((m_folder / "Missing.app").c_str(), "x", nullptr, nullptr, true));
}

TEST_F(MacServicesTest, IsApplicationRunningWhileTheBundleRuns)
{
    std::string bundle = MakeFakeBundle();
    // Has to exist before the launch, or the script could finish before the first check.
    WriteTextFile(m_folder / "hold", "");
    // Atomic because the callback might arrive on another thread; the test can then report that
    // instead of racing with it.
    struct Done
    {
        std::atomic<int> calls{0};
        std::atomic<bool> onMainThread{false};
    } done;
    // Captures nothing, so it converts to a plain function pointer; its state travels through the
    // void pointer.
    auto callback = [](void* argument)
    {
        auto* d = static_cast<Done*>(argument);
        d->onMainThread = Platform::MainThreadQueue::Get().IsMainThread();
        ++d->calls;
    };
    ASSERT_TRUE(LaunchApplication(bundle.c_str(), callback, &done, true));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(m_folder / "args.txt"); }));

    std::string upper = bundle;
    // Replaces the last eight characters, Fake.app, to show that letter case does not matter.
    upper.replace(upper.size() - 8, 8, "FAKE.APP");
    std::string internal = bundle;
    std::replace(internal.begin(), internal.end(), '/', '\\');
    struct Case
    {
        std::string path;
        bool running;
    };
    // A path inside the bundle counts as the bundle. A name that merely begins with the same text,
    // Fake.app2, does not, and neither does the folder that contains it.
    const Case cases[] = {
        {bundle, true},        {bundle + "/Contents/Resources/x", true},
        {upper, true},         {internal, true},
        {bundle + "2", false}, {m_folder.Path(), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsApplicationRunning(c.path.c_str()), c.running) << c.path;

    // Lets the script leave its loop and exit.
    std::filesystem::remove(m_folder / "hold");
    EXPECT_TRUE(WaitFor([&] { return !IsApplicationRunning(bundle.c_str()); }));
    // The callback is delivered through the main thread's queue, so the queue has to be run here
    // for it to arrive.
    EXPECT_TRUE(Platform::MainThreadQueue::Get().RunUntil([&] { return done.calls > 0; }, 10000));
    EXPECT_EQ(done.calls, 1);
    EXPECT_TRUE(done.onMainThread);
}

TEST_F(MacServicesTest, PropertyListRoadStoresArgumentsPerBundle)
{
    // From here on, launches leave the arguments in a property list rather than on the command
    // line.
    MacServices::SetHandOverByPropertyList(true);
    std::string bundle = MakeFakeBundle();
    char path[1024];
    // The file is named after the launching process, here the test itself.
    ASSERT_TRUE(MacServices::GetLaunchArgumentsPath(getpid(), path, sizeof path));
    EXPECT_EQ(std::filesystem::path(path).parent_path(), m_folder / "runtime");
    char expectedName[128];
    // Sixteen hexadecimal digits: eight fixed zeros and the process number padded to eight.
    // Process 4242 gives 0000000000001092.
    std::snprintf(expectedName, sizeof expectedName, "com.velmoran.core.arguments-00000000%08X.plist",
                  static_cast<unsigned>(getpid()));
    EXPECT_EQ(std::filesystem::path(path).filename(), expectedName);

    // The launched program sees no arguments on its command line; they wait in the list.
    EXPECT_EQ(LaunchAndReadArguments(bundle, "a & <b>\nc"), "0\n");
    Platform::StringDictionary dictionary;
    ASSERT_TRUE(Platform::ReadPropertyList(path, dictionary));
    // The key is the resolved path, so the temporary folder may itself be reached through a link.
    std::string key = std::filesystem::canonical(bundle);
    // The text is stored as one string, line break included, and the markup characters come back
    // unchanged.
    EXPECT_EQ(dictionary, (Platform::StringDictionary{{key, "a & <b>\nc"}}));
    struct stat info;
    ASSERT_EQ(stat(path, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Launching again without arguments takes the key out.
    EXPECT_EQ(LaunchAndReadArguments(bundle, nullptr), "0\n");
    ASSERT_TRUE(Platform::ReadPropertyList(path, dictionary));
    EXPECT_TRUE(dictionary.empty());
}

TEST_F(MacServicesTest, HandedOverArgumentsAreReadOnlyFromAFileOfThisUser)
{
    MacServices::SetHandOverByPropertyList(true);
    std::string self = m_folder / "Self.app";
    std::filesystem::create_directory(self);
    // Makes the test process pass for Self.app, so that the lookup uses that bundle's key.
    Platform::SetApplicationBundlePath(self);
    char path[1024];
    // A launched program looks for the list of the process that started it, so the test writes the
    // one named after its own parent.
    ASSERT_TRUE(MacServices::GetLaunchArgumentsPath(getppid(), path, sizeof path));
    ASSERT_TRUE(Platform::WritePropertyList(
        path, {{std::filesystem::canonical(self), "first\n\nsecond\n"}, {"/elsewhere/Other.app", "no"}}));

    ProcessArgumentList list;
    GetProcessArguments(list);
    // The program's own name and the two handed-over arguments; the blank line between them adds
    // none.
    ASSERT_GE(list.Count(), 3);
    EXPECT_STREQ(list[list.Count() - 2], "first");
    EXPECT_STREQ(list[list.Count() - 1], "second");
    // The array ends with a null pointer, as argv does.
    EXPECT_EQ(list.Arguments()[list.Count()], nullptr);
    int withArguments = list.Count();

    // A list that its group may write would let a member choose this program's options.
    ASSERT_EQ(chmod(path, 0620), 0);
    GetProcessArguments(list);
    // Only the two handed-over arguments disappear. The list is rebuilt by each call, not added
    // to.
    EXPECT_EQ(list.Count(), withArguments - 2);
    // Restoring the mode brings them back, which shows that the group's write permission was the
    // reason for the refusal.
    ASSERT_EQ(chmod(path, 0600), 0);
    GetProcessArguments(list);
    EXPECT_EQ(list.Count(), withArguments);

    // A list owned by someone else would let that user choose this program's options.
    ASSERT_EQ(chown(path, 65534, 65534), 0);
    GetProcessArguments(list);
    EXPECT_EQ(list.Count(), withArguments - 2);

    // Nor is a link followed.
    std::string real = m_folder / "real.plist";
    // The target is a valid list written by this process, so the link is the one thing left to
    // object to.
    ASSERT_TRUE(Platform::WritePropertyList(real, {{std::filesystem::canonical(self), "linked"}}));
    std::filesystem::remove(path);
    std::filesystem::create_symlink(real, path);
    GetProcessArguments(list);
    EXPECT_EQ(list.Count(), withArguments - 2);
}

TEST(PropertyListTest, TextsSurviveTheRoundTrip)
{
    // Covers the markup characters, an empty key with an empty value, and text outside ASCII. The
    // carriage return is the delicate one, since XML readers normalise line ends unless it is
    // escaped.
    Platform::StringDictionary dictionary = {{"/a b/X.app", "one\ntwo\r\n\t<&>\"'"}, {"", ""}, {"k", "é"}};
    std::string document;
    ASSERT_TRUE(Platform::FormatPropertyList(dictionary, document));
    Platform::StringDictionary back;
    ASSERT_TRUE(Platform::ParsePropertyList(document, back));
    EXPECT_EQ(back, dictionary);

    // XML 1.0 has no way to represent this control character, so formatting has to fail rather
    // than write an unreadable document.
    EXPECT_FALSE(Platform::FormatPropertyList({{"k", std::string("\x01", 1)}}, document));
    // An empty document, one that breaks off, and one whose content is not a dictionary.
    for (const char* bad : {"", "<plist><dict><key>a</key>", "<plist><array/></plist>"})
        EXPECT_FALSE(Platform::ParsePropertyList(bad, back)) << bad;
    // Entries of other kinds are passed over.
    ASSERT_TRUE(Platform::ParsePropertyList("<plist><dict><key>n</key><integer>3</integer><key>s</key>"
                                            "<string>v</string></dict></plist>",
                                            back));
    // The entries of the earlier round trip are gone: parsing replaces the dictionary's content.
    EXPECT_EQ(back, (Platform::StringDictionary{{"s", "v"}}));
}

// Run as a child of ProcessArgumentsSkipTheSerialNumberArgument: writes its argument list.
TEST(ProcessArgumentsChild, Write)
{
    // Set by the parent test alone; an ordinary run skips this one.
    const char* out = std::getenv("VELMORAN_ARGUMENTS_OUT");
    if (out == nullptr)
        GTEST_SKIP() << "only run as a child";
    ProcessArgumentList list;
    GetProcessArguments(list);
    std::string text;
    for (int i = 0; i < list.Count(); ++i)
        text += std::string(list[i]) + "\n";
    WriteTextFile(out, text);
}

TEST_F(MacServicesTest, ProcessArgumentsSkipTheSerialNumberArgument)
{
    std::string out = m_folder / "arguments.txt";
    setenv("VELMORAN_ARGUMENTS_OUT", out.c_str(), 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    pid_t child = Platform::SpawnProgram(
        self, {"relative-name", "--gtest_filter=ProcessArgumentsChild.*", "-psn_0_4242", "--option"}, false);
    // Removed as soon as the child has its copy, so the child test stays skipped in this process.
    unsetenv("VELMORAN_ARGUMENTS_OUT");
    ASSERT_GT(child, 0);
    EXPECT_EQ(Platform::WaitForProgram(child), 0);
    // The first entry is the executable's full path, not the relative name it was started with,
    // and the serial number argument is left out. GoogleTest strips its own flags from main's
    // argv, so the filter showing up means the list comes from elsewhere.
    EXPECT_EQ(ReadTextFile(out), self + "\n--gtest_filter=ProcessArgumentsChild.*\n--option\n");
}

TEST_F(MacServicesTest, SpecialFolders)
{
    char buffer[1024];
    // One byte short of the 1024 these functions insist on; the size is refused even if the path
    // itself would fit.
    char small[1023];
    EXPECT_FALSE(GetSharedUserDataFolder(small, sizeof small));
    EXPECT_FALSE(std::filesystem::exists(m_folder / "data")); // refused without touching the disk
    EXPECT_FALSE(GetSharedUserDataFolder(nullptr, 4096));
    ASSERT_TRUE(GetSharedUserDataFolder(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), m_folder / "data/share");
    EXPECT_TRUE(std::filesystem::is_directory(buffer));

    EXPECT_FALSE(GetChewableItemsFolder(small, sizeof small));
    ASSERT_TRUE(GetChewableItemsFolder(buffer, sizeof buffer));
    std::string chewable = buffer;
    EXPECT_EQ(std::filesystem::path(chewable).parent_path(), m_folder / "runtime");
    struct stat info;
    // Examines the name itself, so a link in place of the folder would not pass for it.
    ASSERT_EQ(lstat(chewable.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(GetChewableItemsFolder(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), chewable); // one per process

    // Without a prefix the name begins with Temp. The digits after it differ between calls.
    for (const char* prefix : {"Installer", static_cast<const char*>(nullptr)})
    {
        char first[1024], second[1024];
        ASSERT_TRUE(GetTemporaryFolder(prefix, first, sizeof first));
        ASSERT_TRUE(GetTemporaryFolder(prefix, second, sizeof second));
        std::regex name(chewable + "/Velmoran/" + (prefix ? prefix : "Temp") + "_[0-9A-F]{8}");
        EXPECT_TRUE(std::regex_match(first, name)) << first;
        EXPECT_NE(std::string(first), std::string(second));
        ASSERT_EQ(lstat(first, &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    // A caller may create the folder without asking for its path, whereas a buffer that is too
    // small is an error.
    EXPECT_TRUE(GetTemporaryFolder("NoPath", nullptr, 0));
    char tiny[8];
    EXPECT_FALSE(GetTemporaryFolder("Installer", tiny, sizeof tiny));
}

// The random source is a known generator: from one number its state, and so the next name, can
// be worked out. Whoever can guess a name can make that folder first.
uint32_t PredictNextRandom()
{
    // Each step of the generator is state * k_a + k_c. A result joins the upper halves of two
    // successive states, the first one on top.
    constexpr uint32_t k_a = 1103515245u, k_c = 12345u;
    uint32_t seen = Random::Next();
    // The upper half of the first state is known from the result; the lower 65536 possibilities
    // are tried until the following state's upper half matches the result's lower half.
    for (uint32_t low = 0; low < 0x10000; ++low)
    {
        uint32_t s1 = (seen & 0xFFFF0000u) | low;
        uint32_t s2 = s1 * k_a + k_c;
        if ((s2 >> 16) != (seen & 0xFFFFu))
            continue;
        // Two more steps from the matched state give the next result, joined in the same way.
        uint32_t n1 = s2 * k_a + k_c;
        uint32_t n2 = n1 * k_a + k_c;
        return (n1 & 0xFFFF0000u) | (n2 >> 16);
    }
    return 0;
}

TEST_F(MacServicesTest, TemporaryFolderNeverTakesOverAFolderSomeoneMadeFirst)
{
    char chewable[1024];
    // Done before the prediction: a random number drawn between the prediction and
    // GetTemporaryFolder would make it stale.
    ASSERT_TRUE(GetChewableItemsFolder(chewable, sizeof chewable));
    std::string parent = std::string(chewable) + "/Velmoran";
    std::filesystem::create_directories(parent);
    char name[32];
    std::snprintf(name, sizeof name, "Installer_%08X", PredictNextRandom());
    std::string planted = parent + "/" + name;
    // The folder stands under the predicted name, belongs to another user and is there first.
    // Giving it away with chown needs root rights.
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0);
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);

    char made[1024];
    ASSERT_TRUE(GetTemporaryFolder("Installer", made, sizeof made));
    // The taken name has to be passed over for a new one, and nothing may be put into the planted
    // folder.
    EXPECT_NE(std::string(made), planted);
    struct stat info;
    ASSERT_EQ(stat(made, &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_TRUE(std::filesystem::is_empty(planted));
}

TEST(BundleTest, BundlePathAndMachineName)
{
    struct Case
    {
        const char* executable;
        const char* bundle;
    };
    // The extension and the inner folder names match in any letter case, and a relative path works
    // too. A folder called just .app has no name of its own and does not count.
    const Case cases[] = {
        {"/a/Fake.app/Contents/MacOS/Fake", "/a/Fake.app"},
        {"/a/b.APP/contents/macos/x", "/a/b.APP"},
        {"/usr/bin/ls", ""},
        {"/a/.app/Contents/MacOS/x", ""},
        {"Fake.app/Contents/MacOS/Fake", "Fake.app"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Platform::BundleOfExecutable(c.executable), c.bundle) << c.executable;

    // A test binary is no bundle: its folder stands in.
    char buffer[1024];
    ASSERT_TRUE(GetApplicationBundlePath(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
    char small[4];
    EXPECT_FALSE(GetApplicationBundlePath(small, sizeof small));
    EXPECT_FALSE(GetApplicationBundlePath(buffer, 0));

    char name[256];
    std::string host = Testing::RunProgram({"hostname"}).output;
    // If the output holds nothing but newlines, the search returns npos, which wraps to 0 and
    // erases everything.
    host.erase(host.find_last_not_of("\n") + 1);
    EXPECT_EQ(std::string(GetMachineName(name, sizeof name)), host);
    char cut[3];
    // Unlike the folder paths, the machine name is cut to fit: three bytes hold two characters and
    // the terminator.
    EXPECT_EQ(std::string(GetMachineName(cut, sizeof cut)), host.substr(0, 2));
}

TEST(OpenInBrowserTest, TheURLReachesTheOpenerAsOneArgument)
{
    TempDir folder;
    std::string bin = folder / "bin";
    std::filesystem::create_directory(bin);
    // Stands in for the real opener and records how many arguments it got and the first of them.
    WriteTextFile(bin + "/xdg-open",
              "#!/bin/sh\n{ echo \"$#\"; echo \"[$1]\"; } > \"" + folder / "opened" + "\"\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // Placed in front of the old search path, so this opener is found before an installed one.
    setenv("PATH", (bin + ":" + path).c_str(), 1);

    std::string marker = folder / "p";
    // Contains three forms a shell would execute; each would create the marker file.
    std::string url = "http://x/$(touch " + marker + ")`touch " + marker + "`;touch " + marker;
    EXPECT_TRUE(URL::OpenInBrowser(url.c_str()));
    // Read at once without waiting, so OpenInBrowser must not return before the opener has
    // finished.
    EXPECT_EQ(ReadTextFile(folder / "opened"), "1\n[" + url + "]\n");
    EXPECT_FALSE(std::filesystem::exists(marker));

    std::filesystem::remove(folder / "opened");
    // A leading dash would reach the opener as an option instead of an address. The file removed
    // above must not reappear, since the opener is not to be started at all.
    for (const char* refused : {"--help", "-x", "", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(URL::OpenInBrowser(refused));
    EXPECT_FALSE(std::filesystem::exists(folder / "opened"));
    setenv("PATH", path.c_str(), 1);
}

} // namespace
