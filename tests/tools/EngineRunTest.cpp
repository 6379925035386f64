// enginerun end to end: an internal archive made by drqtool, a real install folder, the tool run
// as its own process with its messages in the message log. Failures must leave the tree byte for
// byte as it was; a kill at any change, then a second run, must reach the installed tree; the
// clean-up after an install removes leftovers only; SIGTERM early in a run either stops it
// cleanly or lets it finish.
#include "tests/support/CrashHarness.h"
#include "tests/tools/EngineRunFixture.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/SentinelTree.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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

using Tree = Velmoran::Testing::FileTree;
using Velmoran::Testing::ReadTree;

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool HasTemporaryName(const std::string& path)
{
    const std::string name = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    return EndsWith(name, ".temp") || EndsWith(name, ".Temporary");
}

// The object a trash name stands for, the whole name without ".Trash"; "" for other names.
std::string TrashOriginal(const std::string& path)
{
    std::string name = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    if (!EndsWith(name, ".Trash"))
        return "";
    name.resize(name.size() - 6);
    return name;
}

constexpr const char* k_targetStart = "<install><target location=\"user\">";
constexpr const char* k_targetEnd = "</target></install>";
constexpr const char* k_baseList = "<create_folder path=\"Cache\"/><delete path=\"old.txt\"/>";

using VelmoranTest::KeepTemporaryDataInside;

// The install folder as found, and the internal archive with the elements as its file list.
void PrepareRun(const std::string& folder, const std::string& elements, const Tree& tree)
{
    VelmoranTest::PrepareEngineRun(folder, k_targetStart + elements + k_targetEnd, tree);
}

class EngineRunTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { KeepTemporaryDataInside(); }
    void SetUp() override
    {
        setenv("HOME", m_dir.Path().c_str(), 1);
        // A tree outside every game of the test, full of leftover names, for links to point into.
        for (const char* folder : {"S/sub.temp", "S/empty.temp", "S/box.Trash"})
            MakeFolders(m_dir / folder);
        for (const char* file : {"S/victim.temp", "S/sub.temp/x.temp", "S/y", "S/y.Trash", "S/z.Temporary"})
            WriteTextFile(m_dir / file, file);
    }

    static void Prepare(const std::string& folder, const std::string& elements, const Tree& tree)
    {
        PrepareRun(folder, elements, tree);
    }

    static std::vector<std::string> Arguments(const std::string& folder, const std::string& destination,
                                              const std::vector<std::string>& more = {})
    {
        std::vector<std::string> argv = {VELMORAN_ENGINERUN, "--path",   folder + "/B/x", "--patchlist",
                                         "int.DRQ",          "--errors", folder + "/m.log", "--destination",
                                         destination};
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }

    static int RunTool(const std::string& folder, const std::vector<std::string>& more = {},
                       const std::string& destination = "")
    {
        return Velmoran::Testing::RunProgram(
                   Arguments(folder, destination.empty() ? folder + "/G/" : destination, more),
                   {.input = "", .output = "", .error = folder + "/stderr", .seconds = 120})
            .status;
    }

    static Tree G0() { return {{"keep.txt", "keep"}, {"old.txt", "old"}}; }
    static Tree G1() { return {{"keep.txt", "keep"}, {"Cache/", ""}}; }

    TempDir m_dir;
};

TEST_F(EngineRunTest, TheFirstInstallCreatesTheFolderRemovesTheFileAndSaysSo)
{
    const std::string folder = m_dir / "run";
    Prepare(folder, k_baseList, G0());
    EXPECT_EQ(RunTool(folder), 0) << ReadTextFile(folder + "/stderr");
    EXPECT_EQ(ReadTree(folder + "/G"), G1()) << Velmoran::Testing::ShowTree(ReadTree(folder + "/G"));
    const std::string log = ReadTextFile(folder + "/m.log");
    EXPECT_EQ(CountOccurrences(log, "MESSAGE: <InstallSuccessful>"), 1u) << log;
    EXPECT_EQ(CountOccurrences(log, "ERROR"), 0u) << log;
}

TEST_F(EngineRunTest, FailuresAndNonDestructiveRunsLeaveTheTreeAsItWas)
{
    struct Case
    {
        const char* name;
        std::string elements;
        Tree tree;
        std::vector<std::string> options;
        std::string destination; // "" for G
        int status;
        std::string logged;
        std::string driverScenario; // run by the crash driver instead of the tool
    };
    const Case cases[] = {
        {"non-destructive", k_baseList, G0(), {"--nondestructive", "1"}, "", 2,
         " CANCEL: Installation completed successfully in non-destructive mode. All changes have been undone.",
         ""},
        {"a system folder", k_baseList, G0(), {}, "/usr/velmoran-enginerun-test/", 1,
         "<CannotInstallInSystemDirectory>", ""},
        {"a system folder after two slashes", k_baseList, G0(), {}, "//usr/velmoran-enginerun-test/", 1,
         "<CannotInstallInSystemDirectory>", ""},
        {"a system folder after a dot", k_baseList, G0(), {}, "/./usr/velmoran-enginerun-test/", 1,
         "<CannotInstallInSystemDirectory>", ""},
        {"a folder over a file", k_baseList, {{"Cache", "a file"}, {"old.txt", "old"}}, {}, "", 1, "ERROR", ""},
        {"a failed move", k_baseList, G0(), {}, "", 1, "(ConflictManager::ResolveConflicts", "fail-move"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = m_dir / c.name;
        Prepare(folder, c.elements, c.tree);
        int status = -1;
        if (c.driverScenario.empty())
        {
            status = RunTool(folder, c.options, c.destination);
        }
        else
        {
            status = Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, c.driverScenario, folder, 0).status;
        }
        EXPECT_EQ(status, c.status) << ReadTextFile(folder + "/stderr");
        EXPECT_EQ(ReadTree(folder + "/G"), c.tree) << Velmoran::Testing::ShowTree(ReadTree(folder + "/G"));
        const std::string log = ReadTextFile(folder + "/m.log");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(CountOccurrences(log, "<InstallSuccessful>"), 0u) << log;
    }
    EXPECT_FALSE(fs::exists("/usr/velmoran-enginerun-test"));
}

// A flag option reads "0", "false", "no" and "off" in any case as off, any other value as on.
TEST_F(EngineRunTest, AFlagOptionGivenAsAWordForOffIsOff)
{
    struct Case
    {
        const char* value;
        int status;
        std::string logged;
    };
    const std::string done = "MESSAGE: <InstallSuccessful>";
    const std::string undone = " CANCEL: Installation completed successfully in non-destructive mode.";
    const Case cases[] = {
        {"0", 0, done},   {"false", 0, done}, {"No", 0, done},    {"OFF", 0, done},
        {"1", 2, undone}, {"yes", 2, undone}, {"true", 2, undone}, {"00", 2, undone},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("--nondestructive=") + c.value);
        const std::string folder = m_dir / (std::string("flag-") + c.value);
        Prepare(folder, k_baseList, G0());
        EXPECT_EQ(RunTool(folder, {std::string("--nondestructive=") + c.value}), c.status)
            << ReadTextFile(folder + "/stderr");
        EXPECT_EQ(ReadTree(folder + "/G"), c.status == 0 ? G1() : G0())
            << Velmoran::Testing::ShowTree(ReadTree(folder + "/G"));
        const std::string log = ReadTextFile(folder + "/m.log");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

TEST_F(EngineRunTest, BadOptionsAndAMissingArchiveCannotStart)
{
    const std::string folder = m_dir / "run";
    Prepare(folder, k_baseList, G0());
    EXPECT_EQ(RunTool(folder, {"--no-such-option", "1"}), 3);
    fs::remove(folder + "/B/int.DRQ");
    EXPECT_EQ(RunTool(folder), 3);
    EXPECT_NE(ReadTextFile(folder + "/m.log").find("There is no patch file to apply."), std::string::npos);
    EXPECT_EQ(ReadTree(folder + "/G"), G0());
}

// The tree a completed install leaves, with what a killed earlier run may add: a trash name
// whose original is absent (the clean-up keeps it, it may be the only copy).
void ExpectInstalled(const std::string& root, const Tree& expected)
{
    Tree tree = ReadTree(root);
    for (auto entry = tree.begin(); entry != tree.end();)
    {
        const std::string original = TrashOriginal(entry->first);
        const bool spare = !original.empty() && tree.count(original) == 0 && tree.count(original + "/") == 0;
        entry = spare ? tree.erase(entry) : std::next(entry);
    }
    EXPECT_EQ(tree, expected) << Velmoran::Testing::ShowTree(ReadTree(root));
}

TEST(EngineRunCrash, AfterAKillAtAnyChangeASecondRunInstalls)
{
    KeepTemporaryDataInside();
    const std::string elements = std::string(k_baseList) + "<create_folder path=\"Saves\" conflict=\"replace\"/>";
    const Tree g0 = {{"keep.txt", "keep"}, {"old.txt", "old"}, {"Saves/", ""}, {"Saves/s.dat", "save"}};
    const Tree g1 = {{"keep.txt", "keep"}, {"Cache/", ""}, {"Saves/", ""}};

    Velmoran::Testing::KillLoop loop;
    loop.driver = VELMORAN_ENGINE_DRIVER;
    loop.scenario = "install";
    loop.prepare = [&](const std::string& folder) { PrepareRun(folder, elements, g0); };
    loop.checkKilled = [&](const std::string& folder, uint32_t k, const std::string&)
    {
        SCOPED_TRACE("killed at change " + std::to_string(k));
        // Nothing may be lost: old objects are in place or under a trash name until resolution
        // ends. A second run then completes the install.
        const Velmoran::Testing::CrashRun again =
            Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", folder, 0);
        EXPECT_EQ(again.status, 0) << ReadTextFile(folder + "/m.log");
        ExpectInstalled(folder + "/G", g1);
        for (const auto& [path, bytes] : ReadTree(folder + "/G"))
            EXPECT_FALSE(HasTemporaryName(path)) << path;
    };
    loop.checkCompleted = [&](const std::string& folder) { EXPECT_EQ(ReadTree(folder + "/G"), g1); };
    EXPECT_GE(Velmoran::Testing::RunKillLoop(loop), 6u);
}

// The clean-up after a successful install removes leftover files and the folders it emptied,
// nothing that may be the user's, and never reaches through a link: the tree outside the game
// that links in it point to keeps every name and byte.
TEST_F(EngineRunTest, TheLeftoverCleanUpRemovesOnlyLeftoversAndNothingOutside)
{
    struct Case
    {
        const char* name;
        std::string elements;
        Tree before;                                           // besides G0
        std::vector<std::pair<std::string, std::string>> links; // name in G, target below S
        Tree after;                                            // besides G1
    };
    const Tree userFolders = {{"mods.temp/", ""},
                              {"mods.temp/mymod.dat", "mod"},
                              {"Screens.Temporary/", ""},
                              {"Screens.Temporary/shot.png", "png"},
                              {"Backup.Trash/", ""},
                              {"Backup.Trash/save.dat", "backup"},
                              {".Trash/", ""},
                              {".Trash/recovered.doc", "doc"},
                              {"Data/", ""},
                              {"Data/.temp/", ""},
                              {"Data/.temp/cache.bin", "cache"},
                              {"save", "the save"},
                              {"save.20261219.Trash", "maybe the only copy"},
                              {"lost.txt.Trash", "maybe the only copy"},
                              {"Fresh/", ""}};
    Tree withEmptied = userFolders; // and a folder that only leftovers fill
    withEmptied.insert({{"emptied/", ""}, {"emptied/deeper/", ""}, {"emptied/deeper/x.temp", "left"},
                        {"emptied/deeper/y.Temporary", "left"}});
    Tree userFoldersAndLink = userFolders;
    userFoldersAndLink["Data/outside/"] = ""; // a link to a folder, listed but not entered
    const Case cases[] = {
        {"the user's folders and trash without its object",
         k_baseList,
         withEmptied,
         {{"Data/outside", ""}, {"Data/linked.temp", "sub.temp"}, {"keep.txt.Trash", "y.Trash"}},
         userFoldersAndLink},
        {"a killed run's leftovers",
         k_baseList,
         {{"Cache.temp/", ""}, {"a.txt.temp", "half"}, {"b.txt.0badf00d.temp", "half"}, {"keep.txt.Trash", "old"}},
         {},
         {}},
        {"a dangling link at the new folder's temporary name", k_baseList, {}, {{"Cache.temp", "missing"}}, {}},
        {"a dangling link at a trash name beside its object", k_baseList, {}, {{"keep.txt.Trash", "missing"}}, {}},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = m_dir / ("cleanup" + std::to_string(++index));
        const std::string sentinel = m_dir / "S";
        Tree before = G0();
        before.insert(c.before.begin(), c.before.end());
        Prepare(folder, c.elements, before);
        for (const auto& [name, target] : c.links)
            ASSERT_EQ(symlink((sentinel + "/" + target).c_str(), (folder + "/G/" + name).c_str()), 0) << name;
        const std::string outside = Velmoran::Testing::TreeDigests(sentinel);
        EXPECT_EQ(RunTool(folder), 0) << ReadTextFile(folder + "/m.log");
        Tree expected = G1();
        expected.insert(c.after.begin(), c.after.end());
        EXPECT_EQ(ReadTree(folder + "/G"), expected) << Velmoran::Testing::ShowTree(ReadTree(folder + "/G"));
        for (const auto& [name, target] : c.links)
            EXPECT_EQ(fs::is_symlink(folder + "/G/" + name), expected.count(name + "/") != 0) << name;
        EXPECT_EQ(Velmoran::Testing::TreeDigests(sentinel), outside);
    }
}

TEST_F(EngineRunTest, AReplacedFileKeepsItsModeAndANewFileTakesTheUmasks)
{
    const std::string list = "<archive origin=\"installer\" path=\"payload.DRQ\" channel=\"0\">"
                             "<repack_into type=\"file\" conflict=\"replace\">"
                             "<repack from=\"secret.dat\" size=\"3\"/><repack from=\"shared.dat\" size=\"3\"/>"
                             "<repack from=\"tool.sh\" size=\"3\"/><repack from=\"fresh.dat\" size=\"3\"/>"
                             "</repack_into></archive>";
    struct Case
    {
        const char* file;
        mode_t before; // 0: not there before
        mode_t after022;
        mode_t after002;
    };
    const Case cases[] = {
        {"secret.dat", 0600, 0600, 0600},
        {"shared.dat", 0644, 0644, 0644},
        {"tool.sh", 0750, 0750, 0750},
        {"fresh.dat", 0, 0755, 0775},
    };
    for (const char* mask : {"022", "002"})
    {
        SCOPED_TRACE(std::string("umask ") + mask);
        const std::string folder = m_dir / ("umask" + std::string(mask));
        Tree tree = G0();
        for (const Case& c : cases)
            if (c.before != 0)
                tree[c.file] = "old";
        Prepare(folder, list, tree);
        VelmoranTest::MakeArchive(folder + "/B/payload.DRQ",
                                  {{"secret.dat", "new"}, {"shared.dat", "new"}, {"tool.sh", "new"}, {"fresh.dat", "new"}});
        // The game folder passes the group check, so no widening comes after the install.
        chmod((folder + "/G").c_str(), 0755);
        for (const Case& c : cases)
            if (c.before != 0)
                chmod((folder + "/G/" + c.file).c_str(), c.before);
        std::vector<std::string> argv = {"sh", "-c", "umask \"$0\" && exec \"$@\"", mask};
        const std::vector<std::string> tool = Arguments(folder, folder + "/G/");
        argv.insert(argv.end(), tool.begin(), tool.end());
        const int status =
            Velmoran::Testing::RunProgram(argv, {.input = "", .output = "", .error = folder + "/stderr", .seconds = 120})
                .status;
        ASSERT_EQ(status, 0) << ReadTextFile(folder + "/m.log");
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.file);
            EXPECT_EQ(ReadTextFile(folder + "/G/" + c.file), "new");
            // stat -c %a is the outside word on the mode.
            const auto shown = Velmoran::Testing::RunProgram({"stat", "-c", "%a", folder + "/G/" + c.file});
            const mode_t expected = std::string(mask) == "022" ? c.after022 : c.after002;
            char octal[8];
            std::snprintf(octal, sizeof octal, "%o\n", unsigned(expected));
            EXPECT_EQ(shown.output, octal);
        }
    }
}

// Waits for the process, ending it after a minute so a hang fails the test instead of CI.
int WaitBounded(pid_t pid)
{
    int status = 0;
    for (int waited = 0; waited < 6000; ++waited)
    {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "enginerun did not end";
    return -1;
}

TEST_F(EngineRunTest, SIGTERMEarlyInARunStopsItCleanlyOrLetsItFinish)
{
    // SIGTERM stays pending until the tool has its handler in place, so every delay tests the
    // run, never the process's default end.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    for (int delay = 0; delay <= 50; delay += 5)
    {
        SCOPED_TRACE("SIGTERM after " + std::to_string(delay) + " ms");
        const std::string folder = m_dir / ("term" + std::to_string(delay));
        Prepare(folder, k_baseList, G0());
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &term, &old);
        const pid_t pid = Velmoran::Testing::StartProgram(Arguments(folder, folder + "/G/"),
                                                           {.input = "", .output = "", .error = folder + "/stderr"});
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        kill(pid, SIGTERM);
        const int status = WaitBounded(pid);
        const Tree tree = ReadTree(folder + "/G");
        if (status == 2)
            EXPECT_EQ(tree, G0()) << Velmoran::Testing::ShowTree(tree);
        else
        {
            EXPECT_EQ(status, 0) << ReadTextFile(folder + "/stderr");
            EXPECT_EQ(tree, G1()) << Velmoran::Testing::ShowTree(tree);
        }
    }
}

// A link in the game that leads out of it carries no change out: each kind of change through one
// is refused with an error naming the link, the run fails, and neither the game nor the tree
// outside changes. A game whose Data folder the user linked to another disk is refused the same
// way; a link to another folder of the game is followed.
TEST_F(EngineRunTest, NoChangeGoesThroughALinkOutOfTheGame)
{
    struct Case
    {
        const char* name;
        std::string elements;
        const char* link;   // made in the game, to the outside tree unless target is set
        const char* target; // a relative target inside the game, or null
        int status;
        Tree after; // for a run that succeeds: what the game then holds besides keep.txt and Cache/
    };
    const std::string payload = "<archive origin=\"installer\" path=\"payload.drq\" channel=\"0\">"
                                "<repack_into type=\"file\" conflict=\"replace\">"
                                "<repack type=\"raw\" input0=\"new.txt\" to=\"Data\\link\\victim.txt\" size=\"3\"/>"
                                "</repack_into></archive>";
    const Case cases[] = {
        {"delete", "<delete path=\"Data\\link\\victim.txt\"/>", "Data/link", nullptr, 1, {}},
        {"recursive_folder", "<delete type=\"recursive_folder\" path=\"Data\\link\\sub\"/>", "Data/link", nullptr, 1, {}},
        {"repack", payload, "Data/link", nullptr, 1, {}},
        {"create_folder", "<create_folder path=\"Data\\link\\new\"/>", "Data/link", nullptr, 1, {}},
        // As the patch's delete list and its clean-up write them.
        {"delete list through a linked folder", "<delete type=\"file\" path=\"Legacy\\victim.txt\" />", "Legacy",
         nullptr, 1, {}},
        {"clean-up under a linked Cache/KDB",
         "<create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />"
         "<delete type=\"recursive_folder\" path=\"Cache\\KDB\" optional=\"1\" />"
         "<create_folder path=\"Cache\\KDB\\enUS\" uninstall=\"recursive\" />",
         "Cache/KDB", nullptr, 1, {}},
        {"Data linked to another disk", "<create_folder path=\"Data\\new\"/><delete path=\"Data\\victim.txt\"/>",
         "Data", nullptr, 1, {}},
        {"a link to another folder of the game",
         "<create_folder path=\"Data\\link\\new\"/><delete path=\"Data\\link\\victim.txt\"/>",
         "Data/link", "../Other", 0, {{"Data/", ""}, {"Other/", ""}, {"Other/new/", ""}, {"Other/stays.txt", "s"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = m_dir / ("link " + std::string(c.name));
        Tree tree = G0();
        tree["Cache/"] = "";
        tree["Other/"] = "";
        tree["Other/victim.txt"] = "inside";
        tree["Other/stays.txt"] = "s";
        if (std::string(c.link) != "Data")
            tree["Data/"] = "";
        Prepare(folder, std::string("<delete path=\"old.txt\"/>") + c.elements, tree);
        VelmoranTest::MakeArchive(folder + "/B/payload.drq", {{"new.txt", "new"}});
        Velmoran::Testing::SentinelTree outside;
        const std::string link = folder + "/G/" + c.link;
        ASSERT_EQ(symlink(c.target ? c.target : outside.Path().c_str(), link.c_str()), 0);
        const Tree before = ReadTree(folder + "/G");
        const int status = RunTool(folder);
        EXPECT_EQ(status, c.status) << ReadTextFile(folder + "/stderr");
        const std::string log = ReadTextFile(folder + "/m.log");
        EXPECT_EQ(outside.Listing(), outside.Before());
        if (c.status != 0)
        {
            EXPECT_NE(log.find("leads through the link \"" + link + "\""), std::string::npos) << log;
            EXPECT_EQ(ReadTree(folder + "/G"), before) << Velmoran::Testing::ShowTree(ReadTree(folder + "/G"));
            continue;
        }
        EXPECT_EQ(CountOccurrences(log, "ERROR"), 0u) << log;
        Tree expected = c.after;
        expected["keep.txt"] = "keep";
        expected["Cache/"] = "";
        Tree found = ReadTree(folder + "/G");
        found.erase(c.link); // the link itself, however the reader shows it
        for (auto entry = found.begin(); entry != found.end();)
            entry = entry->first.rfind(std::string(c.link) + "/", 0) == 0 ? found.erase(entry) : std::next(entry);
        EXPECT_EQ(found, expected) << Velmoran::Testing::ShowTree(found);
    }
}

} // namespace
