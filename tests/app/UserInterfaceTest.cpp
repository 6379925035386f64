#include "platform/ui/UserInterface.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

using Velmoran::Platform::MainThreadQueue;
using namespace Velmoran::UI;

class UserInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MainThreadQueue::Get().BindToCurrentThread();
        SetBackend(&m_backend);
    }
    void TearDown() override { SetBackend(nullptr); }

    HeadlessBackend m_backend;
};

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
    std::atomic<int32_t> answer{0};
    std::thread worker([&] { answer = ShowErrorSheet(k_request); });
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
        MainThreadQueue::Get().Post([answer] { answer(2); });
    }
};

TEST_F(UserInterfaceTest, MainThreadCallTurnsTheLoopUntilTheAnswerComes)
{
    LaterBackend later;
    SetBackend(&later);
    bool otherWorkRan = false;
    MainThreadQueue::Get().Post([&] { otherWorkRan = true; });
    EXPECT_EQ(ShowErrorSheet(k_request), 2);
    EXPECT_TRUE(otherWorkRan);
}

TEST(UserInterfaceDefaultTest, WithoutABackendTheHeadlessDefaultAnswersOne)
{
    MainThreadQueue::Get().BindToCurrentThread();
    SetBackend(nullptr);
    EXPECT_EQ(ShowErrorSheet(k_request), 1);
}

} // namespace
