// The updater program as a user starts it: what stops it before anything is planned, with the
// exit status and the message it gives. The whole patch is scripts/demo.sh (CTest patcher_demo).
#include "platform/MainThreadQueue.h"
#include "platform/SingleInstance.h"
#include "tests/support/BuildKey.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

class UpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VELMORAN_SKIP_WITHOUT_BUILD_KEY();
        MakeFolders(m_dir / "runtime");
        chmod((m_dir / "runtime").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (m_dir / "runtime").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        // The program as a headless run has it, whatever display the test runs beside.
        setenv("VELMORAN_UI", "headless", 1);
        MakeFolders(m_dir / "game");
        MakePatchArchive();
    }
    // The signed patch archive beside the updater's --path, made anew.
    void MakePatchArchive()
    {
        fs::remove(m_dir / "game/orh-patch.DRQ");
        Velmoran::Testing::MakeArchive(
            m_dir / "game/orh-patch.DRQ",
            {{"InstallCD\\Global\\Unpack\\Localization.xml", "<localization>\nOK OK\n</localization>"},
             {"InstallCD\\Global\\Unpack\\ProductData.xml", "<product_data>\nProductName Orrenhold\n</product_data>"}});
        Velmoran::Testing::SignWithBuildKey(m_dir / "game/orh-patch.DRQ");
    }
    void TearDown() override
    {
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("VELMORAN_UI");
    }

    // The updater started in the folder, its standard error kept.
    int Run(const std::string& folder, const std::vector<std::string>& options)
    {
        std::vector<std::string> argv = {"env", "-C", folder, VELMORAN_UPDATER};
        argv.insert(argv.end(), options.begin(), options.end());
        return RunProgram(argv, {.output = m_dir / "stdout.txt", .error = m_dir / "stderr.txt", .seconds = 120})
            .status;
    }
    std::string Errors() const { return ReadTextFile(m_dir / "stderr.txt"); }
    std::string Output() const { return ReadTextFile(m_dir / "stdout.txt"); }

    TempDir m_dir;
};

TEST_F(UpdaterTest, AnUnknownOptionIsNamedAndNothingStarts)
{
    EXPECT_EQ(Run(m_dir.Path(), {"--path=" + (m_dir / "game/orh-patch.DRQ"), "--nondestructiv=1"}), 3);
    EXPECT_NE(Errors().find("  ERROR: The option \"--nondestructiv=1\" cannot be used"), std::string::npos)
        << Errors();
    EXPECT_EQ(Errors().find("There is no patch file"), std::string::npos) << Errors();
}

// Asked for its usage, the program prints the options and starts nothing, whatever else is given.
TEST_F(UpdaterTest, HelpPrintsTheOptionsAndStartsNothing)
{
    const std::vector<std::string> lines[] = {{"--help"}, {"-h"}, {"--path=" + (m_dir / "game/orh-patch.DRQ"), "--help"}};
    for (const std::vector<std::string>& line : lines)
    {
        SCOPED_TRACE(line.back() + " of " + std::to_string(line.size()));
        EXPECT_EQ(Run(m_dir.Path(), line), 0) << Errors();
        EXPECT_EQ(Output().rfind("Usage: OrhUpdater ", 0), 0u) << Output();
        for (const char* option : {"--path=", "--errors=", "--nondestructive=1", "--hiddenProcessing=1", "--hiddenPort="})
            EXPECT_NE(Output().find(option), std::string::npos) << option << "\n" << Output();
        EXPECT_EQ(Errors(), "");
    }
    EXPECT_FALSE(fs::exists(m_dir / "data/Velmoran")) << "a run started";
}

TEST_F(UpdaterTest, RelativePathsAreReadFromTheStartingFolder)
{
    // No game beside the patch archive: planning fails after start-up has read the archive.
    EXPECT_EQ(Run(m_dir / "game", {"--path=orh-patch.DRQ", "--errors=messages.log"}), 3);
    ASSERT_TRUE(fs::exists(m_dir / "game/messages.log"));
    EXPECT_NE(ReadTextFile(m_dir / "game/messages.log").find("Orrenhold.app"), std::string::npos);
    EXPECT_EQ(Run(m_dir / "game", {"--path=missing.DRQ"}), 3);
    // Appended, not concatenated: this compiler sees a false overlap in the "+" form.
    std::string named = m_dir / "game/missing.DRQ";
    named += "\" does not exist";
    EXPECT_NE(Errors().find(named), std::string::npos) << Errors();
}

TEST_F(UpdaterTest, ASecondInstanceWakesTheFirstAndStops)
{
    Velmoran::Platform::MainThreadQueue& queue = Velmoran::Platform::MainThreadQueue::Get();
    queue.BindToCurrentThread();
    bool woken = false;
    Velmoran::Platform::SingleInstance first("(Velmoran Entertainment) Orrenhold Installer", [&] { woken = true; });
    ASSERT_FALSE(first.CheckOtherInstance());
    const std::string log = m_dir / "messages.log";
    EXPECT_EQ(Run(m_dir.Path(), {"--path=" + (m_dir / "game/orh-patch.DRQ"), "--errors=" + log}), 3);
    EXPECT_TRUE(queue.RunUntil([&] { return woken; }, 30000));
    // Said on standard error and in the message log both: the launcher that started it may
    // read either.
    const std::string reason = "Another copy of the Orrenhold updater is running already.";
    EXPECT_NE(Errors().find(reason), std::string::npos) << Errors();
    EXPECT_NE(ReadTextFile(log).find("  ERROR: " + reason), std::string::npos) << ReadTextFile(log);
}

// Every start-up that cannot go on exits 3 with a line that says why; before the localization is
// loaded the line is a fixed text, never a raw key.
TEST_F(UpdaterTest, StartUpFailuresSayWhy)
{
    const std::string archive = m_dir / "game/orh-patch.DRQ";
    const auto replace = [&](const std::string& bytes) { Velmoran::Testing::WriteTextFile(archive, bytes); };
    // A copy of the patch archive in another folder, made with its parents.
    const auto placeIn = [&](const std::string& folder)
    {
        MakeFolders(folder);
        fs::copy_file(archive, folder + "/orh-patch.DRQ", fs::copy_options::overwrite_existing);
    };
    // A game folder one byte longer than the updater takes.
    std::string deep = m_dir / "deep";
    while (deep.size() < 769 - 2)
        deep.append("/").append(std::min<size_t>(200, 769 - 2 - deep.size()), 'd');
    deep += "/g";
    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> options;
        std::string line;
    };
    const Case cases[] = {
        {"an empty archive", [&] { replace(""); }, {},
         "  ERROR: The patch file \"" + archive + "\" is damaged. Please try downloading it again."},
        {"a truncated archive", [&] { replace(ReadTextFile(archive).substr(0, 40)); }, {},
         "  ERROR: The patch file \"" + archive + "\" is damaged. Please try downloading it again."},
        {"an unsigned archive",
         [&]
         {
             fs::remove(archive);
             Velmoran::Testing::MakeArchive(archive, {{"InstallCD\\Global\\Unpack\\Localization.xml", "<localization>\n</localization>"}});
         },
         {}, "  ERROR: The patch file \"" + archive + "\" is corrupt or not authentic. Please try downloading it again."},
        {"no archive beside the updater",
         [&]
         {
             fs::remove(archive);
             MakeFolders(m_dir / "game/OrhUpdater.app");
         },
         {"--path=" + (m_dir / "game/OrhUpdater.app")}, "  ERROR: There is no patch file to apply."},
        {"a port that is no number", [] {}, {"--hiddenProcessing=1", "--hiddenPort=abc"},
         "  ERROR: The option \"--hiddenPort=abc\" cannot be used: it is not a port number."},
        // Every path of the game must fit the file layer's 1023 bytes, its longest name included.
        {"a game folder whose path is too long", [&] { placeIn(deep); }, {"--path=" + deep + "/orh-patch.DRQ"},
         "  ERROR: The game folder's path is 769 bytes long; the updater works in a folder whose path is at most 768 "
         "bytes long."},
        // Names the file list the update runs from cannot carry: refused for what they hold.
        {"a backslash in a folder's name", [&] { placeIn(m_dir / "odd/a\\b/game"); },
         {"--path=" + (m_dir / "odd/a\\b/game/orh-patch.DRQ")},
         "  ERROR: The folder \"" + (m_dir / "odd/a\\b") +
             "\" cannot be updated: its name holds a backslash, which the update's file list cannot carry."},
        {"a line feed in a folder's name", [&] { placeIn(m_dir / "odd/a\nb/game"); },
         {"--path=" + (m_dir / "odd/a\nb/game/orh-patch.DRQ")},
         "  ERROR: The folder \"" + (m_dir / "odd/a\\x0Ab") +
             "\" cannot be updated: its name holds a control character, which the update's file list cannot carry."},
        {"a tab in the game folder's name", [&] { placeIn(m_dir / "odd/a\tb"); },
         {"--path=" + (m_dir / "odd/a\tb/orh-patch.DRQ")},
         "  ERROR: The folder \"" + (m_dir / "odd/a\\x09b") +
             "\" cannot be updated: its name holds a control character, which the update's file list cannot carry."},
        {"a name that is not UTF-8", [&] { placeIn(m_dir / "odd/caf\xE9/game"); },
         {"--path=" + (m_dir / "odd/caf\xE9/game/orh-patch.DRQ")},
         "  ERROR: The folder \"" + (m_dir / "odd/caf\\xE9") +
             "\" cannot be updated: its name holds bytes that are not UTF-8, which the update's file list cannot "
             "carry."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.prepare();
        std::vector<std::string> options = {"--path=" + archive};
        options.insert(options.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(Run(m_dir.Path(), options), 3);
        EXPECT_NE(Errors().find(c.line + "\r\n"), std::string::npos) << Errors();
        EXPECT_EQ(Errors().find("{"), std::string::npos) << Errors();
        MakePatchArchive();
    }
}

// A port nothing listens on (bound, then closed again).
uint16_t UnusedPort()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    uint16_t port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

// A stop that comes while start-up runs ends the run with exit 2 before start-up changes
// anything: here, the removal of an expansion's incomplete locale folder, which start-up does
// when it goes on.
TEST_F(UpdaterTest, AStopDuringStartUpEndsItBeforeAnythingChanges)
{
    const std::string game = m_dir / "game";
    const std::string locale = game + "/Data/ruRU";
    struct Case
    {
        const char* name;
        int signal;          // 0: none
        int delayMilliseconds; // after the start; the signal waits, blocked, until the handlers are in
        std::vector<std::string> options;
        int status;
        bool localeKept;
    };
    const uint16_t port = UnusedPort();
    const Case cases[] = {
        {"no stop", 0, 0, {}, 3, false},
        {"SIGTERM at once", SIGTERM, 0, {}, 2, true},
        {"SIGINT while waiting for the launcher", SIGINT, 500,
         {"--hiddenProcessing=1", "--hiddenPort=" + std::to_string(port)}, 2, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MakeFolders(locale);
        Velmoran::Testing::WriteTextFile(locale + "/speech-ruRU.DRQ", "x");
        Velmoran::Testing::WriteTextFile(game + "/Data/expansion.DRQ", "x");
        std::vector<std::string> argv = {VELMORAN_UPDATER, "--path=" + game + "/orh-patch.DRQ"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        sigset_t stops, old;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stops, &old);
        const pid_t pid = Velmoran::Testing::StartProgram(argv, {.input = "", .output = "", .error = m_dir / "stderr.txt"});
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMilliseconds));
        if (c.signal != 0)
            kill(pid, c.signal);
        int status = 0;
        // The bound only ends a hang.
        int waited = 0;
        while (waitpid(pid, &status, WNOHANG) == 0 && waited++ < 6000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waited > 6000)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << Errors();
        EXPECT_EQ(fs::exists(locale + "/speech-ruRU.DRQ"), c.localeKept);
        if (c.status == 2)
        {
            EXPECT_NE(Errors().find(" CANCEL: The updater was stopped before it changed anything.\r\n"), std::string::npos)
                << Errors();
        }
    }
}

// A stop that comes before the run's start, while the program still chooses its screen, ends the
// run as a stop too, not with the signal's default. The display here is a socket that takes the
// connection and never answers, so the program waits inside the display's opening until the test
// has sent its signal and closed the socket; nothing blocks the signal meanwhile.
TEST_F(UpdaterTest, AStopBeforeTheRunStartsEndsItAsAStop)
{
    unsetenv("VELMORAN_UI");
    unsetenv("WAYLAND_DISPLAY");
    // Test programs running at once each need a display number of their own.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int display = 0;
    for (int number = 400 + getpid() % 300; display == 0 && number < 1400; ++number)
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // An abstract name, which the display library tries first: no file to remove.
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        if (bind(listener, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0)
            display = number;
    }
    ASSERT_NE(display, 0);
    ASSERT_EQ(listen(listener, 4), 0);
    const std::string kept = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
    setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    const pid_t pid = Velmoran::Testing::StartProgram(
        {VELMORAN_UPDATER, "--path=" + (m_dir / "game/orh-patch.DRQ")}, {.input = "", .output = "", .error = m_dir / "stderr.txt"});
    if (kept.empty())
        unsetenv("DISPLAY");
    else
        setenv("DISPLAY", kept.c_str(), 1);
    ASSERT_GT(pid, 0);
    pollfd waiting = {.fd = listener, .events = POLLIN, .revents = 0};
    // The bound only ends a hang.
    ASSERT_EQ(poll(&waiting, 1, 60000), 1) << "the updater never opened the display";
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(connection, 0);
    kill(pid, SIGTERM);
    // The signal is taken (or the process ended by it) before the display's opening can fail.
    EXPECT_TRUE(Velmoran::Testing::WaitFor(
        [pid]
        {
            const std::string status = ReadTextFile("/proc/" + std::to_string(pid) + "/status");
            const size_t pending = status.find("ShdPnd:\t");
            return pending == std::string::npos || status.find("State:\tZ") != std::string::npos ||
                   status.compare(pending + 8, 16, "0000000000000000") == 0;
        },
        std::chrono::seconds(60), "the updater to take the signal"));
    close(connection);
    close(listener);
    EXPECT_EQ(Velmoran::Testing::WaitForProgram(pid), 2) << Errors();
}

// Another user listening first on the launcher's port hears nothing of a hidden run: the updater
// stops before the handshake, exit 3, saying the launcher could not be reached.
TEST_F(UpdaterTest, ALauncherOfAnotherUserHearsNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root starts a program as another user";
    const std::string script = "import socket\n"
                               "s = socket.socket()\n"
                               "s.bind(('127.0.0.1', 0))\n"
                               "s.listen(4)\n"
                               "s.settimeout(60)\n"
                               "print(s.getsockname()[1], flush=True)\n"
                               "c, _ = s.accept()\n"
                               "c.settimeout(60)\n"
                               "total = 0\n"
                               "while True:\n"
                               "    data = c.recv(4096)\n"
                               "    if not data:\n"
                               "        break\n"
                               "    total += len(data)\n"
                               "print('received', total, flush=True)\n";
    Velmoran::Testing::BackgroundProgram squatter(
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c", script});
    const std::string port = squatter.ReadLine();
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(Run(m_dir.Path(), {"--path=" + (m_dir / "game/orh-patch.DRQ"), "--hiddenProcessing=1",
                                 "--hiddenPort=" + port}),
              3);
    EXPECT_NE(Errors().find("  ERROR: The launcher on port " + port +
                            " could not be reached or refused the connection.\r\n"),
              std::string::npos)
        << Errors();
    EXPECT_EQ(squatter.ReadLine(), "received 0");
}

TEST_F(UpdaterTest, TheMessageLogIsAFileOfThisUserOrAStandardStream)
{
    // No game beside the patch archive: start-up ends with a message naming the bundle it missed.
    const std::string archive = "--path=" + (m_dir / "game/orh-patch.DRQ");
    WriteTextFile(m_dir / "target.log", "kept");
    fs::create_symlink(m_dir / "target.log", m_dir / "link.log");
    WriteTextFile(m_dir / "foreign.log", "kept");
    const bool root = geteuid() == 0;
    if (root)
        chown((m_dir / "foreign.log").c_str(), 65534, 65534);
    struct Case
    {
        const char* label;
        std::vector<std::string> options;
        std::string errors; // on standard error
        std::string output; // on standard output
    };
    const std::vector<Case> cases = {
        {"no option: standard error", {archive}, "Orrenhold.app", ""},
        {"standard output named", {archive, "--errors=/dev/stdout"}, "", "Orrenhold.app"},
        {"standard error named", {archive, "--errors=/dev/stderr"}, "Orrenhold.app", ""},
        {"a link", {archive, "--errors=" + (m_dir / "link.log")},
         "The message log \"" + (m_dir / "link.log") + "\" cannot be used: it is a symbolic link.\n", ""},
        {"another user's file", {archive, "--errors=" + (m_dir / "foreign.log")},
         root ? "cannot be used: it is owned by another user.\n" : "cannot be used: ", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Run(m_dir.Path(), c.options), 3);
        if (!c.errors.empty())
        {
            EXPECT_NE(Errors().find(c.errors), std::string::npos) << Errors();
        }
        if (!c.output.empty())
        {
            EXPECT_NE(Output().find(c.output), std::string::npos) << Output();
            EXPECT_EQ(Errors().find(c.output), std::string::npos) << Errors();
        }
    }
    EXPECT_EQ(ReadTextFile(m_dir / "target.log"), "kept");
    EXPECT_EQ(ReadTextFile(m_dir / "foreign.log"), "kept");
}

TEST_F(UpdaterTest, TheStartRemovesThePrivateFoldersOfEndedRunsOnly)
{
    const std::string runtime = m_dir / "runtime";
    auto leftover = [&](const std::string& name)
    {
        const std::string folder = runtime + "/" + name;
        MakeFolders(folder + "/Velmoran Installer Temporary Data - 12345678");
        WriteTextFile(folder + "/Velmoran Installer Temporary Data - 12345678/InstallerFileList.xml", "x");
        WriteTextFile(folder + "/lock", "");
        chmod(folder.c_str(), 0700);
        return folder;
    };
    const std::string ended = leftover("velmoran-Ended1");
    const std::string running = leftover("velmoran-Held01");
    const int held = open((running + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    // The lasting record of an interrupted install lies elsewhere and is never touched.
    MakeFolders(m_dir / "data/Velmoran/Journal");
    WriteTextFile(m_dir / "data/Velmoran/Journal/record", "kept");

    EXPECT_EQ(Run(m_dir.Path(), {"--path=" + (m_dir / "game/orh-patch.DRQ")}), 3);
    close(held);
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(running + "/Velmoran Installer Temporary Data - 12345678/InstallerFileList.xml"));
    EXPECT_EQ(ReadTextFile(m_dir / "data/Velmoran/Journal/record"), "kept");
    // The run's own folder went at its end.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(runtime))
        if (entry.is_directory() && entry.path().filename().string().starts_with("velmoran-"))
            left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"velmoran-Held01"});
}

} // namespace
