#include "installer/services/MainThreadBridge.h"

#include "installer/engine/InstallerEngine.h"
#include "installer/services/ProgressBridge.h"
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
            // Stop is disabled only while the install thread shows the sheet.
            InstallerEngine->m_installThreadBusy = true;
            InstallerEngine->Cancel();
            InstallerEngine->m_installThreadBusy = false;
            ProgressSheetUpdateBar(1.0, "", 0.0);
        });
    worker.join();
    EXPECT_TRUE(backend.Calls().empty()) << "nothing reaches the backend before the main loop turns";
    Drain();
    // A text reaches the backend for the sheet's second line also when the bar stays.
    EXPECT_EQ(backend.Calls(), (std::vector<Velmoran::UI::RecordedCall>{
                                   {"ProgressSheetUpdateBar", {"0.25"}},
                                   {"ProgressSheetStatus", {"status", "0.5"}},
                                   {"ProgressSheetStatus", {"5.0 MB / 200 MB - 2.0 KB/s", "0.0250000004"}},
                                   {"ProgressSheetDisableStop", {}},
                                   {"ProgressSheetUpdateBar", {"1"}},
                               }));
    EXPECT_TRUE(InstallerEngine->IsCancelled());
    InstallerEngine->m_cancelled = false;
    Velmoran::UI::SetBackend(nullptr);
}

TEST(MainThreadBridgeTest, TransferReportsShowTheirTextOnTheSecondLineAndLeaveTheBar)
{
    // The meter's counters: total = first + local, done = local + downloaded. The fraction is
    // done / total in single precision, as "%.9g" prints it ("nan" stands for 0/0).
    struct Case
    {
        int64_t first;
        int64_t local;
        int64_t downloaded;
        uint32_t rate;
        const char* text;
        const char* fraction;
    };
    const Case cases[] = {
        {0, 0, 0, 0, "0 B / 0 B - 0 B/s", "nan"},
        {199 * 1048576LL, 1048576, 4 * 1048576LL, 2048, "5.0 MB / 200 MB - 2.0 KB/s", "0.0250000004"},
        {1073741824LL, 536870912LL, 536870912LL, 1048577, "1024 MB / 1.5 GB - 1.0 MB/s", "0.666666687"},
        // Each threshold belongs to the row below it.
        {104857600, 0, 1073741824LL, 1048576, "1024 MB / 100.0 MB - 1024.0 KB/s", "10.2399998"},
        {102400, 0, 1048576, 1024, "1024 KB / 100.0 KB - 1024 B/s", "10.2399998"},
        {102401, 0, 104857601, 0, "100 MB / 100 KB - 0 B/s", "1023.98999"},
        {1001, 24, 1000, 1, "1024 B / 1.0 KB - 1 B/s", "0.999024391"},
        // Counters that went below zero print the negative total as it is.
        {-10, 5, 1020, 1, "1.0 KB / -5 B - 1 B/s", "-205"},
    };
    Drain();
    Velmoran::UI::HeadlessBackend backend;
    Velmoran::UI::SetBackend(&backend);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatTransferText(c.local + c.downloaded, c.first + c.local, c.rate), c.text);
        backend.Reset();
        std::thread([&] { ProgressSheetReportTransfer(c.first, c.local, c.downloaded, c.rate); }).join();
        Drain();
        const std::vector<Velmoran::UI::RecordedCall> calls = backend.Calls();
        ASSERT_EQ(calls.size(), 1u) << "the status line only; the bar stays";
        EXPECT_EQ(calls[0].function, "ProgressSheetStatus");
        ASSERT_EQ(calls[0].arguments.size(), 2u);
        EXPECT_EQ(calls[0].arguments[0], c.text);
        const std::string fraction =
            calls[0].arguments[1] == "-nan" ? std::string("nan") : calls[0].arguments[1];
        EXPECT_EQ(fraction, c.fraction);
    }
    Velmoran::UI::SetBackend(nullptr);
}

} // namespace
