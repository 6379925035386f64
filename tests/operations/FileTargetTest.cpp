// The plain-file target: outputs written in pieces into the files the conflict manager prepared
// and put in place by the resolution, given-up outputs leaving the old file, type and creator read
// back by getfattr (and refused on a file system without user attributes), the bundle touched
// after its Info.plist, and the wait for a running application.
#include "installer/operations/FileTargetInternal.h"

#include "platform/MainThreadQueue.h"
#include "platform/Process.h"
#include "platform/ui/HeadlessBackend.h"
#include "tests/operations/TargetRun.h"
#include "tests/support/FakeWaitClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::TargetRun;

// Stopped by the engine's Cancel, as a target the "repack_into" operation makes is.
FileTarget* NewTarget()
{
    // The target is handed back through ReleaseTarget and not deleted by the test that made it.
    // Without the engine's cancel state set here, InstallerEngine->Cancel could not end a wait
    // inside Preflight.
    FileTarget* target = new FileTarget(k_conflictResolutionReplace, &k_uninstallInfoNormal);
    target->SetCancelState(InstallerEngine->GetCancelState());
    return target;
}

// Four outputs go through the target's order of calls: ConflictCheckFile, the creation of the
// objects, Preflight, the writing, then the resolution. Two are completed, one is given up and one
// is never opened; a registered output that was not completed must leave the old file as it was.
TEST(FileTarget, OutputsAreWrittenCountedAndPutInPlaceWhenComplete)
{
    TargetRun run;
    WriteTextFile(run.Path("kept.txt"), "old contents");
    WriteTextFile(run.Path("never.txt"), "never replaced");
    FileTarget* target = NewTarget();
    for (const char* name : {"Data\\eight.bin", "Data\\empty.bin", "kept.txt", "never.txt"})
    {
        EXPECT_EQ(InstallerStatus(), target->ConflictCheckFile(name)) << name;
    }
    ASSERT_TRUE(run.CreateObjects());
    for (const char* name : {"Data\\eight.bin", "Data\\empty.bin", "kept.txt", "never.txt"})
    {
        EXPECT_EQ(InstallerStatus(), target->Preflight(name)) << name;
    }

    // The pieces "abc" and "defgh" make 8 bytes, yet the counter goes to 4096, because an output's
    // size is rounded up to units of 4096 bytes. The empty output that follows rounds to 0 and
    // leaves the counter at 4096.
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "Data\\eight.bin", "in", {"abc", "defgh"}));
    EXPECT_EQ(4096u, InstallerState->m_consumedBytes);
    EXPECT_EQ(InstallerStatus(), TargetRun::WriteOutput(*target, "Data\\empty.bin", "in", {}));
    EXPECT_EQ(4096u, InstallerState->m_consumedBytes);
    // Given up half-way: the file it would have replaced stays.
    EXPECT_EQ(InstallerStatus(), target->Open("kept.txt", "in", 10, ""));
    // Open announced 10 bytes and 3 arrive before Abort, so the new contents are incomplete when
    // the conflicts are resolved.
    EXPECT_EQ(InstallerStatus(), target->Write("new", 3));
    EXPECT_EQ(InstallerStatus(), target->Abort());
    EXPECT_EQ(InstallerStatus(), target->ReleaseTarget());

    ASSERT_TRUE(run.Resolve());
    EXPECT_EQ("abcdefgh", ReadTextFile(run.Path("Data/eight.bin")));
    EXPECT_EQ("", ReadTextFile(run.Path("Data/empty.bin")));
    EXPECT_EQ("old contents", ReadTextFile(run.Path("kept.txt")));
    // Announced before the install and never opened (its conversion failed first).
    EXPECT_EQ("never replaced", ReadTextFile(run.Path("never.txt")));
}

// Going up is refused directly ("..\\outside.txt"), after a step down ("Data\\..\\..\\outside.txt"
// goes one folder down and two up) and behind a leading separator. "Data\\\\x" stays inside the
// folder but has an empty component, which is refused too.
TEST(FileTarget, NamesThatLeaveTheTargetFolderAreRefused)
{
    TargetRun run;
    FileTarget* target = NewTarget();
    for (const char* name : {"..\\outside.txt", "Data\\..\\..\\outside.txt", "\\..\\x.txt", "Data\\\\x"})
    {
        SCOPED_TRACE(name);
        InstallerStatus refused = target->ConflictCheckFile(name);
        EXPECT_EQ(k_severityError, refused.m_severity);
        EXPECT_NE(std::string::npos, refused.m_message.find(name));
        // Open must refuse the name by itself: it is called here although ConflictCheckFile has
        // just turned the name down and no object was created for it.
        EXPECT_EQ(k_severityError, target->Open(name, "in", 1, "").m_severity);
    }
    (void)target->ReleaseTarget();
}

// The option is found behind other text ("other/x/") and needs exactly eight characters after its
// name: "APPLOrh!" gives the type "APPL" and the creator "Orh!". With seven, as in "APPLOrh",
// nothing is set, and the output is still written with a success status.
TEST(FileTarget, TypeAndCreatorAreSetFromAnEightCharacterOption)
{
    TargetRun run;
    FileTarget* target = NewTarget();
    for (const char* name : {"typed", "seven"})
        (void)target->ConflictCheckFile(name);
    ASSERT_TRUE(run.CreateObjects());
    EXPECT_EQ(InstallerStatus(),
              TargetRun::WriteOutput(*target, "typed", "in", {"data"}, "other/x/type_and_creator/APPLOrh!"));
    EXPECT_EQ(InstallerStatus(),
              TargetRun::WriteOutput(*target, "seven", "in", {"data"}, "type_and_creator/APPLOrh"));
    (void)target->ReleaseTarget();
    ASSERT_TRUE(run.Resolve());
    EXPECT_EQ("APPLOrh!", TargetRun::FinderInfo(run.Path("typed")).substr(0, 8));
    EXPECT_EQ("", TargetRun::FinderInfo(run.Path("seven")));
    EXPECT_EQ("data", ReadTextFile(run.Path("typed")));
}

// A type and creator that the volume cannot keep is nothing to report.
TEST(FileTarget, AVolumeWithoutUserAttributesKeepsTheDataWithoutAWarning)
{
    TargetRun run;
    // Declared after run and so destroyed before it, while the folder that holds the mount point
    // still exists.
    const Velmoran::Testing::ScopedMount ram("ramfs", run.Path("ram"));
    ASSERT_TRUE(ram.IsMounted()) << "mounting ramfs needs root";

    FileTarget* target = NewTarget();
    (void)target->ConflictCheckFile("ram\\typed.bin");
    ASSERT_TRUE(run.CreateObjects());
    InstallerStatus written =
        TargetRun::WriteOutput(*target, "ram\\typed.bin", "in", {"12345"}, "type_and_creator/APPLOrh!");
    // Equality with an empty status is stricter than a check for errors: a mere warning about the
    // attributes would fail here.
    EXPECT_EQ(InstallerStatus(), written);
    (void)target->ReleaseTarget();
    ASSERT_TRUE(run.Resolve());
    EXPECT_EQ("12345", ReadTextFile(run.Path("ram/typed.bin")));
}

TEST(FileTarget, AWrittenInfoPlistTouchesItsBundle)
{
    // The folders come first because making Contents inside a bundle changes the bundle's own
    // modification time; the old time has to be set after that.
    TargetRun run;
    for (const char* folder : {"Game.app/Contents", "Other.app/Contents"})
        MakeFolders(run.Path(folder));
    const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const char* bundle : {"Game.app", "Other.app"})
        ASSERT_EQ(0, ::utimes(run.Path(bundle).c_str(), old));
    auto modified = [&](const char* bundle)
    {
        struct stat info;
        EXPECT_EQ(0, ::stat(run.Path(bundle).c_str(), &info));
        return info.st_mtime;
    };

    FileTarget* target = NewTarget();
    // Neither plist exists on disk, so the name alone decides. Its case does not matter
    // ("Info.PLIST" touches Game.app), but the whole file name must match: "Info.plist.bak" leaves
    // Other.app at 1000000000.
    EXPECT_EQ(InstallerStatus(), target->Postflight("Game.app\\Contents\\Info.PLIST"));
    EXPECT_EQ(InstallerStatus(), target->Postflight("Other.app\\Contents\\Info.plist.bak"));
    (void)target->ReleaseTarget();
    EXPECT_GT(modified("Game.app"), 1000000000);
    EXPECT_EQ(1000000000, modified("Other.app"));
}

// Runs a real program from inside an application bundle in the target folder, so that Preflight
// finds a running application where it wants to replace a file. The headless screen records what
// the user would have been told meanwhile.
class FileTargetPreflight : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Velmoran::UI::SetBackend(&m_screen);
        MakeFolders(m_run.Path("Fake.app/Contents/MacOS"));
        m_program = m_run.Path("Fake.app/Contents/MacOS/Fake");
        // A copy and not a symbolic link: /proc/<pid>/exe names the resolved file, so a link would
        // show up as the system's sleep program and not as m_program.
        ASSERT_EQ(0, RunProgram({"cp", "/bin/sleep", m_program}).status);
        m_pid = Velmoran::Testing::StartProgram({m_program, "60"});
        ASSERT_GT(m_pid, 0);
        // The program's image must be the copy before the wait can see it.
        for (int i = 0; i < 200 && !Running(); ++i)
            usleep(20000);
        // The loop above gives up after 200 waits of 20 ms, about 4 seconds; a program that has
        // not started by then fails the set-up here.
        ASSERT_TRUE(Running());
    }
    void TearDown() override
    {
        // The order matters: the queue runs while m_screen is still the backend, so calls left in
        // it reach a live object, and the backend is taken away before the fixture destroys
        // m_screen. TearDown also runs after a failed SetUp, which Stop allows for by ignoring an
        // m_pid of -1.
        Stop();
        Velmoran::Platform::MainThreadQueue::Get().RunOnce(0);
        Velmoran::UI::SetBackend(nullptr);
    }

    bool Running() const
    {
        char link[4096];
        // readlink writes no terminating zero, so the string is built from the returned length.
        // Once the program has ended the call returns -1, which counts as not running.
        ssize_t length =
            ::readlink(("/proc/" + std::to_string(m_pid) + "/exe").c_str(), link, sizeof link - 1);
        return length > 0 && std::string(link, size_t(length)) == m_program;
    }
    void Stop()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            Velmoran::Testing::WaitForProgram(m_pid);
            // Makes a second call do nothing: a test may stop the program itself, and TearDown
            // calls Stop again. Without it the second call would signal a process number that has
            // already been waited for.
            m_pid = -1;
        }
    }
    // The messages the sheet showed.
    std::vector<std::string> Shown()
    {
        // The sheet's calls arrive through the main thread's queue, so the queue has to run before
        // the recorded calls are read.
        Velmoran::Platform::MainThreadQueue::Get().RunOnce(0);
        std::vector<std::string> messages;
        for (const Velmoran::UI::RecordedCall& call : m_screen.Calls())
            if (call.function == "ProgressSheetSetMessage")
                messages.push_back(call.arguments.at(0));
        return messages;
    }

    TargetRun m_run;
    Velmoran::UI::HeadlessBackend m_screen;
    std::string m_program;
    pid_t m_pid = -1;
};

TEST_F(FileTargetPreflight, ARunningApplicationHoldsThePassUntilItQuits)
{
    FileTarget* target = NewTarget();
    // Nothing on disk at the output's path: no wait, although the program of that name runs.
    EXPECT_EQ(InstallerStatus(), target->Preflight("Elsewhere\\Fake.app\\Contents\\MacOS\\Fake"));
    EXPECT_TRUE(Shown().empty());

    std::thread quit(
        [this]
        {
            // Long enough for the wait to begin and change its message before the program goes.
            // Preflight blocks the main thread meanwhile, so the program has to be stopped from
            // another thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            Stop();
        });
    EXPECT_EQ(InstallerStatus(), target->Preflight("Fake.app\\Contents\\MacOS\\Fake"));
    // Stop changes m_pid on the other thread; after the join, TearDown can read it without a race.
    quit.join();
    (void)target->ReleaseTarget();
    std::vector<std::string> shown = Shown();
    // An assertion and not an expectation, because shown[1] is read below. The upper end is left
    // open, since the number of messages depends on how long the wait lasts.
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ("<WaitingForFileClose>", shown.front());
    EXPECT_EQ("", shown[1]);
    EXPECT_EQ("<PreparingToInstall>", shown.back());
}

TEST_F(FileTargetPreflight, CancelEndsTheWaitAndTheLaunchersBundleIsNotWaitedFor)
{
    FileTarget* target = NewTarget();
    std::thread cancel(
        []
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            InstallerEngine->Cancel();
        });
    EXPECT_EQ(InstallerStatus(k_severityCancelled, "<FilesMustBeClosed>"),
              target->Preflight("Fake.app\\Contents\\MacOS\\Fake"));
    cancel.join();
    // Shows that the cancel ended the wait, and not the program quitting.
    EXPECT_TRUE(Running());

    // The launcher that started the run is replaced while it runs.
    MakeFolders(m_run.Path("Orrenhold Launcher.app/Contents/MacOS"));
    ASSERT_EQ(0,
              RunProgram({"cp", m_program, m_run.Path("Orrenhold Launcher.app/Contents/MacOS/Fake")}).status);
    pid_t launcher =
        Velmoran::Testing::StartProgram({m_run.Path("Orrenhold Launcher.app/Contents/MacOS/Fake"), "60"});
    // The launcher's copy is running at this point, and the output spells the bundle in another
    // case than the folder on disk; Preflight still returns success at once.
    EXPECT_EQ(InstallerStatus(), target->Preflight("orrenhold launcher.APP\\Contents\\MacOS\\Fake"));
    ::kill(launcher, SIGKILL);
    Velmoran::Testing::WaitForProgram(launcher);
    (void)target->ReleaseTarget();
}

// What the stand-in process list says runs: one bundle's program, for its first calls.
std::atomic<int> s_listReads{0};
// How many readings, counted from the first, list the bundle's program; 0 means that it does not
// run at all.
std::atomic<int> s_bundleRunsForReads{0};
std::string s_bundleProgram;

std::vector<std::string> StandInRunningPrograms()
{
    // Counting before the comparison numbers the readings from 1: with a value of 3, readings 1, 2
    // and 3 list the bundle and reading 4 does not.
    const int read = ++s_listReads;
    if (read <= s_bundleRunsForReads)
        return {"/usr/bin/unrelated", s_bundleProgram};
    return {"/usr/bin/unrelated"};
}

// Preflight is called once per file, so reading the process list in each call would cost 3000
// readings here. The test counts readings and sleeps, once with nothing running and once with a
// wait in the middle of the pass.
TEST(FileTargetPass, APassOverThousandsOfFilesReadsTheProcessListOncePlusOncePerSecondOfAWait)
{
    Velmoran::UI::HeadlessBackend screen;
    Velmoran::UI::SetBackend(&screen);
    Velmoran::Testing::FakeWaitClock clock;
    TargetRun run;
    constexpr int k_files = 3000;
    std::vector<std::string> names;
    for (int i = 0; i < k_files; ++i)
        names.push_back("Data\\f" + std::to_string(i) + ".txt");
    // One replaced output sits inside a bundle that runs until the list has been read three
    // times: the first reading of the pass, then two of the wait's one-second polls.
    names[k_files / 2] = "Game.app\\Contents\\MacOS\\Game";
    MakeFolders(run.Path("Data"));
    MakeFolders(run.Path("Game.app/Contents/MacOS"));
    // The old files are needed: Preflight does not wait for an output with nothing on disk at its
    // path.
    for (const std::string& name : names)
        WriteTextFile(run.Path(ToNativePath(name)), "old");
    s_bundleProgram = run.Path("Game.app/Contents/MacOS/Game");

    struct Case
    {
        const char* name;
        int bundleRunsForReads;
        int reads;
        size_t sleeps;
    };
    // In the second case reading 1 finds the game, readings 2 and 3 still do, and reading 4 ends
    // the wait. That makes three polls after the first reading, with two sleeps before each: 3 * 2
    // = 6.
    const Case cases[] = {
        {"nothing of the game runs", 0, 1, 0},
        {"the game quits in the third second of the wait", 3, 4, 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        s_listReads = 0;
        s_bundleRunsForReads = c.bundleRunsForReads;
        Velmoran::Platform::SetRunningProgramsStandIn(StandInRunningPrograms);
        FileTarget* target = NewTarget();
        for (const std::string& name : names)
            ASSERT_EQ(InstallerStatus(), target->ConflictCheckFile(name)) << name;
        ASSERT_TRUE(run.CreateObjects());
        // The clock keeps its record across both cases, so the pass's own sleeps are a difference.
        const size_t sleepsBefore = clock.Sleeps().size();
        for (const std::string& name : names)
            ASSERT_EQ(InstallerStatus(), target->Preflight(name)) << name;
        Velmoran::Platform::SetRunningProgramsStandIn(nullptr);
        (void)target->ReleaseTarget();
        EXPECT_EQ(s_listReads, c.reads);
        EXPECT_EQ(clock.Sleeps().size() - sleepsBefore, c.sleeps);
        // The next pass reads the list afresh.
        InstallerState->ResetAfterPass();
        // The second case registers the same 3000 names, so the conflict manager is emptied, and
        // the pass number and target path are set again for it.
        ConflictManager->Reset();
        InstallerState->m_installPass = 1;
        ASSERT_EQ(InstallerStatus(), InstallerState->SetTargetPath(ToInternalPath(run.Root() + "/")));
    }
    // Run before the backend is removed, so that queued calls still find the local screen.
    Velmoran::Platform::MainThreadQueue::Get().RunOnce(0);
    Velmoran::UI::SetBackend(nullptr);
}

} // namespace
