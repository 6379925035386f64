#include "installer/engine/MainThreadBridge.h"

#include "installer/engine/InstallerEngine.h"
#include "installer/engine/ProgressBridge.h"
#include "platform/MainThreadQueue.h"
#include "platform/ui/HeadlessBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Velmoran::Platform::MainThreadQueue;

// Lets the queue's leftovers of earlier tests run, so that each test sees only its own calls.
void Drain()
{
    MainThreadQueue::Get().RunOnce(0);
}

int32_t Append(void* argument)
{
    static_cast<std::vector<int>*>(argument)->push_back(int(static_cast<std::vector<int>*>(argument)->size()));
    return 0;
}

TEST(MainThreadBridgeTest, OnTheMainThreadAWaitingCallRunsAtOnceAndAPlainOneIsQueued)
{
    Drain();
    std::vector<int> calls;
    RunOnMainThread(Append, &calls, true);
    EXPECT_EQ(calls.size(), 1u) << "ran before the call returned";
    RunOnMainThread(Append, &calls, false);
    EXPECT_EQ(calls.size(), 1u) << "queued, not run inside its caller";
    Drain();
    EXPECT_EQ(calls.size(), 2u);
}

struct Ordered
{
    std::vector<int> seen;
};

int32_t Receive(void* argument)
{
    auto* value = static_cast<std::pair<Ordered*, int>*>(argument);
    value->first->seen.push_back(value->second);
    delete value;
    return 0;
}

TEST(MainThreadBridgeTest, PostsFromAWorkerArriveInOrderAndAWaitingOneBlocksUntilRun)
{
    Drain();
    constexpr int k_count = 1000;
    Ordered ordered;
    std::atomic<bool> waited{false};
    std::thread worker(
        [&]
        {
            for (int i = 0; i < k_count; ++i)
                RunOnMainThread(Receive, new std::pair<Ordered*, int>(&ordered, i), false);
            // Posted after the others, so it runs after them; the worker resumes only then.
            RunOnMainThread(Receive, new std::pair<Ordered*, int>(&ordered, k_count), true);
            waited = true;
        });
    EXPECT_TRUE(MainThreadQueue::Get().RunUntil([&] { return waited.load(); }, 60000));
    worker.join();
    ASSERT_EQ(ordered.seen.size(), size_t(k_count + 1));
    for (int i = 0; i <= k_count; ++i)
        ASSERT_EQ(ordered.seen[i], i);
}

TEST(MainThreadBridgeTest, TheProgressBridgesReachTheBackendOnTheMainThread)
{
    Drain();
    Velmoran::UI::HeadlessBackend backend;
    Velmoran::UI::SetBackend(&backend);
    std::thread worker(
        []
        {
            ProgressSheetUpdateBar(0.25, "status", 0.5);
            // The transfer report's -1, a zero and a 0/0 never move the bar.
            ProgressSheetUpdateBar(-1.0, "5.0 MB / 200 MB - 2.0 KB/s", 0.025);
            ProgressSheetUpdateBar(0.0, "", 0.0);
            ProgressSheetUpdateBar(std::nan(""), "", 0.0);
            InstallerEngine.Cancel();
            ProgressSheetUpdateBar(1.0, "", 0.0);
        });
    worker.join();
    EXPECT_TRUE(backend.Calls().empty()) << "nothing reaches the backend before the main loop turns";
    Drain();
    EXPECT_EQ(backend.Calls(), (std::vector<Velmoran::UI::RecordedCall>{
                                   {"ProgressSheetUpdateBar", {"0.25"}},
                                   {"ProgressSheetDisableStop", {}},
                                   {"ProgressSheetUpdateBar", {"1"}},
                               }));
    EXPECT_TRUE(InstallerEngine.IsCancelled());
    InstallerEngine.m_cancelled = false;
    Velmoran::UI::SetBackend(nullptr);
}

} // namespace
