/*
 * Checks how questions, events and window requests travel from the calling thread to the UI
 * backend, and how answers travel back. The test's own thread is bound as the main thread and has
 * to turn MainThreadQueue, because a worker that asks stays blocked until its question has been
 * served there. A question asked on the main thread turns the queue itself while it waits.
 * HeadlessBackend records calls and answers from a queued script, while the small backends defined
 * here delay their answers, keep events or count open sheets. Tests therefore turn the queue first
 * and join their workers afterwards.
 */
#include "installer/services/InstallerPlatform.h"
#include "installer/services/InstallerSheets.h"
#include "platform/MainThreadQueue.h"
#include "platform/Volumes.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/UserInterface.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Velmoran::Platform::MainThreadQueue;
using namespace Velmoran::UI;

class UserInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Binding makes this thread the one that serves the queue, so it comes before anything is
        // asked or posted.
        MainThreadQueue::Get().BindToCurrentThread();
        SetBackend(&m_backend);
    }
    // Null brings back the headless default, so the next test does not start with a backend owned
    // by this one.
    void TearDown() override { SetBackend(nullptr); }

    HeadlessBackend m_backend;
};

// Two messages of different severity and two buttons, so the recorded arguments show the order of
// each. Answers are button numbers, counted from 1.
const ErrorSheetRequest k_request = {
    .messages = {{.severity = 2, .text = "Disk nearly full"}, {.severity = 3, .text = "Write failed"}},
    .title = "Velmoran Updater",
    .button1 = "Retry",
    .button2 = "Cancel"};

TEST_F(UserInterfaceTest, HeadlessBackendRecordsEachSheetAndAnswersFromItsScript)
{
    m_backend.QueueAnswer(2);
    EXPECT_EQ(ShowErrorSheet(k_request), 2);
    // The script is used up: button 1.
    ErrorSheetRequest single = {
        .messages = {{.severity = 4, .text = ""}}, .title = "T", .button1 = "OK", .button2 = std::nullopt};
    EXPECT_EQ(ShowErrorSheet(single), 1);

    // A call is recorded as a flat list: title, both buttons, then severity and text for each
    // message. The missing second button is recorded as an empty string.
    std::vector<RecordedCall> expected = {
        {"ShowErrorSheet",
         {"Velmoran Updater", "Retry", "Cancel", "2", "Disk nearly full", "3", "Write failed"}},
        {"ShowErrorSheet", {"T", "OK", "", "4", ""}}};
    EXPECT_EQ(m_backend.Calls(), expected);
    m_backend.Reset();
    EXPECT_TRUE(m_backend.Calls().empty());
}

TEST_F(UserInterfaceTest, WorkerBlocksUntilTheMainThreadHasAnswered)
{
    m_backend.QueueAnswer(2);
    // Buttons count from 1, so 0 can mean that no answer has come yet.
    std::atomic<int32_t> answer{0};
    std::thread worker([&] { answer = ShowErrorSheet(k_request); });
    // Joining before this would deadlock: the worker waits for the main thread, which would be
    // waiting for the worker. The limit of 30 seconds turns a lost answer into a failed
    // expectation first.
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return answer != 0; }, 30000));
    worker.join();
    EXPECT_EQ(answer, 2);
    ASSERT_EQ(m_backend.Calls().size(), 1u);
}

// A real sheet answers from a later turn of the loop; the main thread's own call keeps it turning.
class LaterBackend final : public Backend
{
public:
    void ShowErrorSheet(const ErrorSheetRequest&, AnswerFunction answer) override
    {
        // The callback is captured by value because the task runs after this method has returned.
        MainThreadQueue::Get().Post([answer] { answer(2); });
    }
};

TEST_F(UserInterfaceTest, MainThreadCallTurnsTheLoopUntilTheAnswerComes)
{
    LaterBackend later;
    SetBackend(&later);
    bool otherWorkRan = false;
    // Posted before the question, so it is ahead of the answer in the queue and must have run by
    // the time the call returns.
    MainThreadQueue::Get().Post([&] { otherWorkRan = true; });
    EXPECT_EQ(ShowErrorSheet(k_request), 2);
    EXPECT_TRUE(otherWorkRan);
}

// Builds a request whose look for the disc reads *volume each time it is called. A test can
// therefore mount or remove the disc after the request is made, and the string must outlive the
// request.
DiscDialogRequest DiscRequestFinding(std::string* volume)
{
    return {.volumeName = "GAME_DISC",
            .requiredFile = "setup.drq",
            .displayName = "Game Disc 1",
            .text = "Please insert Game Disc 1",
            .cancelButton = "Cancel",
            .title = "Installer",
            .findVolume = [volume] { return *volume; }};
}

TEST_F(UserInterfaceTest, DiscRequestAnswersFromItsScriptThenLooksOnce)
{
    std::string mounted;
    DiscDialogRequest request = DiscRequestFinding(&mounted);
    // "Inserting" the disc, then the dialog's own look finds it.
    m_backend.QueueDiscScript(
        [&](const DiscDialogRequest& shown)
        {
            mounted = "\\Volumes\\GAME_DISC\\";
            return shown.findVolume();
        });
    // Cancel, although the disc is there.
    m_backend.QueueDiscScript([](const DiscDialogRequest&) { return std::string(); });

    struct Case
    {
        const char* name;
        std::string expected;
    };
    // The order matters: each request uses up one queued script, and the third case finds the disc
    // only because the first script has set mounted.
    const Case cases[] = {
        {"scripted mount", "\\Volumes\\GAME_DISC\\"},
        {"scripted cancel", ""},
        {"default: the disc is mounted", "\\Volumes\\GAME_DISC\\"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string answer;
        // A separate flag is needed because an empty answer is valid here and could not signal the
        // end.
        std::atomic<bool> finished{false};
        std::thread worker(
            [&]
            {
                answer = RequestDisc(request);
                // Set after the answer is stored; the test reads the plain string only once the
                // worker is joined.
                finished = true;
            });
        EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return finished.load(); }, 30000));
        worker.join();
        EXPECT_EQ(answer, c.expected);
    }
    // No script is left, so the default look runs and finds an empty path. These last two requests
    // are made on the main thread itself.
    mounted.clear();
    EXPECT_EQ(RequestDisc(request), "") << "default without the disc: nothing found";
    // Without a look function the dialog has nothing to ask, and the result is the same as for a
    // cancel.
    request.findVolume = nullptr;
    EXPECT_EQ(RequestDisc(request), "");

    // Three cases and two direct calls make five equal records. The cancel button and the dialog
    // title are not part of a record.
    RecordedCall call{"RequestDisc", {"GAME_DISC", "setup.drq", "Game Disc 1", "Please insert Game Disc 1"}};
    EXPECT_EQ(m_backend.Calls(), std::vector<RecordedCall>(5, call));
}

// A real dialog answers from a later turn of the loop, here after other posted work has run.
class LaterDiscBackend final : public Backend
{
public:
    void ShowErrorSheet(const ErrorSheetRequest&, AnswerFunction answer) override { answer(1); }
    void RequestDisc(const DiscDialogRequest& request, PathAnswerFunction answer) override
    {
        // The request is copied into the task along with the callback, and the look happens when
        // the task runs, not when the dialog is asked for.
        MainThreadQueue::Get().Post([request, answer] { answer(request.findVolume()); });
    }
};

TEST_F(UserInterfaceTest, DiscRequestOnTheMainThreadRunsInlineAndKeepsTheLoopTurning)
{
    LaterDiscBackend later;
    SetBackend(&later);
    std::string mounted;
    // Runs ahead of the dialog's look, which is posted later. If the request did not turn the
    // queue, the disc would never appear and no answer would come.
    MainThreadQueue::Get().Post([&] { mounted = "\\Volumes\\game_disc\\"; });
    EXPECT_EQ(RequestDisc(DiscRequestFinding(&mounted)), "\\Volumes\\game_disc\\");
}

TEST_F(UserInterfaceTest, InstallerRequestCDHandsTheRequestToTheDialogAndBlocksItsThread)
{
    m_backend.QueueDiscScript([](const DiscDialogRequest&) { return std::string("\\Volumes\\DISC\\"); });
    std::string answer = "unset";
    std::thread worker([&] { answer = InstallerRequestCD("DISC", "Data\\a.drq", "The Disc"); });
    // Waits for the recorded call instead of the answer, because answer is a plain string that the
    // worker writes; it is read after the join.
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return !m_backend.Calls().empty(); }, 30000));
    worker.join();
    EXPECT_EQ(answer, "\\Volumes\\DISC\\");
    // On the main thread, inline: cancelled.
    m_backend.QueueDiscScript([](const DiscDialogRequest&) { return std::string(); });
    EXPECT_EQ(InstallerRequestCD("DISC", "", "The Disc"), "");

    // Unscripted, the dialog's own look finds a mounted disc holding the file.
    Velmoran::Testing::TempDir dir;
    Velmoran::Testing::MakeFolders(dir / "media/DISC/Data");
    Velmoran::Testing::WriteTextFile(dir / "media/DISC/Data/a.drq", "x");
    // One line in the format of Linux's mountinfo, where the fifth field is the mount point. It
    // presents the folder as a mounted iso9660 disc.
    Velmoran::Testing::WriteTextFile(dir / "mountinfo", "40 28 0:40 / " + dir / "media/DISC" +
                                                            " ro,relatime shared:5 - iso9660 /dev/sr0 ro\n");
    // Points the volume lookup at the table made here, so discs mounted on the machine do not
    // influence the result.
    Velmoran::Platform::SetVolumeSettings({.m_mountTable = dir / "mountinfo"});
    std::string expected = dir / "media/DISC/";
    // The answer uses backslashes and ends with one, whatever the form of the path in the mount
    // table.
    std::replace(expected.begin(), expected.end(), '/', '\\');
    // The name is given in lower case while the folder is DISC, so the volume is matched without
    // regard to case.
    EXPECT_EQ(InstallerRequestCD("disc", "Data\\a.drq", "The Disc"), expected);
    // The disc is still mounted but lacks this file, and a volume without the required file is not
    // accepted.
    EXPECT_EQ(InstallerRequestCD("disc", "Data\\b.drq", "The Disc"), "");
    // Restored while the folder still exists, so that later lookups do not use a table that is
    // gone.
    Velmoran::Platform::SetVolumeSettings({});

    std::vector<RecordedCall> calls = m_backend.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].function, "RequestDisc");
    // Compares the volume, file and display name; the fourth argument is wording that
    // InstallerRequestCD adds itself.
    EXPECT_EQ(std::vector<std::string>(calls[0].arguments.begin(), calls[0].arguments.begin() + 3),
              (std::vector<std::string>{"DISC", "Data\\a.drq", "The Disc"}));
    EXPECT_EQ(std::vector<std::string>(calls[1].arguments.begin(), calls[1].arguments.begin() + 3),
              (std::vector<std::string>{"DISC", "", "The Disc"}));
}

TEST_F(UserInterfaceTest, TheLauncherChannelsWindowRequestsReachTheMainThread)
{
    std::thread worker(
        []
        {
            InstallerShowToggle(nullptr);
            InstallerNotifyUser("Velmoran Updater", "Done");
        });
    // The join succeeds although the queue has not turned, which shows that neither request waits
    // for the main thread.
    worker.join();
    EXPECT_TRUE(m_backend.Calls().empty()) << "not before the main loop turns";
    // A single turn delivers both requests, in the order in which the worker made them.
    MainThreadQueue::Get().RunOnce(0);
    EXPECT_EQ(m_backend.Calls(), (std::vector<RecordedCall>{{"ShowToggle", {}},
                                                           {"NotifyUser", {"Velmoran Updater", "Done"}}}));
}

// Keeps every progress and message event whole, with whether it arrived on the main thread.
class EventBackend final : public Backend
{
public:
    void ShowErrorSheet(const ErrorSheetRequest&, AnswerFunction answer) override { answer(1); }
    void ProgressSheetUpdateBar(const ProgressEvent& event) override
    {
        // Once false the flag stays false, so a single event on the wrong thread is enough to fail
        // the test.
        m_onMainThread = m_onMainThread && MainThreadQueue::Get().IsMainThread();
        m_progress.push_back(event);
    }
    void ProgressSheetSetMessage(const MessageEvent& event) override
    {
        m_onMainThread = m_onMainThread && MainThreadQueue::Get().IsMainThread();
        m_messages.push_back(event);
    }

    // Main thread only.
    std::vector<ProgressEvent> m_progress;
    std::vector<MessageEvent> m_messages;
    bool m_onMainThread = true;
};

TEST_F(UserInterfaceTest, EventsFromSeveralWorkersReachTheBackendWholeAndInTheirOrder)
{
    EventBackend backend;
    SetBackend(&backend);
    constexpr int k_workers = 4;
    constexpr int k_events = 500;
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < k_workers; ++worker)
    {
        workers.emplace_back(
            [worker, &finished]
            {
                for (int i = 0; i < k_events; ++i)
                {
                    // Each field carries the sender or the index, so mixed-up events would show.
                    // Worker 2's event 125 has the tag "2:125", the fraction 0.25 and the
                    // secondary value 2.
                    const std::string tag = std::to_string(worker) + ":" + std::to_string(i);
                    PostProgressEvent({.fraction = float(i) / k_events, .text = tag, .secondary = float(worker)});
                    PostMessageEvent({.message = tag, .detail = "detail " + tag, .flag = worker});
                }
                ++finished;
            });
    }
    // Counting messages is enough to wait for, because a worker posts each message after the
    // progress event with the same tag.
    const auto all = [&] { return backend.m_messages.size() == size_t(k_workers * k_events); };
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return finished == k_workers && all(); }, 60000));
    for (std::thread& worker : workers)
        worker.join();
    // One more turn lets surplus events arrive, so that duplicates would show in the counts below.
    MainThreadQueue::Get().RunOnce(0);

    EXPECT_TRUE(backend.m_onMainThread);
    ASSERT_EQ(backend.m_progress.size(), size_t(k_workers * k_events));
    ASSERT_EQ(backend.m_messages.size(), size_t(k_workers * k_events));
    // Holds the next index due from each worker. Workers may interleave freely, but within one
    // worker the indices must run from 0 upwards without a gap.
    std::vector<int> nextProgress(k_workers, 0);
    for (const ProgressEvent& event : backend.m_progress)
    {
        const int worker = int(event.secondary);
        // Checked before the value is used as an index, and fatal so that a damaged event cannot
        // reach outside the vector.
        ASSERT_TRUE(worker >= 0 && worker < k_workers) << event.text;
        const int i = nextProgress[worker]++;
        EXPECT_EQ(event.text, std::to_string(worker) + ":" + std::to_string(i));
        // Exact comparison is fine here, since both sides come from the same division.
        EXPECT_EQ(event.fraction, float(i) / k_events);
    }
    std::vector<int> nextMessage(k_workers, 0);
    for (const MessageEvent& event : backend.m_messages)
    {
        ASSERT_TRUE(event.flag >= 0 && event.flag < k_workers) << event.message;
        const std::string tag = std::to_string(event.flag) + ":" + std::to_string(nextMessage[event.flag]++);
        EXPECT_EQ(event.message, tag);
        EXPECT_EQ(event.detail, "detail " + tag);
    }
}

// Answers each error sheet from a later turn with the number in its title, and counts how many
// were open at once.
class TurnTakingBackend final : public Backend
{
public:
    void ShowErrorSheet(const ErrorSheetRequest& request, AnswerFunction answer) override
    {
        // The new sheet is counted before the maximum is taken, so one sheet alone gives 1 and an
        // overlap gives at least 2.
        m_mostOpen = std::max(m_mostOpen, ++m_open);
        // Read now because the request is only a reference, which may not be valid when the posted
        // tasks run.
        const int32_t value = std::stoi(request.title);
        // Two turns later, so that others have had the chance to come in meanwhile.
        MainThreadQueue::Get().Post(
            [this, answer, value]
            {
                MainThreadQueue::Get().Post(
                    [this, answer, value]
                    {
                        // Lowered before the answer is given, since the answer may let the next
                        // question open at once, which would then look like an overlap.
                        --m_open;
                        answer(value);
                    });
            });
    }

    // Main thread only.
    int m_open = 0;
    int m_mostOpen = 0;
};

TEST_F(UserInterfaceTest, QuestionsOfOneKindAreServedOneAtATimeAndEachAnswerReachesItsAsker)
{
    TurnTakingBackend backend;
    SetBackend(&backend);
    constexpr int k_workers = 4;
    // Indexed by worker number from 1, so slot 0 stays unused. A value of 0 means no answer yet.
    std::vector<std::atomic<int32_t>> answers(k_workers + 1);
    std::vector<std::thread> workers;
    for (int worker = 1; worker <= k_workers; ++worker)
        workers.emplace_back(
            [worker, &answers]
            {
                ErrorSheetRequest request = k_request;
                // The backend answers with the number in the title, so an answer delivered to the
                // wrong worker is noticed.
                request.title = std::to_string(worker);
                answers[worker] = ShowErrorSheet(request);
            });
    // A question of the main thread, from a task that may run while a worker's is open.
    int32_t mainAnswer = 0;
    // This task blocks inside the queue's own turn, so the call has to keep turning the queue for
    // the workers' sheets as well as its own. mainAnswer needs no atomic, as it is written and
    // tested on the main thread.
    MainThreadQueue::Get().Post(
        [&]
        {
            ErrorSheetRequest request = k_request;
            request.title = "99";
            mainAnswer = ShowErrorSheet(request);
        });
    const auto allAnswered = [&]
    {
        for (int worker = 1; worker <= k_workers; ++worker)
            if (answers[worker] == 0)
                return false;
        return mainAnswer != 0;
    };
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil(allAnswered, 60000));
    for (std::thread& worker : workers)
        worker.join();
    for (int worker = 1; worker <= k_workers; ++worker)
        EXPECT_EQ(answers[worker], worker);
    EXPECT_EQ(mainAnswer, 99);
    // Five questions were asked, yet never more than one sheet was open at a time.
    EXPECT_EQ(backend.m_mostOpen, 1);
    EXPECT_EQ(GetOpenSheetCount(), 0);
}

// Does without the fixture, whose SetUp would install a backend, and so binds the main thread
// itself.
TEST(UserInterfaceDefaultTest, WithoutABackendTheHeadlessDefaultAnswersOne)
{
    MainThreadQueue::Get().BindToCurrentThread();
    SetBackend(nullptr);
    EXPECT_EQ(ShowErrorSheet(k_request), 1);
}

} // namespace
