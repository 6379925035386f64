#include "platform/MainThreadQueue.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using Velmoran::Platform::MainLoopSource;
using Velmoran::Platform::MainThreadQueue;

namespace
{

TEST(MainThreadQueueTest, PerformRunsInlineOnTheMainThreadAndQueuesElsewhere)
{
    auto& queue = MainThreadQueue::Get();
    ASSERT_TRUE(queue.IsMainThread());
    bool ran = false;
    queue.Perform([&] { ran = true; }, false);
    EXPECT_TRUE(ran); // inline: no turn of the loop was needed

    std::vector<int> order;
    std::atomic<bool> waitedTaskDone{false};
    std::atomic<bool> workerSawDone{false};
    std::thread worker(
        [&]
        {
            EXPECT_FALSE(queue.IsMainThread());
            queue.Perform([&] { order.push_back(1); }, false);
            queue.Post([&] { order.push_back(2); });
            // Waits until the main thread has run it, so the flag is set when Perform returns.
            queue.Perform(
                [&]
                {
                    order.push_back(3);
                    waitedTaskDone = true;
                },
                true);
            workerSawDone = waitedTaskDone.load();
        });
    EXPECT_TRUE(queue.RunUntil([&] { return workerSawDone.load(); }, 10000));
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainThreadQueueTest, RunEndsOnQuitFromAnotherThread)
{
    auto& queue = MainThreadQueue::Get();
    std::thread worker([&] { queue.Post([&] { queue.Quit(); }); });
    queue.Run();
    worker.join();
    SUCCEED();
}

// A source over an eventfd, with a deadline it serves once.
class CountingSource : public MainLoopSource
{
public:
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    int readable = 0;
    int dispatches = 0;
    ~CountingSource() override { close(fd); }
    size_t Prepare(pollfd* fds, size_t room, int& timeoutMs) override
    {
        EXPECT_GE(room, 1u);
        fds[0] = {fd, POLLIN, 0};
        if (timeoutMs < 0 || timeoutMs > 5)
            timeoutMs = 5;
        return 1;
    }
    void Dispatch(const pollfd* fds, size_t count) override
    {
        ++dispatches;
        ASSERT_EQ(count, 1u);
        if (fds[0].revents & POLLIN)
        {
            uint64_t value;
            ASSERT_EQ(read(fd, &value, sizeof value), 8);
            ++readable;
        }
    }
};

TEST(MainThreadQueueTest, SourcesAreWaitedOnAndDispatchedUntilRemoved)
{
    auto& queue = MainThreadQueue::Get();
    CountingSource source;
    queue.AddSource(&source);
    // The deadline alone wakes the loop: it never blocks forever with a source asking for 5 ms.
    queue.RunOnce(-1);
    EXPECT_EQ(source.readable, 0);
    EXPECT_EQ(source.dispatches, 1);

    std::thread writer(
        [&]
        {
            uint64_t one = 1;
            EXPECT_EQ(write(source.fd, &one, sizeof one), 8);
        });
    writer.join();
    queue.RunOnce(1000);
    EXPECT_EQ(source.readable, 1);

    queue.RemoveSource(&source);
    int before = source.dispatches;
    queue.RunOnce(0);
    EXPECT_EQ(source.dispatches, before);
}

// A task that turns the loop inside its own run (a modal question does) lets the nested turns run
// the tasks queued after it, in their order, before anything posted later.
TEST(MainThreadQueueTest, NestedTurnsKeepThePostingOrder)
{
    auto& queue = MainThreadQueue::Get();
    queue.BindToCurrentThread();
    queue.RunOnce(0);
    std::vector<int> order;
    queue.Post(
        [&]
        {
            order.push_back(0);
            // Posted while the first tasks wait: it must come after 1 and 2.
            queue.Post([&] { order.push_back(3); });
            for (int turn = 0; turn < 3 && order.size() < 4; ++turn)
                queue.RunOnce(0);
        });
    queue.Post([&] { order.push_back(1); });
    queue.Post([&] { order.push_back(2); });
    queue.RunOnce(0);
    queue.RunOnce(0);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A source that is always ready, so that a turn never waits, and that keeps the time-out each
// turn would have waited.
class ReadySource : public MainLoopSource
{
public:
    int fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    std::vector<int> timeouts;
    ~ReadySource() override { close(fd); }
    size_t Prepare(pollfd* fds, size_t, int& timeoutMs) override
    {
        timeouts.push_back(timeoutMs);
        fds[0] = {fd, POLLIN, 0};
        return 1;
    }
    void Dispatch(const pollfd*, size_t) override {}
};

// Unhurried tasks (progress updates) are taken by turns bounded to k_unhurriedMs while they keep
// coming instead of a wake-up each; a turn that ran none gives the loop its own wait back, and
// they keep their place among the other tasks, also when posted by another thread.
TEST(MainThreadQueueTest, UnhurriedTasksBoundTheNextTurnAndKeepTheOrder)
{
    auto& queue = MainThreadQueue::Get();
    queue.BindToCurrentThread();
    queue.RunOnce(0);
    ReadySource source;
    queue.AddSource(&source);
    int ran = 0;
    queue.PostUnhurried([&] { ++ran; });
    queue.RunOnce(1000); // runs it
    queue.RunOnce(1000); // bounded: one ran in the turn before
    queue.RunOnce(1000); // none ran in the turn before
    queue.Post([&] { ++ran; });
    queue.RunOnce(1000);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(source.timeouts, (std::vector<int>{0, MainThreadQueue::k_unhurriedMs, 1000, 0}));
    queue.RemoveSource(&source);

    std::vector<int> order;
    std::atomic<bool> done{false};
    std::thread poster(
        [&]
        {
            for (int i = 0; i < 300; ++i)
            {
                if (i % 50 == 49)
                    queue.Post([&order, i] { order.push_back(i); });
                else
                    queue.PostUnhurried([&order, i] { order.push_back(i); });
            }
            queue.Post([&] { done = true; });
        });
    // Bounds only a hang.
    EXPECT_TRUE(queue.RunUntil([&] { return done.load(); }, 30000));
    poster.join();
    ASSERT_EQ(order.size(), 300u);
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(order[i], i);
}

} // namespace
