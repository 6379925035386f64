#include "core/File.h"
#include "tests/support/CrashHarness.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <set>

using namespace Velmoran::Testing;

namespace
{

const std::string k_old = "the old bytes";
const std::string k_new = "new bytes in three writes";

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

} // namespace

// Every kill leaves the old bytes or the new ones at the file's name or beside it, complete: a
// kill before the moves leaves the old file untouched, one during them loses nothing.
TEST(CrashHarness, KillLoopOverAReplacementThroughATemporaryName)
{
    KillLoop loop;
    loop.driver = VELMORAN_CRASH_DRIVER;
    loop.scenario = "replace";
    loop.prepare = [](const std::string& tree) { WriteTextFile(tree + "/data", k_old); };
    std::set<std::string> phases;
    loop.checkKilled = [&](const std::string& tree, uint32_t, const std::string& phase)
    {
        phases.insert(phase);
        std::set<std::string> names = Names(tree);
        if (phase != "resolving")
        {
            EXPECT_EQ(ReadTextFile(tree + "/data"), k_old);
            return;
        }
        bool oldKept = ReadTextFile(tree + "/data") == k_old || ReadTextFile(tree + "/data.Trash") == k_old;
        bool newKept = ReadTextFile(tree + "/data") == k_new || ReadTextFile(tree + "/data.temp") == k_new;
        EXPECT_TRUE(newKept);
        EXPECT_TRUE(oldKept || ReadTextFile(tree + "/data") == k_new) << "the old file goes only after the new is in place";
    };
    loop.checkCompleted = [](const std::string& tree)
    {
        EXPECT_EQ(Names(tree), std::set<std::string>{"data"});
        EXPECT_EQ(ReadTextFile(tree + "/data"), k_new);
    };
    // The exclusive open, three writes, two moves and a delete.
    EXPECT_EQ(RunKillLoop(loop), 7u);
    EXPECT_EQ(phases, (std::set<std::string>{"", "created", "resolving"}));
}

TEST(CrashHarness, BadArgumentsAndUnknownScenariosAreRefused)
{
    TempDir tree;
    CrashRun run = RunCrashDriver(VELMORAN_CRASH_DRIVER, "no such scenario", tree.Path(), 0);
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.status, 64);
    EXPECT_TRUE(run.markers.empty());
}

// Only requests that change the tree count; the n-th fails once, or with sticky every later one.
TEST(FaultInjectingFileLayer, CountsAndFailsChangingRequestsOnly)
{
    using namespace Velmoran::File;
    using Velmoran::Testing::FaultInjectingFileLayer;
    TempDir dir;
    WriteTextFile(dir / "a", "A");
    for (bool sticky : {false, true})
    {
        SCOPED_TRACE(sticky ? "sticky" : "once");
        FaultInjectingFileLayer::Install();
        FaultInjectingFileLayer::FailNthChange(2, k_codeFailed, sticky);
        FileHandle* handle = nullptr;
        ASSERT_TRUE(Open((dir / "a").c_str(), k_modeReadExisting, &handle)) << "a plain open changes nothing";
        CloseQuietly(handle);
        EXPECT_EQ(Exists((dir / "a").c_str()), k_kindFile);
        EXPECT_TRUE(CreateDirectory((dir / "d").c_str(), false, 1));
        EXPECT_FALSE(Move((dir / "a").c_str(), (dir / "b").c_str()));
        EXPECT_EQ(Move((dir / "a").c_str(), (dir / "b").c_str()), !sticky);
        EXPECT_EQ(FaultInjectingFileLayer::ChangeCount(), 3u);
        FaultInjectingFileLayer::Disarm();
        EXPECT_EQ(FaultInjectingFileLayer::ChangeCount(), 0u);
        EXPECT_TRUE(RemoveDirectory((dir / "d").c_str()));
        (void)Move((dir / "b").c_str(), (dir / "a").c_str()); // tidying only: the file may stand in the way
    }
}
