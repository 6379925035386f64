// enginerun end to end: an internal archive made by drqtool, a real install folder, the tool run
// as its own process with its messages in the message log. Failures must leave the tree byte for
// byte as it was; a kill at any change, then a second run, must reach the installed tree; the
// clean-up after an install removes leftovers only; SIGTERM early in a run either stops it
// cleanly or lets it finish.
#include "tests/support/CrashHarness.h"
#include "tests/tools/EngineRunFixture.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/Sanitized.h"
#include "tests/support/SentinelTree.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Velmoran::Testing::CountOccurrences;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadGame;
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

using Velmoran::Testing::KeepTemporaryDataInside;

// The records of interrupted updates that the runs of this program left.
std::vector<std::string> UpdateRecords()
{
    std::vector<std::string> records;
    const fs::path folder = fs::path(getenv("XDG_DATA_HOME")) / "Velmoran" / "Update Records";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string()[0] != '.')
            records.push_back(entry.path());
    return records;
}

// The install folder as found, and the internal archive with the elements as its file list.
void PrepareRun(const std::string& folder, const std::string& elements, const Tree& tree)
{
    Velmoran::Testing::PrepareEngineRun(folder, k_targetStart + elements + k_targetEnd, tree);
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

// Its usage on standard output when asked for, and on standard error, as a failed start, when no
// argument says what to run.
TEST_F(EngineRunTest, TheUsageIsPrintedWhenAskedForOrWhenNothingIsGiven)
{
    struct Case
    {
        std::vector<std::string> words;
        int status;
        bool onError;
    };
    const Case cases[] = {{{}, 3, true}, {{"--help"}, 0, false}, {{"-h"}, 0, false}, {{"--destination", "G/", "-h"}, 0, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.words.size()) + " words");
        std::vector<std::string> argv = {VELMORAN_ENGINERUN};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const Velmoran::Testing::ProgramResult run =
            Velmoran::Testing::RunProgram(argv, {.error = m_dir / "stderr", .seconds = 60});
        EXPECT_EQ(run.status, c.status);
        const std::string usage = c.onError ? ReadTextFile(m_dir / "stderr") : run.output;
        EXPECT_EQ(usage.rfind("Usage: enginerun --path ", 0), 0u) << usage;
        for (const char* option : {"--patchlist", "--destination", "--errors"})
            EXPECT_NE(usage.find(option), std::string::npos) << option;
        EXPECT_EQ((c.onError ? run.output : ReadTextFile(m_dir / "stderr")), "");
    }
}

TEST_F(EngineRunTest, TheFirstInstallCreatesTheFolderRemovesTheFileAndSaysSo)
{
    const std::string folder = m_dir / "run";
    Prepare(folder, k_baseList, G0());
    EXPECT_EQ(RunTool(folder), 0) << ReadTextFile(folder + "/stderr");
    EXPECT_EQ(ReadGame(folder + "/G"), G1()) << Velmoran::Testing::ShowTree(ReadGame(folder + "/G"));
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
        EXPECT_EQ(ReadGame(folder + "/G"), c.tree) << Velmoran::Testing::ShowTree(ReadGame(folder + "/G"));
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
        EXPECT_EQ(ReadGame(folder + "/G"), c.status == 0 ? G1() : G0())
            << Velmoran::Testing::ShowTree(ReadGame(folder + "/G"));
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
    EXPECT_EQ(ReadGame(folder + "/G"), G0());
    // One that is there and does not open is named as damaged.
    WriteTextFile(folder + "/B/int.DRQ", "not an archive");
    EXPECT_EQ(RunTool(folder), 3);
    const std::string log = ReadTextFile(folder + "/m.log");
    EXPECT_NE(log.find("int.DRQ\" is damaged. Please try downloading it again.\r\n"), std::string::npos)
        << log;
    EXPECT_EQ(ReadGame(folder + "/G"), G0());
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
        for (const auto& [path, bytes] : ReadGame(folder + "/G"))
            EXPECT_FALSE(HasTemporaryName(path)) << path;
    };
    loop.checkCompleted = [&](const std::string& folder) { EXPECT_EQ(ReadGame(folder + "/G"), g1); };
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
        EXPECT_EQ(ReadGame(folder + "/G"), expected) << Velmoran::Testing::ShowTree(ReadGame(folder + "/G"));
        for (const auto& [name, target] : c.links)
            EXPECT_EQ(fs::is_symlink(folder + "/G/" + name), expected.count(name + "/") != 0) << name;
        EXPECT_EQ(Velmoran::Testing::TreeDigests(sentinel), outside);
    }
}

// A list that changes the game in each way a patch does: a loose file patched by a bsdiff patch in
// PTC form, a new file repacked into an archive that is already there, a file deleted, a folder
// moved aside for a new one, a folder created.
struct PatchFixture
{
    std::string readmeOld;
    std::string readmeNew;
    std::string readmePatch; // PTC
    std::string newPatch;    // a stored PTC of new.txt
};

const PatchFixture& Patches()
{
    static const PatchFixture s_fixture = []
    {
        PatchFixture fixture;
        TempDir folder;
        for (int line = 0; line < 200; ++line)
        {
            fixture.readmeOld += "Orrenhold " + std::to_string(line) + " read me.\n";
            fixture.readmeNew += "Orrenhold " + std::to_string(line) + (line % 7 == 0 ? " read me first.\n" : " read me.\n");
        }
        WriteTextFile(folder / "old", fixture.readmeOld);
        WriteTextFile(folder / "new", fixture.readmeNew);
        WriteTextFile(folder / "new.txt", std::string(3000, 'n'));
        const std::string ptc = std::string(VELMORAN_SOURCE_DIR) + "/tools/ptc/ptcformat.py";
        EXPECT_EQ(Velmoran::Testing::RunProgram({"bsdiff", folder / "old", folder / "new", folder / "bsdiff"}).status, 0);
        EXPECT_EQ(Velmoran::Testing::RunProgram(
                      {"python3", ptc, "from-bsdiff", folder / "old", folder / "bsdiff", folder / "readme.ptc"})
                      .status,
                  0);
        EXPECT_EQ(Velmoran::Testing::RunProgram({"python3", ptc, "stored", folder / "new.txt", folder / "new.ptc"}).status,
                  0);
        fixture.readmePatch = ReadTextFile(folder / "readme.ptc");
        fixture.newPatch = ReadTextFile(folder / "new.ptc");
        return fixture;
    }();
    return s_fixture;
}

std::string Internal(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// The patch list in each shape the kill loops run: today's patch; a player's first patch, which
// also makes the install log's folders in a user data folder that has never held one; a patch that
// adds a loose file two new folders deep.
enum class PatchShape
{
    Plain,
    First,
    NewFolders,
};

// The user data folder of a first patch's runs over the folder: its own, so every run is a
// first one.
std::string FirstPatchDataFolder(const std::string& folder)
{
    return folder + "/data";
}

void PreparePatchRun(const std::string& folder, PatchShape shape = PatchShape::Plain,
                     const std::string& product = "Orrenhold")
{
    const PatchFixture& patches = Patches();
    const std::string game = Internal(folder + "/G/");
    const std::string newFolders = shape == PatchShape::NewFolders
                                       ? "<repack_into type=\"file\" conflict=\"replace\"><repack type=\"copypatch\" "
                                         "input0_channel1=\"new.ptc\" to=\"" +
                                             game + "Extras\\Notes\\new.txt\" size=\"3000?\"/></repack_into>"
                                       : "";
    const std::string list =
        "<install><target location=\"user\"><delete type=\"file\" path=\"old.txt\"/>"
        "<create_folder path=\"Cache\"/><create_folder path=\"Saves\" conflict=\"replace\"/></target>"
        "<archive origin=\"root\" channel=\"1\" path=\"" +
        Internal(folder + "/B/int.DRQ") +
        "\"><target location=\"root\"><repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" "
        "input0=\"" +
        game + "Readme.txt\" input1=\"readme.ptc\" to=\"" + game + "Readme.txt\" size=\"" +
        std::to_string(patches.readmeNew.size()) + "?\"/></repack_into>" + newFolders +
        "</target><target location=\"user\"><repack_into type=\"drq\" conflict=\"replace\" "
        "container=\"Data\\patch.DRQ\"><repack type=\"copypatch\" input0_channel1=\"new.ptc\" "
        "to=\"Interface\\new.txt\" size=\"3000?\"/></repack_into></target></archive></install>";
    const std::string productData = shape == PatchShape::First
                                        ? "<product_data>\nProductName " + product + "\nLogFileName " + product +
                                              " Patch Log\n</product_data>"
                                        : "<product_data></product_data>";
    if (shape == PatchShape::First)
        setenv("XDG_DATA_HOME", FirstPatchDataFolder(folder).c_str(), 1);
    MakeFolders(folder + "/B");
    Velmoran::Testing::MakeArchive(folder + "/B/int.DRQ",
                              {{"Localization.xml", "<localization></localization>"},
                               {"ProductData.xml", productData},
                               {"InstallCD\\InstallerFileList\\InstallerFileList.xml", list},
                               {"readme.ptc", patches.readmePatch},
                               {"new.ptc", patches.newPatch}});
    MakeFolders(folder + "/G/Saves");
    MakeFolders(folder + "/G/Data");
    WriteTextFile(folder + "/G/keep.txt", "keep");
    WriteTextFile(folder + "/G/old.txt", "old");
    WriteTextFile(folder + "/G/Readme.txt", patches.readmeOld);
    WriteTextFile(folder + "/G/Saves/s.dat", "save");
    Velmoran::Testing::MakeArchive(folder + "/G/Data/patch.DRQ", {{"Interface\\a.txt", "carried over"}});
}

bool HasTemporaryOrTrashName(const Tree& tree)
{
    return std::any_of(tree.begin(), tree.end(),
                       [](const auto& entry) { return HasTemporaryName(entry.first) || !TrashOriginal(entry.first).empty(); });
}

// The game after a run of the patch list that nothing interrupted.
const Tree& PatchedTree(PatchShape shape = PatchShape::Plain)
{
    static std::map<PatchShape, Tree> s_trees;
    if (const auto found = s_trees.find(shape); found != s_trees.end())
        return found->second;
    const std::string data = getenv("XDG_DATA_HOME");
    TempDir folder;
    PreparePatchRun(folder.Path(), shape);
    const Velmoran::Testing::CrashRun run =
        Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", folder.Path(), 0);
    EXPECT_EQ(run.status, 0) << ReadTextFile(folder / "m.log");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    return s_trees[shape] = ReadGame(folder / "G");
}

// The install log's folders after a first patch's runs: made, with none of the install's
// temporaries left in them. The log's own writer keeps its spare names beside the log (a kill in
// its write can leave them), and its next write replaces them.
void ExpectTheInstallLogFolders(const std::string& folder, bool written)
{
    Tree logs = ReadTree(FirstPatchDataFolder(folder) + "/Velmoran Entertainment");
    const std::string log = "Logs/Orrenhold/Orrenhold Patch Log.html";
    EXPECT_EQ(logs.count(log), written ? 1u : logs.count(log)) << Velmoran::Testing::ShowTree(logs);
    std::erase_if(logs, [&](const auto& entry) { return entry.first.rfind(log, 0) == 0; });
    EXPECT_EQ(logs, (Tree{{"Logs/", ""}, {"Logs/Orrenhold/", ""}})) << Velmoran::Testing::ShowTree(logs);
}

TEST(EngineRunCrash, AfterAKillAtAnyChangeOfAPatchTheNextRunFinishesOrUndoesIt)
{
    KeepTemporaryDataInside();
    const std::string data = getenv("XDG_DATA_HOME");
    struct Case
    {
        const char* name;
        PatchShape shape;
        std::string added; // a file only the patch makes
    };
    const Case cases[] = {
        {"a patch", PatchShape::Plain, ""},
        {"a patch that adds a file two new folders deep", PatchShape::NewFolders, "Extras/Notes/new.txt"},
        {"a player's first patch, which makes the install log's folders", PatchShape::First, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Tree& patched = PatchedTree(c.shape);
        ASSERT_EQ(patched.at("Readme.txt"), Patches().readmeNew);
        ASSERT_EQ(patched.count("old.txt"), 0u);
        ASSERT_EQ(patched.count("Saves/s.dat"), 0u);
        if (!c.added.empty())
        {
            ASSERT_EQ(patched.count(c.added), 1u) << Velmoran::Testing::ShowTree(patched);
        }
        ASSERT_FALSE(HasTemporaryOrTrashName(patched)) << Velmoran::Testing::ShowTree(patched);
        uint32_t planned = 0, committed = 0, betweenMoves = 0, afterTheEnd = 0;
        Velmoran::Testing::KillLoop loop;
        loop.driver = VELMORAN_ENGINE_DRIVER;
        loop.scenario = "install";
        loop.prepare = [&](const std::string& folder) { PreparePatchRun(folder, c.shape); };
        loop.checkKilled = [&](const std::string& folder, uint32_t k, const std::string&)
        {
            SCOPED_TRACE("killed at change " + std::to_string(k));
            const std::vector<std::string> records = UpdateRecords();
            ASSERT_LE(records.size(), 1u);
            const std::string record = records.empty() ? "" : ReadTextFile(records.front());
            planned += CountOccurrences(record, "stage\tplanned\n");
            committed += CountOccurrences(record, "stage\tcommitted\n");
            // The only copy of the old Readme.txt is at its trash name.
            const Tree killed = ReadGame(folder + "/G");
            if (killed.count("Readme.txt") == 0 && killed.count("Readme.txt.Trash") != 0)
                ++betweenMoves;
            const Velmoran::Testing::CrashRun again =
                Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", folder, 0);
            const std::string log = ReadTextFile(folder + "/m.log");
            // A kill after the run's end (its shutdown) leaves the patched game and no record: the
            // list, run again, finds its inputs already patched and refuses without a change. A
            // record is never what stops the next run.
            EXPECT_EQ(log.find("The record of an interrupted update"), std::string::npos) << log;
            if (record.empty() && killed == patched)
            {
                ++afterTheEnd;
                EXPECT_NE(again.status, 3) << log;
            }
            else
                EXPECT_EQ(again.status, 0) << log;
            const Tree tree = ReadGame(folder + "/G");
            EXPECT_EQ(tree, patched) << Velmoran::Testing::ShowTree(tree) << log;
            EXPECT_TRUE(UpdateRecords().empty());
            if (c.shape == PatchShape::First)
                ExpectTheInstallLogFolders(folder, false);
            if (!record.empty())
            {
                EXPECT_EQ(CountOccurrences(log, record.find("stage\tplanned") != std::string::npos
                                                    ? "Undoing an interrupted update."
                                                    : "Finishing an interrupted update."),
                          1u)
                    << log;
            }
        };
        loop.checkCompleted = [&](const std::string& folder)
        {
            EXPECT_EQ(ReadGame(folder + "/G"), patched);
            if (c.shape == PatchShape::First)
                ExpectTheInstallLogFolders(folder, true);
        };
        EXPECT_GE(Velmoran::Testing::RunKillLoop(loop), 20u);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        // Kills fell before and after the commit mark, and between the two moves of a replaced file.
        EXPECT_GT(planned, 0u);
        EXPECT_GT(committed, 0u);
        EXPECT_GT(betweenMoves, 0u);
        RecordProperty(std::string("kills of ") + c.name,
                       std::to_string(planned) + " planned, " + std::to_string(committed) + " committed, " +
                           std::to_string(betweenMoves) + " between moves, " + std::to_string(afterTheEnd) +
                           " after the end");
    }
}

// The first change at which a run of the patch list, killed there, leaves a record holding `text`.
uint32_t FirstKillLeaving(const std::string& text)
{
    for (uint32_t k = 1; k < 400; ++k)
    {
        TempDir folder;
        PreparePatchRun(folder.Path());
        const Velmoran::Testing::CrashRun run =
            Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", folder.Path(), k);
        const std::vector<std::string> records = UpdateRecords();
        const bool found = !records.empty() && ReadTextFile(records.front()).find(text) != std::string::npos;
        for (const std::string& record : records)
            fs::remove(record);
        if (!run.killed)
            break;
        if (found)
            return k;
    }
    ADD_FAILURE() << "no kill leaves a record with " << text;
    return 0;
}

TEST(EngineRunCrash, TheRecordOfAnInterruptedRunIsUsedOnlyWhenItIsWholeAndItsOwn)
{
    KeepTemporaryDataInside();
    const uint32_t afterCommit = FirstKillLeaving("stage\tcommitted\n");
    ASSERT_GT(afterCommit, 0u);
    struct Case
    {
        const char* name;
        std::function<std::string(const std::string& record, const std::string& folder)> change;
        int status;
        std::string logged;
        bool finished; // the run finished the update; otherwise the game and the record stay
    };
    auto replace = [](std::string text, const std::string& from, const std::string& to)
    {
        const size_t at = text.find(from);
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const Case cases[] = {
        {"whole", [](const std::string& record, const std::string&) { return record; }, 0,
         "MESSAGE: <InstallSuccessful> <FilesMayBeLeftBehind>", true},
        {"cut short", [](const std::string& record, const std::string&) { return record.substr(0, record.size() - 4); },
         3, "cannot be read", false},
        {"another format version",
         [&](const std::string& record, const std::string&) { return replace(record, "record 2\n", "record 3\n"); }, 3,
         "was written by another version of the updater", false},
        {"another game",
         [&](const std::string& record, const std::string& folder)
         { return replace(record, "game\t" + folder, "game\t" + folder + "-elsewhere"); },
         3, "does not match the game folder", false},
        {"a deletion outside the game",
         [&](const std::string& record, const std::string& folder)
         { return replace(record, "end\n", "delete\tfile\t" + folder + "/outside.txt\nend\n"); },
         3, "does not match the game folder", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir run;
        PreparePatchRun(run.Path());
        WriteTextFile(run / "outside.txt", "not the game's");
        ASSERT_TRUE(Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", run.Path(), afterCommit).killed);
        const std::vector<std::string> records = UpdateRecords();
        ASSERT_EQ(records.size(), 1u);
        const std::string real = fs::canonical(run.Path()).string();
        const std::string record = c.change(ReadTextFile(records.front()), real);
        WriteTextFile(records.front(), record);
        fs::permissions(records.front(), fs::perms::owner_read | fs::perms::owner_write);
        const Tree killed = ReadGame(run / "G");

        const Velmoran::Testing::CrashRun again =
            Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", run.Path(), 0);
        const std::string log = ReadTextFile(run / "m.log");
        EXPECT_EQ(again.status, c.status) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(ReadTextFile(run / "outside.txt"), "not the game's");
        if (c.finished)
        {
            EXPECT_EQ(CountOccurrences(log, "MESSAGE: Finishing an interrupted update."), 1u) << log;
            EXPECT_EQ(ReadGame(run / "G"), PatchedTree()) << Velmoran::Testing::ShowTree(ReadGame(run / "G"));
            EXPECT_TRUE(UpdateRecords().empty());
        }
        else
        {
            EXPECT_NE(log.find(records.front()), std::string::npos) << log;
            EXPECT_EQ(ReadGame(run / "G"), killed);
            EXPECT_EQ(ReadTextFile(records.front()), record);
            fs::remove(records.front());
        }
    }
}

TEST_F(EngineRunTest, AReplacedFileKeepsItsModeAndANewFileTakesTheUmasks)
{
    const std::string list = "<archive origin=\"installer\" path=\"payload.DRQ\" channel=\"0\">"
                             "<repack_into type=\"file\" conflict=\"replace\">"
                             "<repack from=\"secret.dat\" size=\"3\"/><repack from=\"shared.dat\" size=\"3\"/>"
                             "<repack from=\"tool.sh\" size=\"3\"/><repack from=\"fresh.dat\" size=\"3\"/>"
                             "<repack from=\"open.dat\" size=\"3\"/><repack from=\"readonly.dat\" size=\"3\"/>"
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
        // More than the umask lets a new file have; made with it all the same.
        {"open.dat", 0666, 0666, 0666},
        // Its new version is written before it gets the mode, which would refuse the writer.
        {"readonly.dat", 0444, 0444, 0444},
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
        Velmoran::Testing::MakeArchive(folder + "/B/payload.DRQ",
                                  {{"secret.dat", "new"},
                                   {"shared.dat", "new"},
                                   {"tool.sh", "new"},
                                   {"fresh.dat", "new"},
                                   {"open.dat", "new"},
                                   {"readonly.dat", "new"}});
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

// A kill while the replaced originals are deleted after the commit, in a run with enough of them
// that their deletion is shared among threads: the new files stand, every original not yet
// deleted is still whole, the record stays, and the next run deletes the rest. Kill points spread
// over the deletion, found from the originals one kill left.
TEST(EngineRunCrash, AKillInTheSharedDeletionOfTheOriginalsIsFinishedByTheNextRun)
{
    KeepTemporaryDataInside();
    constexpr int k_files = 300;
    const std::string newBytes = "the patched file";
    std::string elements;
    Tree before{{"Data/", ""}};
    Tree after{{"Data/", ""}};
    const auto name = [](int i) { return "Data/file number " + std::to_string(i) + ".bin"; };
    for (int i = 0; i < k_files; ++i)
    {
        const std::string internal = "Data\\file number " + std::to_string(i) + ".bin";
        elements += "<repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" input0_channel5=\"" +
                    internal + "\" input1_channel0=\"Data\\stored.ptc\" to=\"" + internal + "\" size=\"" +
                    std::to_string(newBytes.size()) + "\"/></repack_into>";
        before[name(i)] = "the old file " + std::to_string(i);
        after[name(i)] = newBytes;
    }
    const std::string list = "<install><target location=\"user\"><archive origin=\"installer\" path=\"payload.drq\" "
                             "channel=\"0\">" +
                             elements + "</archive></target></install>";
    const std::vector<Velmoran::Testing::ArchivedFile> payload = {
        {"Data\\stored.ptc", Velmoran::Testing::PTC(1, 0, 0, newBytes, newBytes)}};
    const auto prepare = [&](const std::string& folder)
    { Velmoran::Testing::PrepareEngineRun(folder, list, before, payload); };
    // The originals a killed run left aside, by the name they replace.
    const auto originalsLeft = [&](const Tree& tree)
    {
        int left = 0;
        for (const auto& [path, bytes] : tree)
        {
            const std::string original = TrashOriginal(path);
            if (original.empty())
                continue;
            ++left;
            EXPECT_EQ(bytes, before.at(original)) << path;
        }
        return left;
    };
    TempDir whole;
    prepare(whole.Path());
    const Velmoran::Testing::CrashRun completed =
        Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", whole.Path(), 0);
    ASSERT_EQ(completed.status, 0) << ReadTextFile(whole / "m.log");
    ASSERT_EQ(ReadGame(whole / "G"), after);
    const uint32_t changes = completed.changes;
    // One kill well inside the deletion says where it starts: each change there deletes one.
    uint32_t first = 0;
    {
        TempDir probe;
        prepare(probe.Path());
        const uint32_t at = changes - k_files / 2;
        ASSERT_TRUE(Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", probe.Path(), at).killed);
        const int left = originalsLeft(ReadGame(probe / "G"));
        ASSERT_GT(left, 0) << "the kill at " << at << " of " << changes << " came after the deletion";
        ASSERT_LT(left, k_files) << "the kill at " << at << " of " << changes << " came before the deletion";
        first = at - uint32_t(k_files - left);
        // The probe's game goes with it, and so does its record.
        for (const std::string& record : UpdateRecords())
            fs::remove(record);
    }
    for (const uint32_t into : {8u, 75u, 150u, 225u, uint32_t(k_files) - 8})
    {
        const uint32_t k = first + into;
        SCOPED_TRACE("killed at change " + std::to_string(k) + " of " + std::to_string(changes));
        TempDir run;
        prepare(run.Path());
        ASSERT_TRUE(Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", run.Path(), k).killed);
        const Tree killed = ReadGame(run / "G");
        const int left = originalsLeft(killed);
        EXPECT_GT(left, 0);
        EXPECT_LT(left, k_files);
        for (int i = 0; i < k_files; ++i)
            EXPECT_EQ(killed.at(name(i)), newBytes) << name(i);
        EXPECT_FALSE(std::any_of(killed.begin(), killed.end(),
                                 [](const auto& entry) { return HasTemporaryName(entry.first); }))
            << Velmoran::Testing::ShowTree(killed);
        ASSERT_EQ(UpdateRecords().size(), 1u);
        const Velmoran::Testing::CrashRun next =
            Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", run.Path(), 0);
        const std::string log = ReadTextFile(run / "m.log");
        EXPECT_EQ(next.status, 0) << log;
        EXPECT_EQ(CountOccurrences(log, "MESSAGE: Finishing an interrupted update."), 1u) << log;
        EXPECT_EQ(ReadGame(run / "G"), after) << Velmoran::Testing::ShowTree(ReadGame(run / "G"));
        EXPECT_TRUE(UpdateRecords().empty());
    }
}

// Deletions that the next start cannot make either (the folder still closed to writing) share
// one retry budget there too: the first is retried, each other one gets its attempt and no wait;
// the record stays for a start that can, which finishes the update.
TEST(EngineRunCrash, DeletionsTheNextStartCannotMakeEitherShareOneBudget)
{
    KeepTemporaryDataInside();
    TempDir run;
    PreparePatchRun(run.Path());
    const Velmoran::Testing::CrashRun refused =
        Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "refuse-deletes", run.Path(), 0);
    ASSERT_EQ(refused.status, 4) << ReadTextFile(run / "m.log");
    ASSERT_EQ(UpdateRecords().size(), 1u);
    const std::string record = ReadTextFile(UpdateRecords().front());
    const size_t deletions = CountOccurrences(record, "\ndelete\t");
    ASSERT_GE(deletions, 3u) << record;
    const Velmoran::Testing::CrashRun again =
        Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "refuse-deletes", run.Path(), 0);
    const std::string log = ReadTextFile(run / "m.log");
    EXPECT_EQ(again.status, 4) << log;
    EXPECT_NE(log.find("(Permission denied)"), std::string::npos) << log;
    // Each deletion once, the first one's retries in one budget (11 attempts in 5.5 s), and the
    // clean-up's one attempt at each original set aside.
    const int attempts = std::stoi("0" + ReadTextFile(run / "refused"));
    EXPECT_LE(attempts, int(2 * deletions) + 11) << log;
    ASSERT_EQ(UpdateRecords().size(), 1u);
    const Velmoran::Testing::CrashRun next =
        Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", run.Path(), 0);
    EXPECT_EQ(next.status, 0) << ReadTextFile(run / "m.log");
    EXPECT_EQ(ReadGame(run / "G"), PatchedTree()) << Velmoran::Testing::ShowTree(ReadGame(run / "G"));
    EXPECT_TRUE(UpdateRecords().empty());
}

// However many threads allocate at once, a run holds one heap arena, which every thread shares:
// a capped address space goes to the run's work, not to the arenas' reserves of 64 MiB each, and
// the install thread reuses what the main thread's phases freed. A limit the environment sets is
// the player's own tuning and stands, a higher one too.
TEST(EngineRunCrash, TheHeapArenasAreCappedUnlessTheEnvironmentSetsALimit)
{
#ifdef VELMORAN_SANITIZED
    GTEST_SKIP() << "a sanitizer's allocator keeps no arenas of the C library";
#endif
    KeepTemporaryDataInside();
    struct Case
    {
        const char* name;
        const char* limit; // MALLOC_ARENA_MAX, or none
        size_t least;
        size_t most;
    };
    for (const Case& c : {Case{"no limit set", nullptr, 1, 1}, Case{"MALLOC_ARENA_MAX=8", "8", 5, 8}})
    {
        SCOPED_TRACE(c.name);
        unsetenv("GLIBC_TUNABLES");
        if (c.limit != nullptr)
            setenv("MALLOC_ARENA_MAX", c.limit, 1);
        else
            unsetenv("MALLOC_ARENA_MAX");
        TempDir run;
        PreparePatchRun(run.Path());
        const Velmoran::Testing::CrashRun done =
            Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "count-arenas", run.Path(), 0);
        unsetenv("MALLOC_ARENA_MAX");
        EXPECT_EQ(done.status, 0) << ReadTextFile(run / "m.log");
        const std::string counted = ReadTextFile(run / "arenas");
        ASSERT_FALSE(counted.empty()) << "the run made no move";
        const size_t arenas = std::stoul(counted);
        EXPECT_GE(arenas, c.least);
        EXPECT_LE(arenas, c.most);
    }
}

TEST(EngineRunCrash, FailuresPastTheCommitPointEndWithExit4AndTheNextRunFinishes)
{
    KeepTemporaryDataInside();
    struct Case
    {
        const char* name;
        const char* scenario;
        int status;
        std::string logged;
        bool patched;                 // else the game stays as it was
        std::string patchLogged = {}; // a line of the patch log has these words (a first patch's game)
    };
    const Case cases[] = {
        {"a deletion that fails", "fail-delete", 4, "old.txt", true},
        // The stop ends the deletion's wait at its next attempt, not at the end of its budget.
        {"a stop while a deletion waits", "stop-in-a-failed-delete", 4, "old.txt> (Permission denied)", true,
         "(Permission denied)  The update was stopped."},
        {"an allocation that throws in a converter", "throw-in-converter", 1,
         "ERROR: The update stopped: the memory it may use ran out (std::bad_alloc).", false},
        {"an allocation that throws past the commit point", "throw-after-commit", 4,
         "ERROR: The update stopped: the memory it may use ran out (std::bad_alloc).", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir run;
        // A first patch writes its log in a data folder of its own, for this case only.
        const PatchShape shape = c.patchLogged.empty() ? PatchShape::Plain : PatchShape::First;
        const Tree& patched = PatchedTree(shape);
        struct KeptData
        {
            std::string folder = getenv("XDG_DATA_HOME");
            ~KeptData() { setenv("XDG_DATA_HOME", folder.c_str(), 1); }
        } keptData;
        PreparePatchRun(run.Path(), shape);
        const Tree before = ReadGame(run / "G");
        const Velmoran::Testing::CrashRun failed =
            Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, c.scenario, run.Path(), 0);
        const std::string log = ReadTextFile(run / "m.log");
        EXPECT_FALSE(failed.killed);
        EXPECT_EQ(failed.status, c.status) << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(CountOccurrences(log, "<InstallSuccessful>"), 0u) << log;
        if (!c.patchLogged.empty())
        {
            const std::string patchLog = ReadTextFile(
                FirstPatchDataFolder(run.Path()) + "/Velmoran Entertainment/Logs/Orrenhold/Orrenhold Patch Log.html");
            EXPECT_NE(patchLog.find(c.patchLogged), std::string::npos) << patchLog;
        }
        const Tree tree = ReadGame(run / "G");
        EXPECT_FALSE(std::any_of(tree.begin(), tree.end(), [](const auto& entry) { return HasTemporaryName(entry.first); }))
            << Velmoran::Testing::ShowTree(tree);
        if (!c.patched)
        {
            EXPECT_EQ(tree, before) << Velmoran::Testing::ShowTree(tree);
            EXPECT_TRUE(UpdateRecords().empty());
            continue;
        }
        EXPECT_EQ(tree.at("old.txt"), "old");
        EXPECT_EQ(tree.at("Readme.txt"), Patches().readmeNew);
        ASSERT_EQ(UpdateRecords().size(), 1u);
        // The record stays: the next start deletes what this run could not.
        const Velmoran::Testing::CrashRun next =
            Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", run.Path(), 0);
        const std::string nextLog = ReadTextFile(run / "m.log");
        EXPECT_EQ(next.status, 0) << nextLog;
        EXPECT_EQ(CountOccurrences(nextLog, "MESSAGE: Finishing an interrupted update."), 1u) << nextLog;
        EXPECT_EQ(ReadGame(run / "G"), patched) << Velmoran::Testing::ShowTree(ReadGame(run / "G"));
        EXPECT_TRUE(UpdateRecords().empty());
    }
}

// A run short of descriptors (prlimit), at each point of the run where the next one is refused:
// the run that stops names the limit in the system's words and never blames a file (as read-only,
// say), and leaves the game as it was; past the commit point the next run finishes the update.
TEST(EngineRunCrash, ARunShortOfDescriptorsNamesTheLimitAndLeavesTheGameWhole)
{
#ifdef VELMORAN_SANITIZED
    // The sanitizers' own checks open descriptors (a pipe to probe memory) and end the run when
    // none is left, wherever the program stands.
    GTEST_SKIP() << "a sanitizer's runtime cannot run short of descriptors";
#endif
    KeepTemporaryDataInside();
    std::set<std::string> sites;
    for (int limit = 8; limit <= 18; ++limit)
    {
        SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
        TempDir run;
        PreparePatchRun(run.Path());
        const Tree before = ReadGame(run / "G");
        const int status =
            Velmoran::Testing::RunProgram({"prlimit", "--nofile=" + std::to_string(limit), VELMORAN_ENGINERUN,
                                           "--path", run / "B/x", "--patchlist", "int.DRQ", "--errors", run / "m.log",
                                           "--destination", run / "G/"},
                                          {.input = "", .output = "", .error = run / "stderr", .seconds = 120})
                .status;
        // Short of descriptors the message log may not open; the messages then go to standard error.
        const std::string log = ReadTextFile(run / "m.log") + ReadTextFile(run / "stderr");
        if (status == 0)
        {
            EXPECT_EQ(ReadGame(run / "G"), PatchedTree()) << Velmoran::Testing::ShowTree(ReadGame(run / "G"));
            continue;
        }
        const auto lineAt = [&](size_t at)
        {
            const size_t start = log.rfind('\n', at);
            return log.substr(start + 1, log.find('\n', at) - start - 1);
        };
        const size_t named = log.find("Too many open files");
        ASSERT_NE(named, std::string::npos) << log;
        if (const size_t error = log.find("ERROR: "); error != std::string::npos)
        {
            EXPECT_NE(lineAt(error).find("(Too many open files)"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("IsReadOnly"), std::string::npos) << log;
        const std::string line = lineAt(named);
        sites.insert(line.back() == ')' ? line.substr(line.rfind('(')) : line);
        if (status != 4)
        {
            EXPECT_TRUE(status == 1 || status == 3) << status;
            EXPECT_EQ(ReadGame(run / "G"), before) << Velmoran::Testing::ShowTree(ReadGame(run / "G"));
            EXPECT_TRUE(UpdateRecords().empty());
            continue;
        }
        const Velmoran::Testing::CrashRun next =
            Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", run.Path(), 0);
        EXPECT_EQ(next.status, 0) << ReadTextFile(run / "m.log");
        EXPECT_EQ(ReadGame(run / "G"), PatchedTree()) << Velmoran::Testing::ShowTree(ReadGame(run / "G"));
        EXPECT_TRUE(UpdateRecords().empty());
    }
    // The limit was met at several points of the run, not at one alone.
    std::string seen;
    for (const std::string& site : sites)
        seen += site + "\n";
    EXPECT_GE(sites.size(), 4u) << seen;
}

Velmoran::Testing::CrashRun RunScenario(const char* scenario, const std::string& folder)
{
    return Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, scenario, folder, 0);
}

// The run exited 0 and left the game as expected, and no update record.
void ExpectTheGameAndNoRecord(const std::string& folder, const Tree& expected, const Velmoran::Testing::CrashRun& run)
{
    EXPECT_EQ(run.status, 0) << ReadTextFile(folder + "/m.log");
    EXPECT_EQ(ReadGame(folder + "/G"), expected) << Velmoran::Testing::ShowTree(ReadGame(folder + "/G"));
    EXPECT_TRUE(UpdateRecords().empty());
}

// What the fault layer found not on disk at a record's rename in the run, one line each.
std::string Unsynced(const Velmoran::Testing::CrashRun& run)
{
    std::string faults;
    for (const std::string& marker : run.markers)
        if (marker.rfind("unsynced ", 0) == 0)
            faults += marker + "\n";
    return faults;
}

// Every record that lets the originals go is written only once what replaces them is on disk: the
// new files' bytes, the folders whose names the moves changed, and the record itself. So is every
// record that changes after an undo. And a record's own rename (the commit mark's, say) is on disk
// before the first move or deletion it allows.
TEST(EngineRunCrash, TheMovesAndTheRecordAreOnDiskBeforeEachRecordWrite)
{
    KeepTemporaryDataInside();
    // A patch, then a patch whose revert fails, the start that undoes it, and the patch again.
    TempDir patched;
    PreparePatchRun(patched.Path());
    TempDir stranded;
    PreparePatchRun(stranded.Path());
    const std::pair<const char*, const TempDir*> runs[] = {
        {"install", &patched}, {"fail-readme-and-revert", &stranded}, {"fail-creation", &stranded}, {"install", &stranded}};
    for (const auto& [scenario, folder] : runs)
    {
        SCOPED_TRACE(scenario);
        EXPECT_EQ(Unsynced(RunScenario(scenario, folder->Path())), "") << ReadTextFile(folder->Path() + "/m.log");
    }
}

// A move into place whose revert fails too leaves the original at its trash name and a record that
// names only the moves that stand: the next start puts back exactly those and removes only its own
// temporaries, however the moves and the clean-up ended.
TEST(EngineRunCrash, WhenAMoveAndItsRevertFailTheNextStartPutsBackOnlyWhatMoved)
{
    KeepTemporaryDataInside();
    // What changes in the game between the failed run and a start; a start that finds a name
    // holding something the record did not put there either leaves it alone, or, when it cannot
    // tell what to undo, touches nothing and stops. Each change that stops the start is then taken
    // back, the object it moved aside returning to its name, and the next one is tried.
    struct Meddling
    {
        std::string name; // in the game
        bool refused;     // the start cannot tell: exit 3, the game and the record stay
    };
    struct Case
    {
        const char* name;
        const char* scenario;
        std::string stranded; // the original left at its trash name ("" when the new file stands in its place)
        std::vector<Meddling> meddling;
    };
    const Case cases[] = {
        {"a replaced file's move and its revert, and the player's files since at the original's name and at a "
         "temporary's name",
         "fail-readme-and-revert",
         "Readme.txt",
         {{"Readme.txt", true}, {"Readme.txt.temp", false}}},
        {"the last replacement's move and its revert", "fail-last-replacement-and-revert", "Data/patch.DRQ", {}},
        {"the last planned move, and an earlier revert", "fail-last-move-and-a-revert", "Readme.txt", {}},
        {"the last planned move, and the new file's revert", "fail-last-move-and-a-new-files-revert", "", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir run;
        PreparePatchRun(run.Path());
        const Tree before = ReadGame(run / "G");
        const Velmoran::Testing::CrashRun failed = RunScenario(c.scenario, run.Path());
        const std::string log = ReadTextFile(run / "m.log");
        EXPECT_EQ(failed.status, 1) << log;
        EXPECT_EQ(Unsynced(failed), "");
        EXPECT_NE(log.find("It was left at"), std::string::npos) << log;
        // Of the temporaries, only those still there are asked about.
        EXPECT_EQ(log.find("(ConflictManager::UncreateObjects)"), std::string::npos) << log;
        if (!c.stranded.empty())
        {
            Tree stranded = ReadGame(run / "G");
            EXPECT_EQ(stranded.count(c.stranded), 0u) << Velmoran::Testing::ShowTree(stranded);
            EXPECT_EQ(stranded[c.stranded + ".Trash"], before.at(c.stranded));
            stranded.erase(c.stranded + ".Trash");
            Tree rest = before;
            rest.erase(c.stranded);
            EXPECT_EQ(stranded, rest) << Velmoran::Testing::ShowTree(stranded);
        }
        ASSERT_EQ(UpdateRecords().size(), 1u);
        const std::string record = ReadTextFile(UpdateRecords().front());

        Tree expected = before;
        for (const Meddling& meddling : c.meddling)
        {
            SCOPED_TRACE("the player's file at " + meddling.name);
            const std::string path = run / ("G/" + meddling.name);
            const bool taken = fs::exists(path);
            if (taken)
                fs::rename(path, run / "aside");
            WriteTextFile(path, "the player's own");
            if (meddling.refused)
            {
                const Tree meddled = ReadGame(run / "G");
                const Velmoran::Testing::CrashRun stopped = RunScenario("fail-creation", run.Path());
                const std::string stoppedLog = ReadTextFile(run / "m.log");
                EXPECT_EQ(stopped.status, 3) << stoppedLog;
                EXPECT_NE(stoppedLog.find("does not match the files of the game folder"), std::string::npos)
                    << stoppedLog;
                EXPECT_EQ(ReadGame(run / "G"), meddled) << Velmoran::Testing::ShowTree(ReadGame(run / "G"));
                ASSERT_EQ(UpdateRecords().size(), 1u);
                EXPECT_EQ(ReadTextFile(UpdateRecords().front()), record);
                fs::remove(path);
                if (taken)
                    fs::rename(run / "aside", path);
            }
            else
                expected[meddling.name] = "the player's own";
        }
        // A start that gets no further than its recovery shows what the recovery alone did.
        const Velmoran::Testing::CrashRun recovered = RunScenario("fail-creation", run.Path());
        const std::string recoveredLog = ReadTextFile(run / "m.log");
        EXPECT_EQ(CountOccurrences(recoveredLog, "MESSAGE: Undoing an interrupted update."), 1u) << recoveredLog;
        EXPECT_EQ(Unsynced(recovered), "");
        EXPECT_EQ(ReadGame(run / "G"), expected) << Velmoran::Testing::ShowTree(ReadGame(run / "G")) << recoveredLog;
        EXPECT_TRUE(UpdateRecords().empty());
        // A player's file at a temporary name is a leftover to the patch's clean-up.
        ExpectTheGameAndNoRecord(run.Path(), PatchedTree(), RunScenario("install", run.Path()));
    }
}

// A start killed at any change while it undoes an interrupted update (its moves back, the record
// that then names none, the temporaries' removal) leaves a record the next start completes: it never
// takes a removed temporary's name for a move never made.
TEST(EngineRunCrash, AStartKilledWhileItUndoesAnUpdateLeavesTheUndoToTheNext)
{
    KeepTemporaryDataInside();
    // The patch killed once both moves of Readme.txt stand, its temporaries still there.
    uint32_t moved = 0;
    for (uint32_t k = 1; k < 400 && moved == 0; ++k)
    {
        TempDir folder;
        PreparePatchRun(folder.Path());
        const Velmoran::Testing::CrashRun run =
            Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", folder.Path(), k);
        const Tree killed = ReadGame(folder / "G");
        if (killed.count("Readme.txt.Trash") != 0 && killed.count("Readme.txt") != 0 &&
            killed.at("Readme.txt") == Patches().readmeNew && killed.count("Data/patch.DRQ.temp") != 0)
            moved = k;
        for (const std::string& record : UpdateRecords())
            fs::remove(record);
        ASSERT_TRUE(run.killed);
    }
    ASSERT_GT(moved, 0u);
    {
        // Another file at the original's trash name since: what is there is not the original, and
        // a start that cannot tell what to undo touches nothing.
        TempDir folder;
        PreparePatchRun(folder.Path());
        ASSERT_TRUE(Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", folder.Path(), moved).killed);
        fs::rename(folder / "G/Readme.txt.Trash", folder / "aside");
        WriteTextFile(folder / "G/Readme.txt.Trash", "somebody else's");
        const Tree meddled = ReadGame(folder / "G");
        const Velmoran::Testing::CrashRun stopped = RunScenario("fail-creation", folder.Path());
        const std::string log = ReadTextFile(folder / "m.log");
        EXPECT_EQ(stopped.status, 3) << log;
        EXPECT_NE(log.find("does not match the files of the game folder"), std::string::npos) << log;
        EXPECT_EQ(ReadGame(folder / "G"), meddled) << Velmoran::Testing::ShowTree(ReadGame(folder / "G"));
        EXPECT_EQ(UpdateRecords().size(), 1u);
        for (const std::string& record : UpdateRecords())
            fs::remove(record);
    }
    uint32_t kills = 0;
    for (uint32_t k = 1; k < 100; ++k)
    {
        SCOPED_TRACE("the start killed at change " + std::to_string(k));
        TempDir folder;
        PreparePatchRun(folder.Path());
        const Tree before = ReadGame(folder / "G");
        ASSERT_TRUE(Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", folder.Path(), moved).killed);
        const Velmoran::Testing::CrashRun killed =
            Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "fail-creation", folder.Path(), k);
        if (!killed.killed)
            break;
        ++kills;
        const Velmoran::Testing::CrashRun again = RunScenario("fail-creation", folder.Path());
        const std::string log = ReadTextFile(folder / "m.log");
        EXPECT_EQ(log.find("The record of an interrupted update"), std::string::npos) << log;
        EXPECT_EQ(ReadGame(folder / "G"), before) << Velmoran::Testing::ShowTree(ReadGame(folder / "G")) << log;
        EXPECT_TRUE(UpdateRecords().empty());
        for (const std::string& record : UpdateRecords())
            fs::remove(record);
    }
    // The moves back, the record's rewrite and the removals were each a place to be killed at.
    EXPECT_GE(kills, 5u);
}

// A record that another user's run made stale (that run patched the game, and its clean-up took
// this record's temporaries) names nothing left in the game: the start says so, removes it and
// goes on, patching or refusing the patch as the game's version says.
TEST(EngineRunCrash, ARecordThatAnotherUsersRunLeftWithNothingToDoIsRemoved)
{
    KeepTemporaryDataInside();
    const std::string data = getenv("XDG_DATA_HOME");
    // A first patch of each user, whose log goes to the user's own data folder, which the other
    // user's run never sees.
    TempDir run;
    PreparePatchRun(run.Path(), PatchShape::First);
    const std::string user = run / "user-a";
    const std::string other = run / "user-b";
    uint32_t firstMove = 0;
    setenv("XDG_DATA_HOME", user.c_str(), 1);
    for (uint32_t k = 1; k < 400 && firstMove == 0; ++k)
    {
        TempDir folder;
        PreparePatchRun(folder.Path(), PatchShape::First);
        setenv("XDG_DATA_HOME", user.c_str(), 1);
        ASSERT_TRUE(Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", folder.Path(), k).killed);
        if (!UpdateRecords().empty())
            firstMove = k;
        for (const std::string& record : UpdateRecords())
            fs::remove(record);
    }
    ASSERT_GT(firstMove, 0u);
    ASSERT_TRUE(Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", run.Path(), firstMove).killed);
    ASSERT_EQ(UpdateRecords().size(), 1u);
    const std::string record = UpdateRecords().front();
    setenv("XDG_DATA_HOME", other.c_str(), 1);
    ExpectTheGameAndNoRecord(run.Path(), PatchedTree(PatchShape::First), RunScenario("install", run.Path()));

    setenv("XDG_DATA_HOME", user.c_str(), 1);
    const Velmoran::Testing::CrashRun again = RunScenario("install", run.Path());
    const std::string log = ReadTextFile(run / "m.log");
    EXPECT_NE(again.status, 3) << log;
    EXPECT_EQ(CountOccurrences(log, "The record of an interrupted update \"" + record + "\" names nothing that is left"),
              1u)
        << log;
    EXPECT_EQ(log.find("Undoing an interrupted update."), std::string::npos) << log;
    EXPECT_TRUE(UpdateRecords().empty());
    EXPECT_EQ(ReadGame(run / "G"), PatchedTree(PatchShape::First)) << Velmoran::Testing::ShowTree(ReadGame(run / "G")) << log;
    // Its own temporaries in its data folder went with it.
    const Tree own = ReadTree(user + "/Velmoran Entertainment");
    EXPECT_FALSE(HasTemporaryOrTrashName(own)) << Velmoran::Testing::ShowTree(own);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
}

// Two runs on one game, each with folders of its own: the same user in two sessions (runtime
// folders of their own), or two users (user data folders of their own): the second stops at once,
// and the first patches the game undisturbed.
TEST(EngineRunCrash, ASecondRunOnTheSameGameStopsAtOnce)
{
    KeepTemporaryDataInside();
    const char* const variables[] = {"XDG_RUNTIME_DIR", "XDG_DATA_HOME"};
    for (const char* variable : variables)
    {
        SCOPED_TRACE(std::string("its own ") + variable);
        TempDir run;
        PreparePatchRun(run.Path());
        const std::string kept = getenv(variable) != nullptr ? getenv(variable) : "";
        MakeFolders(run / "session1");
        MakeFolders(run / "session2");
        setenv(variable, (run / "session1").c_str(), 1);
        const pid_t first = Velmoran::Testing::StartProgram(
            {VELMORAN_ENGINE_DRIVER, "--scenario", "pause-before-moves", "--tree", run.Path(), "--kill-at", "0"},
            {.output = run / "first.out"});
        ASSERT_GT(first, 0);
        for (int waited = 0; waited < 600 && !fs::exists(run / "paused"); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(fs::exists(run / "paused"));
        setenv(variable, (run / "session2").c_str(), 1);
        const std::vector<std::string> second = {VELMORAN_ENGINERUN, "--path",        run / "B/x",
                                                 "--patchlist",      "int.DRQ",       "--errors",
                                                 run / "second.log", "--destination", run / "G/"};
        EXPECT_EQ(Velmoran::Testing::RunProgram(second, {.error = run / "second.err", .seconds = 60}).status, 3);
        // The list's product data names no product here.
        const std::string log = ReadTextFile(run / "second.log");
        EXPECT_NE(log.find("ERROR: Another copy of the "), std::string::npos) << log;
        EXPECT_NE(log.find(" updater is running already."), std::string::npos) << log;
        WriteTextFile(run / "go", "");
        Velmoran::Testing::CrashRun firstRun;
        firstRun.status = Velmoran::Testing::WaitForProgram(first);
        setenv(variable, (run / "session1").c_str(), 1);
        ExpectTheGameAndNoRecord(run.Path(), PatchedTree(), firstRun);
        if (kept.empty())
            unsetenv(variable);
        else
            setenv(variable, kept.c_str(), 1);
    }
}

// Two runs on one game while a third program locks the game folder (anyone who can open it can):
// the updaters' own lock is one only the game's writers can take, so a lock of another account's,
// shared or exclusive, seen or hidden in another PID namespace, changes nothing: exactly one run
// patches and the other stops at once, saying another copy runs. A program of the player's that
// could change the game is named, by both runs, and neither changes it.
TEST(EngineRunCrash, OneOfTwoRunsOnAGamePatchesWhateverLocksItsFolder)
{
    KeepTemporaryDataInside();
    const std::vector<std::string> nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    const std::vector<std::string> pidNamespace = {"unshare", "--pid", "--fork", "--mount-proc"};
    struct Holder
    {
        const char* label;
        std::vector<std::string> as;     // the user the holder runs as; none: no holder
        const char* how;                 // "LOCK_SH" or "LOCK_EX"
        std::vector<std::string> runsIn; // what both runs are started under
        const char* named;               // the line both runs stop with, or "" when one patches
    };
    const Holder holders[] = {
        {"no holder", {}, "", {}, ""},
        {"a shared lock of another user", nobody, "LOCK_SH", {}, ""},
        {"an exclusive lock of another user", nobody, "LOCK_EX", {}, ""},
        {"a shared lock of another user, the runs in a PID namespace", nobody, "LOCK_SH", pidNamespace, ""},
        {"an exclusive lock of another user, the runs in a PID namespace", nobody, "LOCK_EX", pidNamespace, ""},
        {"a shared lock of another program of the player", {"env"}, "LOCK_SH", {}, "is held by process %d (python3) of user root"},
        {"an exclusive lock of another program of the player", {"env"}, "LOCK_EX", {}, "is held by process %d (python3) of user root"},
    };
    for (const Holder& h : holders)
    {
        SCOPED_TRACE(h.label);
        TempDir run;
        PreparePatchRun(run.Path());
        const Tree before = ReadGame(run / "G");
        pid_t holder = 0;
        if (!h.as.empty())
        {
            // Handed over open: the other user need not reach the folder through the test's own.
            const int game = open((run / "G").c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(game, 0);
            std::vector<std::string> argv = h.as;
            argv.insert(argv.end(), {"/usr/bin/python3", "-c",
                                     std::string("import fcntl,sys,time\nfcntl.flock(int(sys.argv[1]),fcntl.") + h.how +
                                         ")\nprint('held',flush=True)\ntime.sleep(600)\n",
                                     std::to_string(game)});
            holder = Velmoran::Testing::StartProgram(argv, {.output = run / "holder.out"});
            close(game);
            ASSERT_GT(holder, 0);
            EXPECT_TRUE(Velmoran::Testing::WaitFor([&] { return ReadTextFile(run / "holder.out") == "held\n"; },
                                                   std::chrono::seconds(30), "the holder's lock"));
        }
        // Sessions of their own, so that only the game's lock can stop the second.
        MakeFolders(run / "session1");
        MakeFolders(run / "session2");
        std::vector<std::string> first = h.runsIn;
        first.insert(first.end(), {"env", "XDG_RUNTIME_DIR=" + (run / "session1"), VELMORAN_ENGINE_DRIVER, "--scenario",
                                   "pause-before-moves", "--tree", run.Path(), "--kill-at", "0"});
        const pid_t started = Velmoran::Testing::StartProgram(first, {.output = run / "first.out"});
        ASSERT_GT(started, 0);
        std::vector<std::string> second = h.runsIn;
        second.insert(second.end(), {"env", "XDG_RUNTIME_DIR=" + (run / "session2"), VELMORAN_ENGINERUN, "--path",
                                     run / "B/x", "--patchlist", "int.DRQ", "--errors", run / "second.log",
                                     "--destination", run / "G/"});
        char named[128];
        std::snprintf(named, sizeof named, h.named, static_cast<int>(holder));
        if (std::string(h.named).empty())
        {
            EXPECT_TRUE(Velmoran::Testing::WaitFor([&] { return fs::exists(run / "paused"); }, std::chrono::seconds(60),
                                                   "the first run's pause"));
            // The updater's own lock file, which no other account can open.
            struct stat lockFile = {};
            EXPECT_EQ(lstat((run / "G/" + Velmoran::Testing::k_updaterLockName).c_str(), &lockFile), 0);
            EXPECT_EQ(lockFile.st_mode & 07777, 0600u);
            EXPECT_EQ(Velmoran::Testing::RunProgram(second, {.error = run / "second.err", .seconds = 60}).status, 3);
            const std::string log = ReadTextFile(run / "second.log");
            EXPECT_NE(log.find("ERROR: Another copy of the  updater is running already."), std::string::npos) << log;
            WriteTextFile(run / "go", "");
            Velmoran::Testing::CrashRun firstRun;
            firstRun.status = Velmoran::Testing::WaitForProgram(started);
            ExpectTheGameAndNoRecord(run.Path(), PatchedTree(), firstRun);
            EXPECT_FALSE(fs::exists(run / "G/" + Velmoran::Testing::k_updaterLockName));
        }
        else
        {
            EXPECT_EQ(Velmoran::Testing::WaitForProgram(started), 3);
            EXPECT_EQ(Velmoran::Testing::RunProgram(second, {.error = run / "second.err", .seconds = 60}).status, 3);
            for (const char* log : {"m.log", "second.log"})
                EXPECT_NE(ReadTextFile(run / log).find(named), std::string::npos) << log << ": " << ReadTextFile(run / log);
            EXPECT_EQ(ReadGame(run / "G"), before);
        }
        if (holder > 0)
        {
            kill(holder, SIGKILL);
            Velmoran::Testing::WaitForProgram(holder);
        }
    }
}

// The install log's replace (the old page aside, the new one, which holds every older entry too,
// into its place) killed at any step: the next run finishes or undoes it from what stands, and no
// entry of the log is lost. An update finished by the next run has one entry, whether or not the
// killed run wrote its own.
TEST(EngineRunCrash, AKillInTheInstallLogsReplaceLosesNoEntry)
{
    KeepTemporaryDataInside();
    const std::string data = getenv("XDG_DATA_HOME");
    const std::string logName = "Velmoran Entertainment/Logs/Orrenhold/Orrenhold Patch Log.html";
    // A log of a few entries: the first run patches, the later ones find the game patched.
    TempDir seed;
    PreparePatchRun(seed.Path(), PatchShape::First);
    for (int run = 0; run < 3; ++run)
        RunScenario("install", seed.Path());
    const std::string seeded = ReadTextFile(FirstPatchDataFolder(seed.Path()) + "/" + logName);
    const size_t entries = CountOccurrences(seeded, "<h2>");
    ASSERT_GE(entries, 3u) << seeded;
    // The entries themselves, without the page's head and foot.
    const std::string older = seeded.substr(seeded.find("<h2>"), seeded.rfind("</pre>") + 6 - seeded.find("<h2>"));
    uint32_t kills = 0, finished = 0;
    Velmoran::Testing::KillLoop loop;
    loop.driver = VELMORAN_ENGINE_DRIVER;
    loop.scenario = "install";
    loop.prepare = [&](const std::string& folder)
    {
        PreparePatchRun(folder, PatchShape::First);
        const std::string log = FirstPatchDataFolder(folder) + "/" + logName;
        MakeFolders(fs::path(log).parent_path());
        WriteTextFile(log, seeded);
    };
    loop.checkKilled = [&](const std::string& folder, uint32_t k, const std::string&)
    {
        SCOPED_TRACE("killed at change " + std::to_string(k));
        ++kills;
        const std::vector<std::string> records = UpdateRecords();
        const std::string record = records.empty() ? "" : ReadTextFile(records.front());
        // Past its commit point the killed run's patch stands, and so must its entry, written by
        // the run that finishes the update when the killed one had not.
        const bool committed = record.find("stage\tcommitted\n") != std::string::npos ||
                               record.find("stage\tpostflight\n") != std::string::npos;
        const Velmoran::Testing::CrashRun next = RunScenario("install", folder);
        const std::string log = ReadTextFile(FirstPatchDataFolder(folder) + "/" + logName);
        EXPECT_NE(log.find(older), std::string::npos) << log;
        ASSERT_EQ(ReadGame(folder + "/G"), PatchedTree(PatchShape::First)) << ReadTextFile(folder + "/m.log");
        EXPECT_GE(CountOccurrences(log, "<h2>"), entries + 1) << log;
        if (committed)
        {
            ++finished;
            EXPECT_EQ(next.status, 0) << ReadTextFile(folder + "/m.log");
            // One entry tells of the update: the killed run's, when it wrote one before the kill,
            // else the finishing run's.
            EXPECT_EQ(CountOccurrences(log, "<h2>"), entries + 1) << log;
            if (log.find("Finishing an interrupted update.") == std::string::npos)
            {
                EXPECT_NE(record.find("\nentry\t"), std::string::npos) << record;
            }
        }
    };
    loop.checkCompleted = [&](const std::string& folder)
    {
        const std::string log = ReadTextFile(FirstPatchDataFolder(folder) + "/" + logName);
        EXPECT_NE(log.find(older), std::string::npos) << log;
        EXPECT_EQ(CountOccurrences(log, "<h2>"), entries + 1) << log;
    };
    EXPECT_GE(Velmoran::Testing::RunKillLoop(loop), 20u);
    EXPECT_GT(finished, 0u);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
}

// A folder a killed run made and moved into place, into which the player saved a file before the
// next start: the undo takes back the run's own objects but leaves that folder at its name, with the
// player's file in it, and says so naming the file. The next run's patch then lays the folder over.
TEST(EngineRunCrash, APlayersFileInAFolderAKilledRunMadeStaysInSight)
{
    KeepTemporaryDataInside();
    // Where the player saved the file: in the folder the run made, or in the one it made inside it.
    for (const std::string mine : {"Extras/mine.txt", "Extras/Notes/mine.txt"})
    {
        SCOPED_TRACE(mine);
        uint32_t tried = 0;
        for (uint32_t k = 1; k < 400; ++k)
        {
            TempDir run;
            PreparePatchRun(run.Path(), PatchShape::NewFolders);
            if (!Velmoran::Testing::RunCrashDriver(VELMORAN_ENGINE_DRIVER, "install", run.Path(), k).killed)
                break;
            const std::vector<std::string> records = UpdateRecords();
            const std::string record = records.empty() ? "" : ReadTextFile(records.front());
            const bool planned = record.find("stage\tplanned\n") != std::string::npos;
            if (!planned || !fs::is_directory(run / "G/Extras/Notes"))
            {
                for (const std::string& name : records)
                    fs::remove(name);
                continue;
            }
            SCOPED_TRACE("killed at change " + std::to_string(k) + " leaving\n" + record);
            ++tried;
            WriteTextFile(run / ("G/" + mine), "the player's notes");
            const Velmoran::Testing::CrashRun again = RunScenario("install", run.Path());
            const std::string log = ReadTextFile(run / "m.log");
            EXPECT_EQ(again.status, 0) << log;
            Tree expected = PatchedTree(PatchShape::NewFolders);
            expected[mine] = "the player's notes";
            const Tree tree = ReadGame(run / "G");
            EXPECT_TRUE(tree == expected) << Velmoran::Testing::ShowTree(tree) << log;
            // The kept line names the player's file, and no failed deletion is said beside it (the
            // fixture logs the localization's keys).
            EXPECT_EQ(CountOccurrences(log, "WARNING: The folder \"" + (run / "G/Extras") + "\", which the interrupted update "
                                            "made, holds \"" + (run / ("G/" + mine)) + "\""),
                      1u)
                << log;
            EXPECT_EQ(log.find("ErrorDeleting"), std::string::npos) << log;
            EXPECT_TRUE(UpdateRecords().empty());
        }
        EXPECT_GT(tried, 0u);
    }
}

// Two first patches of one player, on two games, at once: each makes the install log's folders in
// the one data folder the player has, and a folder the other run made meanwhile is the goal
// reached, never a reason to fail. No run leaves a temporary name there.
TEST(EngineRunCrash, TwoFirstPatchesOfOnePlayerAtOnceBothPatch)
{
    KeepTemporaryDataInside();
    const std::string data = getenv("XDG_DATA_HOME");
    struct Case
    {
        const char* label;
        const char* secondProduct;
    };
    // Two games of one product write one log: each run's entry stays in it.
    const Case cases[] = {{"two products", "Tolmarch"}, {"one product on two games", "Orrenhold"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string second = c.secondProduct;
        for (int attempt = 0; attempt < 20; ++attempt)
        {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            TempDir games[2], player;
            PreparePatchRun(games[0].Path(), PatchShape::First);
            PreparePatchRun(games[1].Path(), PatchShape::First, second);
            setenv("XDG_DATA_HOME", player.Path().c_str(), 1);
            std::vector<pid_t> runs;
            for (const TempDir& game : games)
                runs.push_back(Velmoran::Testing::StartProgram(
                    {VELMORAN_ENGINE_DRIVER, "--scenario", "install", "--tree", game.Path(), "--kill-at", "0"},
                    {.output = game / "run.out", .seconds = 120}));
            for (size_t run = 0; run < runs.size(); ++run)
            {
                ASSERT_GT(runs[run], 0);
                EXPECT_EQ(Velmoran::Testing::WaitForProgram(runs[run]), 0) << ReadTextFile(games[run] / "m.log");
                EXPECT_TRUE(ReadGame(games[run] / "G") == PatchedTree(PatchShape::First))
                    << ReadTextFile(games[run] / "m.log");
            }
            const Tree logs = ReadTree(player / "Velmoran Entertainment");
            const std::string orrenhold = "Logs/Orrenhold/Orrenhold Patch Log.html";
            const std::string other = "Logs/" + second + "/" + second + " Patch Log.html";
            ASSERT_EQ(logs.count(orrenhold), 1u) << Velmoran::Testing::ShowTree(logs);
            ASSERT_EQ(logs.count(other), 1u) << Velmoran::Testing::ShowTree(logs);
            if (other == orrenhold)
                EXPECT_EQ(CountOccurrences(logs.at(orrenhold), "<h2>"), 2u) << logs.at(orrenhold);
            else
                for (const std::string& log : {orrenhold, other})
                    EXPECT_EQ(CountOccurrences(logs.at(log), "<h2>"), 1u) << logs.at(log);
            EXPECT_FALSE(HasTemporaryOrTrashName(ReadTree(player.Path())))
                << Velmoran::Testing::ShowTree(ReadTree(player.Path()));
            setenv("XDG_DATA_HOME", data.c_str(), 1);
        }
    }
}

// A file the run cannot write (here on a read-only mount, in a mount namespace of the test's own)
// is called read-only with the system's words, and the game stays as it was.
TEST(EngineRunCrash, AFileOnAReadOnlyMountIsCalledReadOnlyInTheSystemsWords)
{
    KeepTemporaryDataInside();
    TempDir run;
    PreparePatchRun(run.Path());
    const Tree before = ReadGame(run / "G");
    const std::string script = "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && shift && exec \"$@\"";
    const Velmoran::Testing::ProgramResult result = Velmoran::Testing::RunProgram(
        {"unshare", "--mount", "sh", "-c", script, "sh", run / "G/Data", VELMORAN_ENGINERUN, "--path", run / "B/x",
         "--patchlist", "int.DRQ", "--errors", run / "m.log", "--destination", run / "G/"},
        {.error = run / "stderr", .seconds = 120});
    const std::string log = ReadTextFile(run / "m.log");
    EXPECT_EQ(result.status, 1) << log << ReadTextFile(run / "stderr");
    EXPECT_NE(log.find("G/Data/patch.DRQIsReadOnly> (Read-only file system)"), std::string::npos) << log;
    EXPECT_EQ(ReadGame(run / "G"), before) << log;
    EXPECT_TRUE(UpdateRecords().empty());
}

// A player's file whose name differs from a patched one only in case is somebody else's: the patch
// replaces the game's file and never renames, moves or deletes the twin.
TEST(EngineRunCrash, APlayersCaseTwinBesideAPatchedFileIsLeftAlone)
{
    KeepTemporaryDataInside();
    TempDir run;
    PreparePatchRun(run.Path());
    WriteTextFile(run / "G/README.TXT", "the player's own notes");
    Tree expected = PatchedTree();
    expected["README.TXT"] = "the player's own notes";
    ExpectTheGameAndNoRecord(run.Path(), expected, RunScenario("install", run.Path()));
    // The next run finds the game patched and changes nothing, the twin included.
    RunScenario("install", run.Path());
    EXPECT_EQ(ReadGame(run / "G"), expected) << ReadTextFile(run / "m.log");
    EXPECT_TRUE(UpdateRecords().empty());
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
        const Tree tree = ReadGame(folder + "/G");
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
        Velmoran::Testing::MakeArchive(folder + "/B/payload.drq", {{"new.txt", "new"}});
        Velmoran::Testing::SentinelTree outside;
        const std::string link = folder + "/G/" + c.link;
        ASSERT_EQ(symlink(c.target ? c.target : outside.Path().c_str(), link.c_str()), 0);
        const Tree before = ReadGame(folder + "/G");
        const int status = RunTool(folder);
        EXPECT_EQ(status, c.status) << ReadTextFile(folder + "/stderr");
        const std::string log = ReadTextFile(folder + "/m.log");
        EXPECT_EQ(outside.Listing(), outside.Before());
        if (c.status != 0)
        {
            EXPECT_NE(log.find("leads through the link \"" + link + "\""), std::string::npos) << log;
            EXPECT_EQ(ReadGame(folder + "/G"), before) << Velmoran::Testing::ShowTree(ReadGame(folder + "/G"));
            continue;
        }
        EXPECT_EQ(CountOccurrences(log, "ERROR"), 0u) << log;
        Tree expected = c.after;
        expected["keep.txt"] = "keep";
        expected["Cache/"] = "";
        Tree found = ReadGame(folder + "/G");
        found.erase(c.link); // the link itself, however the reader shows it
        for (auto entry = found.begin(); entry != found.end();)
            entry = entry->first.rfind(std::string(c.link) + "/", 0) == 0 ? found.erase(entry) : std::next(entry);
        EXPECT_EQ(found, expected) << Velmoran::Testing::ShowTree(found);
    }
}

} // namespace
