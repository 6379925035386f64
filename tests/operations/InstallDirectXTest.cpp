// "install_directx" in validation on the main thread: its minimum version, its installation
// files beside the bootstrap program or on a disc (an ISO image mounted with fuseiso), and the
// question it asks without them, answered through the headless user interface or the message-log
// file. A watchdog ends the program if a modal request ever waits on the main thread's own queue.
#include "core/Streaming.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/WindowsOperations.h"
#include "installer/services/InstallLog.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"
#include "tests/operations/FileListRun.h"
#include "tests/support/DiscImages.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using Velmoran::UI::RecordedCall;
using VelmoranTest::FileListRun;

// Ends the test program when the main thread has not come back within a minute: a request that
// posted itself to the main queue and waited there would never return. An alarm rather than a
// thread, so the watchdog does not itself need the main thread or a lock.
class DeadlockWatchdog
{
public:
    // The handler goes in before the alarm is armed. The default action of SIGALRM would end the
    // program too, but without the message that names the deadlock.
    DeadlockWatchdog()
    {
        struct sigaction action = {};
        action.sa_handler = &Expired;
        sigaction(SIGALRM, &action, &m_previous);
        alarm(60);
    }
    ~DeadlockWatchdog()
    {
        // The alarm is cancelled before the old handler comes back. The other way round, a signal
        // arriving between the two calls would meet the previous disposition, which by default
        // kills the process silently.
        alarm(0);
        sigaction(SIGALRM, &m_previous, nullptr);
    }
    // A copy would cancel the alarm and restore the handler at its own destruction, leaving the
    // original running without protection.
    DeadlockWatchdog(const DeadlockWatchdog&) = delete;
    DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

private:
    // Runs as a signal handler while the main thread may hold a lock, so it keeps to write and
    // _exit, which are async-signal-safe. Buffered output or exit could block on that very lock.
    static void Expired(int)
    {
        static const char k_text[] = "install_directx: the main thread is deadlocked\n";
        ssize_t written = write(STDERR_FILENO, k_text, sizeof k_text - 1);
        (void)written;
        // Skips atexit handlers and static destructors, and the non-zero status makes the run
        // count as failed.
        _exit(1);
    }

    struct sigaction m_previous = {};
};

class InstallDirectXTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    // Puts the process-wide state into a known condition before a test: the thread bound to the
    // main queue, the backend, the startup record, the cancel flag, the texts and the bootstrap
    // paths. Validation reads these, so a test only has to add what it varies.
    void SetUp() override
    {
        Velmoran::Platform::MainThreadQueue::Get().BindToCurrentThread();
        Velmoran::UI::SetBackend(&m_screen);
        ResetStartupRecord();
        InstallerEngine->m_cancelled = false;
        // The expected strings in the tests come from these texts. "Folder%sNotFound" filled with
        // "DirectX" gives "The folder DirectX is missing.", and the Cancel button reads "Stop", so
        // a hard-coded label would show up.
        InstallerLocalization->SetSymbol("ContactTechSupport", "Call us.");
        InstallerLocalization->SetSymbol("Folder%sNotFound", "The folder %s is missing.");
        InstallerLocalization->SetSymbol("ConflictWarning", "Careful");
        InstallerLocalization->SetSymbol("Install", "Install");
        InstallerLocalization->SetSymbol("Cancel", "Stop");
        InstallerLocalization->SetSymbol("ErrorInstallingDirectX", "DirectX was not installed.");
        InstallerLocalization->SetSymbol("PleaseInsertCD%s", "Please insert %s.");
        m_bootstrap = m_tree / "Updater";
        MakeFolders(m_bootstrap);
        SetBootstrapPaths(ToInternalPath(m_bootstrap) + "\\Updater.app", ToInternalPath(m_bootstrap) + "\\");
        RegisterOperationClasses();
    }
    void TearDown() override
    {
        // The backend is a raw pointer to m_screen, which dies with the fixture, so it is
        // withdrawn here, before the members are destroyed.
        Velmoran::UI::SetBackend(nullptr);
        InstallerEngine->m_cancelled = false;
        ResetStartupRecord();
    }

    // Validates the element on this, the main, thread under the watchdog.
    bool Validate(FileListRun& run, const std::string& element)
    {
        // A parse failure is recorded but does not stop the helper, so the caller still gets a
        // result from the pass.
        EXPECT_EQ(run.Parse("<install>" + element + "</install>"), InstallerStatus());
        // Lives until the return, so the minute covers the Validate pass and not the parsing
        // before it.
        DeadlockWatchdog watchdog;
        return run.RunPass("Validate");
    }

    // The question as the headless backend records it.
    static RecordedCall Question()
    {
        // The buttons are numbered from 1 in the order given here: a queued answer of 1 means
        // "Install", and 2 means "Stop", which cancels.
        return {"ShowErrorSheet", {"Careful", "Install", "Stop", "2", "The folder DirectX is missing."}};
    }

    std::vector<std::string> CalledFunctions() const
    {
        std::vector<std::string> names;
        for (const RecordedCall& call : m_screen.Calls())
            names.push_back(call.function);
        return names;
    }

    // Writes the log to a file in the test's own folder and reads it back. A second call
    // overwrites the first, so the text is that of the moment of the call.
    std::string LogText()
    {
        const std::string path = m_tree / "log.html";
        EXPECT_LT(InstallLog->Write(path).m_severity, k_severityError);
        return ReadTextFile(path);
    }

    Velmoran::UI::HeadlessBackend m_screen;
    TempDir m_tree;
    std::string m_bootstrap;
};

TEST_F(InstallDirectXTest, TheMinimumVersionIsTwoHexadecimalParts)
{
    struct Case
    {
        const char* attributes;
        uint32_t major;
        uint32_t minor;
    };
    // The part before the comma is the major version and the part after it the minor, both base
    // 16: "9,c" gives 9 and 12, "A" gives 10 with a minor of 0. Text that is not hexadecimal
    // counts as 0, and so does a missing attribute.
    const Case cases[] = {
        {"minimum_version=\"9,c\"", 9, 12}, {"minimum_version=\"A\"", 10, 0},
        {"minimum_version=\"9,zz\"", 9, 0}, {"minimum_version=\"0,5\"", 0, 5},
        {"minimum_version=\"zz\"", 0, 0},   {"", 0, 0},
    };
    // With the folder in place the files are found, so the version alone decides the verdict.
    MakeFolders(m_bootstrap + "/DirectX");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        FileListRun run;
        const bool valid = Validate(run, std::string("<install_directx ") + c.attributes + "/>");
        auto* operation = dynamic_cast<InstallDirectX*>(run.m_list.GetOperation(2));
        ASSERT_NE(operation, nullptr);
        // The parts are compared for refused elements as well: "0,5" must still yield a minor of
        // 5.
        EXPECT_EQ(operation->m_majorVersion, c.major);
        EXPECT_EQ(operation->m_minorVersion, c.minor);
        // The major part alone decides. "9,zz" passes with a minor of 0, while "0,5" is refused
        // although its minor part is good.
        EXPECT_EQ(valid, c.major != 0);
        EXPECT_EQ(run.m_results, valid ? ResultList()
                                       : ResultList{InstallerStatus(k_severityError,
                                                                    "No minimum version specified. Call us. "
                                                                    "(InstallDirectX::Validate)")});
    }
    EXPECT_EQ(m_screen.Calls(), std::vector<RecordedCall>()) << "the folder is there: nothing is asked";
}

TEST_F(InstallDirectXTest, WithoutItsFilesTheUserIsAskedWhetherToGoOn)
{
    {
        SCOPED_TRACE("cancel");
        // Queued before validation starts, because the question is put and answered inside the
        // Validate call.
        m_screen.QueueAnswer(2);
        FileListRun run;
        EXPECT_FALSE(Validate(run, "<install_directx minimum_version=\"9,0\"/>"));
        EXPECT_EQ(run.m_results, ResultList{InstallerStatus(k_severityCancelled, "")});
        EXPECT_EQ(m_screen.Calls(), std::vector<RecordedCall>{Question()});
        EXPECT_TRUE(InstallerEngine->IsCancelled());
        // The flag belongs to the engine, not to the run, so it would carry the cancellation into
        // the next block.
        InstallerEngine->m_cancelled = false;
    }
    {
        SCOPED_TRACE("install");
        m_screen.Reset();
        // Emptied so that the two searches below see only what this run writes.
        InstallLog->Clear();
        m_screen.QueueAnswer(1);
        FileListRun run;
        EXPECT_TRUE(Validate(run, "<install_directx minimum_version=\"9,0\"/>"));
        EXPECT_EQ(run.m_results, ResultList());
        EXPECT_EQ(m_screen.Calls(), std::vector<RecordedCall>{Question()});
        // Choosing to go on leaves no failure text during validation. It is written when Execute
        // finds that there is nothing to install, and that pass still succeeds.
        EXPECT_EQ(LogText().find("DirectX was not installed."), std::string::npos);
        EXPECT_FALSE(InstallerEngine->IsCancelled());
        EXPECT_TRUE(run.RunPass("Execute"));
        EXPECT_NE(LogText().find("DirectX was not installed. The folder DirectX is missing."),
                  std::string::npos);
    }
}

TEST_F(InstallDirectXTest, WhileStreamingNothingIsLookedForOrAsked)
{
    // Only the question "is streaming up" is answered; the rest keep their stand-ins.
    static const Velmoran::StreamingHooks s_streaming = {.isInitialized = [] { return true; },
                                                         .isStreamedPath = nullptr,
                                                         .toPartPath = nullptr,
                                                         .setBackgroundDownload = nullptr,
                                                         .setBackgroundDownloadThrottle = nullptr,
                                                         .clearFileStates = nullptr,
                                                         .statistics = nullptr,
                                                         .queueLength = nullptr};
    Velmoran::InstallStreamingHooks(&s_streaming);
    // A trap: if the question were asked, this answer would cancel the run and Validate would
    // return false.
    m_screen.QueueAnswer(2);
    FileListRun run;
    const bool valid = Validate(run, "<install_directx minimum_version=\"9,0\" using_cd_title=\"Orrenhold\" "
                                     "cd_file=\"DirectX\\dxsetup.exe\" cd_name=\"Orrenhold Disc 1\"/>");
    // Removed before the expectations, so that streaming does not stay switched on for later
    // tests.
    Velmoran::InstallStreamingHooks(nullptr);
    EXPECT_TRUE(valid);
    EXPECT_EQ(m_screen.Calls(), std::vector<RecordedCall>());
}

TEST_F(InstallDirectXTest, AnUnattendedRunLogsTheQuestionAndGoesOn)
{
    const std::string messages = m_tree / "messages.log";
    // The first argument stands for the program's name, as in main, hence a count of 3 for one
    // option and its value.
    const char* arguments[] = {"Updater", "--errors", messages.c_str()};
    ASSERT_TRUE(ParseCommandLineOptions(3, arguments).ok);
    FileListRun run;
    // No answer is queued. The message file takes the place of the screen, and the question is
    // settled as "Install".
    EXPECT_TRUE(Validate(run, "<install_directx minimum_version=\"9,0\"/>"));
    EXPECT_EQ(m_screen.Calls(), std::vector<RecordedCall>());
    const std::string logged = ReadTextFile(messages);
    EXPECT_NE(logged.find("\r\nWARNING: The folder DirectX is missing.\r\nCLICKED: Install\r\n"),
              std::string::npos)
        << logged;
}

TEST_F(InstallDirectXTest, TheDiscIsLookedForAndAskedForWhenItIsNotMounted)
{
    // The file sits where cd_file points, "DirectX\dxsetup.exe", with the backslash turned into a
    // folder separator on the disc.
    MakeFolders(m_tree / "disc/DirectX");
    WriteTextFile(m_tree / "disc/DirectX/dxsetup.exe", "setup");
    ASSERT_TRUE(Velmoran::Testing::MakeDiscImage(m_tree / "disc", "ORRENHOLD", m_tree / "disc.iso"));
    MakeFolders(m_tree / "volumes");
    const std::string element = "<install_directx minimum_version=\"9,c\" using_cd_title=\"Orrenhold\" "
                                "cd_file=\"DirectX\\dxsetup.exe\" cd_name=\"Orrenhold Disc 1\"/>";
    // The last argument is the prompt as the user reads it: the "PleaseInsertCD%s" text filled
    // with cd_name, not with the title.
    const RecordedCall discRequest{
        "RequestDisc",
        {"Orrenhold", "DirectX\\dxsetup.exe", "Orrenhold Disc 1", "Please insert Orrenhold Disc 1."}};
    {
        SCOPED_TRACE("mounted");
        Velmoran::Testing::MountedDisc disc(m_tree / "disc.iso", m_tree / "volumes/Orrenhold");
        ASSERT_TRUE(disc.IsMounted());
        FileListRun run;
        EXPECT_TRUE(Validate(run, element));
        EXPECT_EQ(m_screen.Calls(), std::vector<RecordedCall>());
    }
    {
        SCOPED_TRACE("inserted when asked");
        // Kept outside the script, because the disc has to stay mounted after the dialog returns,
        // while validation looks for the file on it.
        Velmoran::Testing::MountedDisc* inserted = nullptr;
        // Plays the user who inserts the disc while the dialog is open: it mounts the image and
        // answers with the volume's path.
        m_screen.QueueDiscScript(
            [&](const Velmoran::UI::DiscDialogRequest&)
            {
                inserted =
                    new Velmoran::Testing::MountedDisc(m_tree / "disc.iso", m_tree / "volumes/Orrenhold");
                return std::string(m_tree / "volumes/Orrenhold/");
            });
        FileListRun run;
        EXPECT_TRUE(Validate(run, element));
        delete inserted;
        // One request and no question after it: the path returned by the dialog was enough.
        EXPECT_EQ(m_screen.Calls(), std::vector<RecordedCall>{discRequest});
    }
    {
        SCOPED_TRACE("not inserted");
        m_screen.Reset();
        // An empty path means the dialog closed without a disc. Validation then falls back to the
        // ordinary question, which the next answer cancels.
        m_screen.QueueDiscScript([](const Velmoran::UI::DiscDialogRequest&) { return std::string(); });
        m_screen.QueueAnswer(2);
        FileListRun run;
        EXPECT_FALSE(Validate(run, element));
        // The order matters: the disc is requested first, and the question comes only once that
        // has failed.
        EXPECT_EQ(m_screen.Calls(), (std::vector<RecordedCall>{discRequest, Question()}));
        EXPECT_TRUE(InstallerEngine->IsCancelled());
        InstallerEngine->m_cancelled = false;
    }
    {
        SCOPED_TRACE("a disc attribute alone asks no disc");
        m_screen.Reset();
        m_screen.QueueAnswer(2);
        FileListRun run;
        // Without using_cd_title there is no disc request, even though cd_file is given, and the
        // question comes at once.
        EXPECT_FALSE(
            Validate(run, "<install_directx minimum_version=\"9,c\" cd_file=\"DirectX\\dxsetup.exe\"/>"));
        EXPECT_EQ(m_screen.Calls(), std::vector<RecordedCall>{Question()});
    }
}

} // namespace
