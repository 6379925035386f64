// The GTK backend on a real display with a window manager: sheets placed, focused and answered by
// keys as a user would, modal runs nested, the quit rule on the keyboard and in the menu.
#include "platform/ui/gtk/GtkBackend.h"
#include "core/URL.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerQuit.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/UserInterface.h"
#include "tests/support/Sanitized.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestServers.h"
#include "tests/ui/DisplayTools.h"
#include "tests/ui/WidgetTools.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using Velmoran::Platform::MainThreadQueue;
using namespace Velmoran::UI;
using namespace Velmoran::Testing;

// The size the display must have. FrameCentred measures against it, and the F10 test parks the
// pointer ten pixels inside its far corner.
constexpr int k_screenWidth = 1280;
constexpr int k_screenHeight = 1024;

// Keys go to whichever window holds the focus, so the tests call this before PressKeys wherever
// another window could still have it.
void WaitActive(unsigned long window)
{
    if (!WaitUntil([&] { return ActiveWindow() == window; }))
        GiveUp("the window never got the focus");
}

// Runs on the main thread (inside whatever modal run is open) and waits for it.
template <typename Value, typename Read>
Value OnMain(Read read)
{
    // The task writes into this local through a reference, which is sound only because the true
    // passed to Perform holds the caller until the task has run.
    Value value{};
    MainThreadQueue::Get().Perform([&] { value = read(); }, true);
    return value;
}

// The answer is the number of the button, 1 or 2. An ampersand marks the letter that presses the
// button with Alt, so "&Beta" answers to alt+b.
ErrorSheetRequest Question(const std::string& title, const std::string& button1, const std::string& button2)
{
    return {.messages = {{.severity = 3, .text = title + " text"}},
            .title = title,
            .button1 = button1,
            .button2 = button2};
}

// The dialog calls findVolume on the main thread while its run lasts and takes a path it returns
// as the answer. Whatever the function captures by reference has to outlive the request.
DiscDialogRequest DiscRequest(const std::string& title, std::function<std::string()> findVolume)
{
    return {.volumeName = "DISC",
            .requiredFile = "",
            .displayName = "The Disc",
            .text = "Insert The Disc",
            .cancelButton = "&Cancel",
            .title = title,
            .findVolume = std::move(findVolume)};
}

// Judges the whole frame, not the client area. A 400x200 client at 440,422 with extents 5 left, 5
// right, 25 top and 5 bottom has a 410x230 frame at 435,397, and (1280-410)/2 = 435 and
// (1024-230)/2 = 397, so it is centred.
bool FrameCentred(const WindowGeometry& geometry)
{
    const int frameX = geometry.x - geometry.left;
    const int frameY = geometry.y - geometry.top;
    const int frameWidth = geometry.width + geometry.left + geometry.right;
    const int frameHeight = geometry.height + geometry.top + geometry.bottom;
    // An unmapped window is rejected whatever its position. One pixel of slack covers an odd
    // remainder: a frame 411 wide leaves 869, which cannot be halved evenly.
    return geometry.viewable && std::abs(frameX - (k_screenWidth - frameWidth) / 2) <= 1 &&
           std::abs(frameY - (k_screenHeight - frameHeight) / 2) <= 1;
}

// The thread that runs a test body is the main thread here. Questions block it or need it to turn
// the loop, so each test that presses keys does so from a second thread, and state shared with
// that thread is atomic, read through OnMain, or read after the join.
class GtkBackendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Binding comes first, so that tasks queued by the test's threads run on the thread that
        // goes on to execute the test body.
        MainThreadQueue::Get().BindToCurrentThread();
        SetBackend(&m_backend);
    }
    void TearDown() override
    {
        // Clears the rule that the Ctrl+Q test installs, so it does not reach the next test. The
        // backend pointer is dropped here too, because m_backend is destroyed right after
        // TearDown.
        SetUserInterfaceHooks(nullptr);
        SetBackend(nullptr);
    }

    // Declared before the backend, so it is constructed first and destroyed last.
    InstallerObjects m_objects;
    // The main window is shown because the idle half of the Ctrl+Q test waits for it to get the
    // focus and types into it.
    GtkBackend m_backend{
        {.applicationName = "Updater", .menuTitles = {"About *", "Quit *"}, .windowTitle = "Main", .showMainWindow = true, .stop = {}, .openURL = {}, .pageQuery = {}}};
};

TEST_F(GtkBackendTest, ABegunSheetIsMappedCentredAndFocusedAndEndedUnmapped)
{
    // Written by the tester and read again by the main thread after the join, which is what makes
    // the plain variable sound.
    unsigned long sheet = 0;
    std::thread tester(
        [&]
        {
            sheet = MustFind("^Sheet One$");
            WindowGeometry geometry;
            // Mapping, framing and placing happen some time after the window can be found, so the
            // geometry is read again until it fits. The last reading stays in the variable for the
            // failure message.
            EXPECT_TRUE(WaitUntil(
                [&]
                {
                    geometry = ReadGeometry(sheet);
                    return FrameCentred(geometry);
                }))
                << "client " << geometry.x << "," << geometry.y << " " << geometry.width << "x"
                << geometry.height << " extents " << geometry.left << "," << geometry.right << ","
                << geometry.top << "," << geometry.bottom;
            // Without a frame the extents would be zero and the centring check would have measured
            // only the bare client area.
            EXPECT_GT(geometry.top, 0) << "the window manager framed it";
            WaitActive(sheet);
            // Passing this also shows that queued tasks are served while ShowErrorSheet is
            // blocking the main thread.
            EXPECT_EQ(OnMain<int32_t>([] { return GetOpenSheetCount(); }), 1);
            PressKeys("Return");
        });
    const int32_t answer = ShowErrorSheet(Question("Sheet One", "&OK", "&Cancel"));
    tester.join();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(GetOpenSheetCount(), 0);
    // The window may be gone altogether or merely unmapped. Both count as ended.
    const WindowGeometry after = ReadGeometry(sheet);
    EXPECT_FALSE(after.found && after.viewable);
}

TEST_F(GtkBackendTest, AnEndWithoutItsBeginEndsTheProcess)
{
    // The statement runs in a child process, so the unmatched end takes the counter from 0 to -1
    // there and leaves this process's count alone for the tests that follow.
    EXPECT_DEATH(EndSheet(), "Assertion failed: s_quitDisabled >= 0");
}

// Keeps the body of one asynchronous transfer and where it completed.
class Fetch final : public Velmoran::URL::DownloadCallback
{
public:
    explicit Fetch(const GtkBackend& backend) : m_backend(backend) {}
    bool OnData(const void* data, uint32_t count) override
    {
        m_body.append(static_cast<const char*>(data), count);
        return true;
    }
    void OnComplete(int32_t code) override
    {
        // The depth is stored before the code because the tester polls m_code: once it sees a
        // value other than -1, the depth and the body are complete.
        m_depth = m_backend.ModalDepth();
        m_code = code;
    }

    // Held by reference, so the backend must outlive the transfer.
    const GtkBackend& m_backend;
    std::string m_body;           // main thread
    std::atomic<int> m_depth{-1}; // the modal depth the transfer completed in
    // -1 stands for not yet completed, and the tester waits for it to change.
    std::atomic<int32_t> m_code{-1};
};

TEST_F(GtkBackendTest, InsideAModalRunPostsRunInOrderAWaitingPostReturnsAndTransfersComplete)
{
    TempDir folder;
    MakeFolders(folder / "www");
    std::string page(200000, 'x');
    // A repeating alphabet instead of one letter, so that misplaced data shows as well as missing
    // data. Byte 27, for example, is 'b'.
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = char('a' + i % 26);
    WriteTextFile(folder / "www/page.bin", page);
    ServerProcess server;
    // An assertion that fails here leaves the test body, which is harmless only while no thread is
    // running: destroying a joinable std::thread ends the process.
    ASSERT_TRUE(server.StartLighttpd(folder / "www", folder.Path()));
    Fetch fetch(m_backend);

    constexpr int k_posts = 100;
    // Both vectors are touched only by tasks on the main thread until the tester is joined, so
    // they need no lock.
    std::vector<int> seen;
    std::vector<int> depths;
    std::thread tester(
        [&]
        {
            MustFind("^Outer Sheet$");
            // The index is captured by copy, since the loop has moved on by the time a task runs.
            // The vectors are captured by reference.
            for (int i = 0; i < k_posts; ++i)
                MainThreadQueue::Get().Post(
                    [&, i]
                    {
                        seen.push_back(i);
                        depths.push_back(m_backend.ModalDepth());
                    });
            // Posted last, so it returns only once the others have run.
            EXPECT_EQ(OnMain<size_t>([&] { return seen.size(); }), size_t(k_posts));
            // OnMain waits for the call that uses this string, so the pointer from c_str stays
            // valid throughout it.
            const std::string url = server.URL("/page.bin");
            EXPECT_TRUE(OnMain<bool>([&] { return DownloadURL(url.c_str(), &fetch); }));
            // The sheet is answered only after the transfer has completed, so the completion must
            // have been delivered by the sheet's own run, at depth 1.
            if (!WaitUntil([&] { return fetch.m_code != -1; }))
                GiveUp("the transfer did not complete inside the modal run");
            PressKeys("Return");
        });
    EXPECT_EQ(ShowErrorSheet(Question("Outer Sheet", "&OK", "&Cancel")), 1);
    tester.join();
    // Fatal on a mismatch, because the loop below indexes up to k_posts.
    ASSERT_EQ(seen.size(), size_t(k_posts));
    for (int i = 0; i < k_posts; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_EQ(depths, std::vector<int>(k_posts, 1)) << "they ran inside the sheet's modal run";
    EXPECT_EQ(fetch.m_code, Velmoran::URL::k_completeSuccess);
    EXPECT_EQ(fetch.m_depth, 1);
    // Compared inside EXPECT_TRUE so that a failure prints the size received and not two bodies of
    // 200000 characters.
    EXPECT_TRUE(fetch.m_body == page) << fetch.m_body.size() << " bytes";
}

TEST_F(GtkBackendTest, TheDiscDialogsTimerTicksOnlyDuringItsRun)
{
    std::vector<int> depths; // main thread
    // The third look hands back the path, so the dialog has to end by itself, without a key. The
    // looks are then exactly three, each at depth 1.
    DiscDialogRequest request = DiscRequest("Disc Dialog",
                                            [&]() -> std::string
                                            {
                                                depths.push_back(m_backend.ModalDepth());
                                                return depths.size() >= 3 ? "/media/DISC/" : "";
                                            });
    // The loop turns a while before the request: nothing looks.
    MainThreadQueue::Get().RunUntil([] { return false; }, 700);
    EXPECT_TRUE(depths.empty());
    std::atomic<bool> done{false};
    std::string answer;
    // RequestDisc blocks its caller until there is an answer, and the dialog is served by the main
    // thread, which turns the loop below meanwhile.
    std::thread worker(
        [&]
        {
            answer = RequestDisc(request);
            done = true;
        });
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return done.load(); }, 60000));
    worker.join();
    EXPECT_EQ(answer, "/media/DISC/");
    EXPECT_EQ(depths, std::vector<int>(3, 1));
    // A condition that stays false keeps the loop turning for the full time limit, which gives a
    // timer left running the chance to add a fourth look.
    MainThreadQueue::Get().RunUntil([] { return false; }, 1200);
    EXPECT_EQ(depths.size(), 3u) << "no look after the run";
}

TEST_F(GtkBackendTest, AnOuterWindowAnsweredUnderAnInnerOneEndsItsRunWhenTheInnerReturns)
{
    // Set by the tester and read by findVolume on the main thread, hence atomic.
    std::atomic<bool> mounted{false};
    DiscDialogRequest request =
        DiscRequest("Outer Disc", [&]() -> std::string { return mounted ? "/media/DISC/" : ""; });
    std::atomic<bool> outerDone{false};
    std::string outerAnswer;
    std::atomic<int32_t> innerAnswer{0};
    std::atomic<int> depthAtOuterAnswer{-1};
    std::thread asker(
        [&]
        {
            outerAnswer = RequestDisc(request);
            outerDone = true;
        });
    std::thread tester(
        [&]
        {
            // The inner question is posted only once the outer dialog is open, so that its run
            // nests inside the disc's run and not the other way round.
            MustFind("^Outer Disc$");
            // A question of the main thread, from a task that runs inside the disc's run.
            MainThreadQueue::Get().Post(
                [&] { innerAnswer = ShowErrorSheet(Question("Inner Sheet", "&OK", "")); });
            const unsigned long inner = MustFind("^Inner Sheet$");
            // Flipped only when the inner sheet is up, so the outer answer is found while its run
            // is covered by another.
            mounted = true;
            if (!WaitUntil([&] { return outerDone.load(); }))
                GiveUp("the outer answer did not reach its asker");
            // The asker already has its answer, yet the outer run is still on the main thread's
            // stack beneath the inner one, so the depth is 2.
            depthAtOuterAnswer = OnMain<int>([&] { return m_backend.ModalDepth(); });
            EXPECT_TRUE(ReadGeometry(inner).viewable) << "the inner window is still open";
            WaitActive(inner);
            PressKeys("Return");
        });
    // Zero means unanswered, as buttons count from 1. Both answers are awaited because the posted
    // task holds references to this function's locals.
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return outerDone && innerAnswer != 0; }, 120000));
    tester.join();
    asker.join();
    EXPECT_EQ(outerAnswer, "/media/DISC/");
    EXPECT_EQ(innerAnswer, 1);
    EXPECT_EQ(depthAtOuterAnswer, 2) << "the outer run waits for the inner one";
    EXPECT_EQ(m_backend.ModalDepth(), 0);
    EXPECT_EQ(GetOpenSheetCount(), 0);
}

TEST_F(GtkBackendTest, TwoWorkersQuestionsComeInTurnAndEachAnswerReachesItsAsker)
{
    std::atomic<int32_t> answerA{0};
    std::atomic<int32_t> answerB{0};
    std::thread askerA([&] { answerA = ShowErrorSheet(Question("Question A", "&Alpha", "&Beta")); });
    std::thread askerB([&] { answerB = ShowErrorSheet(Question("Question B", "&Gamma", "&Delta")); });
    std::vector<int> visibleAtOnce;
    std::thread tester(
        [&]
        {
            // Which worker asks first is left to the scheduler, so each turn finds out which
            // question it has before choosing the key.
            for (int turn = 0; turn < 2; ++turn)
            {
                const unsigned long window = MustFind("^Question [AB]$");
                WaitActive(window);
                visibleAtOnce.push_back(CountVisibleWindows("^Question [AB]$"));
                // The name is tested as a prefix, so a line end in the program's output does not
                // matter. Beta by alt+b gives 2 and Gamma by Return gives 1, so swapped answers
                // would show.
                const std::string name =
                    RunProgram({"xdotool", "getwindowname", std::to_string(window)}, {.seconds = 30}).output;
                // A takes its second button, B its first.
                PressKeys(name.rfind("Question A", 0) == 0 ? "alt+b" : "Return");
                // Waiting for the window to go keeps the next turn from finding the same question
                // again.
                if (!WaitUntil([&] { return !ReadGeometry(window).viewable; }))
                    GiveUp("the answered window stayed");
            }
        });
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return answerA != 0 && answerB != 0; }, 120000));
    tester.join();
    askerA.join();
    askerB.join();
    EXPECT_EQ(answerA, 2);
    EXPECT_EQ(answerB, 1);
    EXPECT_EQ(visibleAtOnce, (std::vector<int>{1, 1}));
}

// Given static storage, because the hooks are installed by address. The functions are the
// installer's own, so the test exercises the real quit rule.
constexpr UserInterfaceHooks k_quitRule = {.quit = InstallerQuit, .canQuit = InstallerCanQuit};

TEST_F(GtkBackendTest, CtrlQBeepsWhileASheetIsUpAndQuitsWhenIdle)
{
    SetUserInterfaceHooks(&k_quitRule);
    // RefreshQuitItem returns whether the Quit item is enabled: true here, false while the sheet
    // is up, true again once it is answered.
    EXPECT_TRUE(m_backend.RefreshQuitItem());
    std::atomic<int32_t> answer{0};
    std::thread asker([&] { answer = ShowErrorSheet(Question("Quit Sheet", "&OK", "")); });
    std::thread tester(
        [&]
        {
            const unsigned long sheet = MustFind("^Quit Sheet$");
            WaitActive(sheet);
            PressKeys("ctrl+q");
            // The key press arrives asynchronously, so the count is polled, and on the main thread
            // because the backend changes it there.
            EXPECT_TRUE(WaitUntil([&] { return OnMain<int>([&] { return m_backend.BeepCount(); }) == 1; }));
            EXPECT_FALSE(OnMain<bool>([&] { return m_backend.RefreshQuitItem(); })) << "Quit item disabled";
            PressKeys("Return");
        });
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return answer != 0; }, 120000));
    tester.join();
    asker.join();
    EXPECT_EQ(answer, 1) << "still running: the sheet was answered";
    EXPECT_EQ(m_backend.BeepCount(), 1);

    // Idle, without a sheet: the main window's Ctrl+Q ends the loop.
    EXPECT_TRUE(m_backend.RefreshQuitItem());
    // Comes before the quitter starts, since that thread waits for the main window to hold the
    // focus.
    m_backend.WakeUp();
    std::atomic<bool> forced{false};
    std::atomic<bool> loopEnded{false};
    std::thread quitter(
        [&]
        {
            WaitActive(m_backend.MainWindowId());
            PressKeys("ctrl+q");
            // Run has no time limit of its own. If the key does nothing, this thread ends the
            // loop, and forced tells that ending apart from a real quit.
            if (!WaitUntil([&] { return loopEnded.load(); }, 30))
            {
                // The quit was lost: end the loop so the test can say so.
                forced = true;
                MainThreadQueue::Get().Quit();
            }
        });
    MainThreadQueue::Get().Run();
    // Must be set before the join. Otherwise the quitter would wait out its limit and report a
    // quit that worked as forced.
    loopEnded = true;
    quitter.join();
    EXPECT_FALSE(forced) << "Ctrl+Q did not end the loop";
    EXPECT_EQ(m_backend.BeepCount(), 1);
}

// A stop of the run (a signal) with every kind of question open at once, the modal ones nested:
// each takes the answer that leaves things as they are, and a question asked afterwards is
// answered so at once, with no window to wait on.
TEST_F(GtkBackendTest, AStopAnswersEveryOpenQuestionAsDismissedAndTheNextOnesWithoutAWindow)
{
    TempDir dir;
    WriteTextFile(dir / "page.html", "<html><body>Terms.</body></html>");
    MakeFolders(dir / "Games");
    int32_t agreement = 0;
    bool webClosed = false;
    std::optional<DestinationAnswer> destination;
    // This sheet and the two after it return at once and answer through their callbacks, so they
    // can be opened one after another on the main thread. They add nothing to the modal depth
    // awaited below.
    ShowAgreementSheet({.pagePath = dir / "page.html", .title = "Stop Agreement", .button1 = "Agree", .button2 = "Disagree"},
                       [&](int32_t value) { agreement = value; });
    ShowWebSheet({.url = "file://" + dir / "page.html", .closeButton = "Close"}, [&] { webClosed = true; });
    ShowDestinationSheet({.defaultFolder = dir / "Games",
                          .productName = "Stop Destination",
                          .appendFolder = "Orrenhold",
                          .cancelButton = "Cancel",
                          .installButton = "Install",
                          .selectFolderButton = "Select",
                          .chooseButton = "Choose Folder"},
                         [&](const DestinationAnswer& value) { destination = value; });
    // Puts up the progress sheet whose OK the okWaiter thread then waits for.
    m_backend.ProgressSheetShow("");
    std::atomic<int32_t> error{0};
    std::atomic<bool> discAnswered{false};
    std::string disc = "unset";
    std::atomic<bool> okPressed{false};
    // The error sheet, the disc request and the OK wait each block their caller, so each gets a
    // thread of its own.
    std::thread errorAsker([&] { error = ShowErrorSheet(Question("Stop Error", "OK", "Repair")); });
    std::thread discAsker(
        [&]
        {
            disc = RequestDisc(DiscRequest("Stop Disc", [] { return std::string(); }));
            discAnswered = true;
        });
    std::thread okWaiter(
        [&]
        {
            ProgressSheetWaitForOK();
            okPressed = true;
        });
    [[maybe_unused]] bool chooserOpen = false;
    std::thread tester(
        [&]
        {
            // Depth 3 is the error sheet, the disc dialog and the OK wait nested in one another,
            // in whatever order they arrived.
            if (!WaitUntil([&] { return OnMain<int>([&] { return m_backend.ModalDepth(); }) == 3; }))
                GiveUp("the error sheet, the disc dialog and the OK wait never ran together");
#ifndef VELMORAN_SANITIZED
            // The toolkit's folder chooser over the destination sheet, in a run of its own (under
            // the sanitizers it leaves strings the leak check cannot tell from ours).
            MainThreadQueue::Get().Post(
                [] { gtk_button_clicked(GTK_BUTTON(FindControl("destinationSheet", "selectFolder"))); });
            // The click is posted, not performed with a wait, because it opens the chooser in a
            // nested run and the tester would be stuck until that run ended.
            MustFind("^Choose Folder$");
            chooserOpen = WaitUntil([&] { return OnMain<int>([&] { return m_backend.ModalDepth(); }) == 4; });
#endif
            // This waits only for DismissQuestions itself. The nested runs may still be unwinding
            // afterwards, and the loop condition below covers that.
            MainThreadQueue::Get().Perform([&] { m_backend.DismissQuestions(); }, true);
        });
    // The condition needs all six answers, so one question left open shows as a timeout here.
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil(
        [&] { return error != 0 && discAnswered && okPressed && agreement != 0 && webClosed && destination; }, 120000));
    tester.join();
    errorAsker.join();
    discAsker.join();
    okWaiter.join();
#ifndef VELMORAN_SANITIZED
    EXPECT_TRUE(chooserOpen);
#endif
    EXPECT_EQ(error, 1) << "the failure sheet's OK, never Repair";
    EXPECT_EQ(disc, "");
    // 2 is the second button, Disagree.
    EXPECT_EQ(agreement, 2);
    EXPECT_TRUE(webClosed);
    // Fatal if empty, since the next line dereferences it.
    ASSERT_TRUE(destination.has_value());
    EXPECT_FALSE(destination->path.has_value()) << "the destination was cancelled";
    EXPECT_TRUE(okPressed);
    EXPECT_EQ(m_backend.ModalDepth(), 0);
    EXPECT_EQ(GetOpenSheetCount(), 0);
    EXPECT_EQ(m_backend.BeepCount(), 0);
    m_backend.ProgressSheetHide();

    // Asked afterwards: answered at once. A window put up would wait for a key nobody presses: it
    // is answered from here so that the test fails instead of waiting with it.
    std::atomic<int32_t> later{0};
    std::thread laterAsker(
        [&]
        {
            ErrorSheetRequest question = Question("Later", "&Install", "Cancel");
            // The stopped error sheet above answered 1 without setting this field. Asking for 2
            // here shows that the request's own dismissal answer is respected.
            question.dismissAnswer = 2;
            later = ShowErrorSheet(question);
        });
    bool waited = false;
    std::thread watcher(
        [&]
        {
            // This limit is far shorter than the main thread's below, so a sheet that did open is
            // clicked away before the loop gives up.
            if (WaitUntil([&] { return later != 0; }, 20))
                return;
            waited = true;
            MainThreadQueue::Get().Perform(
                []
                {
                    // The sheet may have gone between the time limit and this task, so a missing
                    // button is simply skipped.
                    if (GtkWidget* shown = FindControl("errorSheet", "button1"))
                        gtk_button_clicked(GTK_BUTTON(shown));
                },
                true);
        });
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return later != 0; }, 120000));
    laterAsker.join();
    watcher.join();
    EXPECT_FALSE(waited) << "a sheet after the stop waited for its user";
    EXPECT_EQ(later, 2);
    ShowAgreementSheet({.pagePath = dir / "page.html", .title = "Later Agreement", .button1 = "Agree", .button2 = "Disagree"},
                       [&](int32_t value) { agreement = value + 10; });
    // The loop is not turned between the call and this check, so the callback must have run before
    // ShowAgreementSheet returned. Adding 10 tells the new answer, 2 + 10, from the 2 left by the
    // first sheet.
    EXPECT_EQ(agreement, 12);
    EXPECT_EQ(GetOpenSheetCount(), 0);
}

TEST_F(GtkBackendTest, MenuTitlesTakeTheApplicationsName)
{
    struct Case
    {
        const char* title;
        const char* expected;
    };
    // The first star becomes the name and a second star ends the title: "A*B*C*D" keeps A, the
    // name and B, and drops the rest. A title without a star is unchanged.
    const Case cases[] = {
        {"Quit *", "Quit Updater"},
        {"About * now", "About Updater now"},
        {"A*B*C*D", "AUpdaterB"},
        {"Help", "Help"},
    };
    std::vector<std::string> titles;
    std::vector<std::string> expected;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(ExpandMenuTitle(c.title, "Updater"), c.expected);
        titles.push_back(c.title);
        expected.push_back(c.expected);
    }
    // Built from the raw titles, to show that the backend expands them itself in the same way and
    // keeps their order.
    GtkBackend backend({.applicationName = "Updater", .menuTitles = titles, .windowTitle = "Menu", .stop = {}, .openURL = {}, .pageQuery = {}});
    EXPECT_EQ(backend.MenuTitles(), expected);
}

TEST_F(GtkBackendTest, F10OpensTheMenuAtTheWindowWhereverThePointerIs)
{
    // The program's own form: no main window on the screen, the menu over the window that is.
    GtkBackend popUp({.applicationName = "Updater",
                      .menuTitles = {"About *", "Quit *"},
                      .windowTitle = "PopUpMain",
                      .stop = {},
                      .openURL = {},
                      .pageQuery = {}});
    WindowGeometry sheet;
    // -1 means no menu was seen, and the polling below stops at the first non-negative x.
    std::pair<int, int> menu{-1, -1};
    std::thread tester(
        [&]
        {
            const unsigned long window = MustFind("^Menu Sheet$");
            WaitActive(window);
            sheet = ReadGeometry(window);
            // Far from the sheet, in the screen's far corner.
            RunProgram({"xdotool", "mousemove", "--sync", std::to_string(k_screenWidth - 10),
                        std::to_string(k_screenHeight - 10)},
                       {.seconds = 60});
            PressKeys("F10");
            // The result is ignored on purpose. Even if no menu appears, the keys below must still
            // be pressed to end the sheet, and the assertion after the join reports the failure.
            WaitUntil(
                [&]
                {
                    menu = OnMain<std::pair<int, int>>(
                        []
                        {
                            std::pair<int, int> origin{-1, -1};
                            // The caller owns the list but not the windows in it, so only the list
                            // is freed below.
                            GList* windows = gtk_window_list_toplevels();
                            for (GList* item = windows; item != nullptr; item = item->next)
                            {
                                GtkWidget* top = GTK_WIDGET(item->data);
                                // GTK puts a popup menu in a toplevel window of its own, with the
                                // GtkMenu as its child. The mapped test skips menus that exist but
                                // are not showing.
                                if (GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(top))) && gtk_widget_get_mapped(top))
                                    gdk_window_get_origin(gtk_widget_get_window(top), &origin.first, &origin.second);
                            }
                            g_list_free(windows);
                            return origin;
                        });
                    return menu.first >= 0;
                });
            // Escape closes the menu first, so that Return reaches the sheet's button and not a
            // menu item.
            PressKeys("Escape");
            PressKeys("Return");
        });
    int32_t answer = 0;
    popUp.ShowErrorSheet({.messages = {{.severity = 1, .text = "Press F10"}},
                          .title = "Menu Sheet",
                          .button1 = "&OK",
                          .button2 = std::nullopt},
                         [&](int32_t value) { answer = value; });
    // ShowErrorSheet was called on the main thread and returned only after the sheet was answered,
    // so the tester has pressed its last key by now.
    tester.join();
    EXPECT_EQ(answer, 1);
    ASSERT_GE(menu.first, 0) << "F10 opened no menu";
    // The pointer was left at 1270,1014. A sheet at x 440 that is 400 wide accepts 440 to 839, so
    // a menu opened at the pointer falls outside.
    EXPECT_GE(menu.first, sheet.x);
    EXPECT_LT(menu.first, sheet.x + sheet.width) << "the menu opened at the pointer, outside the sheet";
    EXPECT_GE(menu.second, sheet.y);
    EXPECT_LT(menu.second, sheet.y + sheet.height) << "the menu opened at the pointer, outside the sheet";
}

// The window manager's close control on the disc dialog is its Cancel: the modal run ends with
// no disc, as the button would end it.
TEST_F(GtkBackendTest, AltF4OnTheDiscDialogIsItsCancel)
{
    // No volume is ever found, so the dialog can end only by being cancelled.
    DiscDialogRequest request = DiscRequest("Closing Disc", [] { return std::string(); });
    std::atomic<bool> done{false};
    // Starts as a value the dialog does not give, so an answer that was not delivered fails the
    // check below.
    std::string answer = "unset";
    std::thread asker(
        [&]
        {
            answer = RequestDisc(request);
            done = true;
        });
    std::thread tester(
        [&]
        {
            const unsigned long dialog = MustFind("^Closing Disc$");
            WaitActive(dialog);
            PressKeys("alt+F4");
        });
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return done.load(); }, 120000));
    tester.join();
    asker.join();
    EXPECT_EQ(answer, "") << "cancelled by the close";
    EXPECT_EQ(m_backend.ModalDepth(), 0);
}

} // namespace
