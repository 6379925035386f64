#include "core/SectorWorkerPool.h"

#include "core/System.h"
#include "tests/support/Sanitized.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <pthread.h>
#include <thread>

namespace Velmoran
{
namespace
{

size_t ThreadCount()
{
    size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks))
    {
        count += entry->d_name[0] != '.';
    }
    closedir(tasks);
    return count;
}

TEST(SectorWorkerPool, WorkersAreMadeOnceReusedLastInFirstOutAndStoppedWithThePool)
{
    const size_t baseline = ThreadCount();
    {
        WorkerPool pool;
        PoolWorker* none = nullptr;
        pool.Acquire(0, &none);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(ThreadCount(), baseline);

        PoolWorker* first[3];
        pool.Acquire(3, first);
        EXPECT_EQ(ThreadCount(), baseline + 3);
        pool.Release(3, first);
        EXPECT_EQ(pool.IdleCount(), 3u);

        PoolWorker* again[2];
        pool.Acquire(2, again);
        EXPECT_EQ(again[0], first[2]);
        EXPECT_EQ(again[1], first[1]);
        PoolWorker* more[2];
        pool.Acquire(2, more); // one idle worker and one new one
        EXPECT_EQ(more[0], first[0]);
        EXPECT_EQ(ThreadCount(), baseline + 4);
        pool.Release(2, again);
        pool.Release(2, more);
        EXPECT_EQ(ThreadCount(), baseline + 4);
    }
    // Every worker is joined by then, but a joined thread stays listed until the kernel has reaped
    // it, and the workers all end at once.
    EXPECT_TRUE(Testing::WaitFor([&] { return ThreadCount() == baseline; }, std::chrono::seconds(30),
                                 "the stopped workers to be gone"));
}

struct JobRecord
{
    std::atomic<int> runs{0};
    std::atomic<bool> returned{false};
    std::thread::id thread;
};

TEST(SectorWorkerPool, APostedJobRunsOnceOnTheWorkerBeforeDoneIsSignalled)
{
    WorkerPool pool;
    PoolWorker* worker = nullptr;
    pool.Acquire(1, &worker);
    for (int round = 0; round < 50; ++round)
    {
        JobRecord record;
        ASSERT_TRUE(worker->Post(
            [](uintptr_t argument)
            {
                auto* job = reinterpret_cast<JobRecord*>(argument);
                job->thread = std::this_thread::get_id();
                ++job->runs;
                std::this_thread::yield();
                job->returned = true;
            },
            reinterpret_cast<uintptr_t>(&record)));
        worker->WaitDone();
        EXPECT_TRUE(record.returned);
        EXPECT_EQ(record.runs, 1);
        EXPECT_NE(record.thread, std::this_thread::get_id());
    }
    pool.Release(1, &worker);
}

// A pool holds a few dozen workers for the process's life, and each worker's stack is address
// space a capped process cannot give to its work: a job touches a few dozen KiB of it, and the
// system's default of 8 MiB (or 2 MiB each, as workers once had) took 50 MiB of the 512 MiB a
// 200,000-file update may have.
TEST(SectorWorkerPool, AWorkersStackIsAQuarterOfAMegabyte)
{
#ifdef VELMORAN_SANITIZED
    constexpr size_t k_most = size_t(2) << 20; // a sanitizer's frames are several times larger
#else
    constexpr size_t k_most = size_t(256) << 10;
#endif
    WorkerPool pool;
    PoolWorker* worker = nullptr;
    pool.Acquire(1, &worker);
    ASSERT_TRUE(worker->HasThread());
    size_t stack = 0;
    ASSERT_TRUE(worker->Post(
        [](uintptr_t argument)
        {
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) != 0)
                return;
            pthread_attr_getstacksize(&attributes, reinterpret_cast<size_t*>(argument));
            pthread_attr_destroy(&attributes);
        },
        reinterpret_cast<uintptr_t>(&stack)));
    worker->WaitDone();
    pool.Release(1, &worker);
    EXPECT_GT(stack, 0u);
    EXPECT_LE(stack, k_most);
}

TEST(SectorWorkerPool, PostingToABusyWorkerIsRefused)
{
    WorkerPool pool;
    PoolWorker* worker = nullptr;
    pool.Acquire(1, &worker);
    static std::atomic<bool> s_release{false};
    s_release = false;
    ASSERT_TRUE(worker->Post(
        [](uintptr_t)
        {
            while (!s_release)
            {
                std::this_thread::yield();
            }
        },
        0));
    EXPECT_FALSE(worker->Post([](uintptr_t) {}, 0));
    s_release = true;
    worker->WaitDone();
    EXPECT_TRUE(worker->Post([](uintptr_t) {}, 0));
    worker->WaitDone();
    pool.Release(1, &worker);
}

TEST(SectorWorkerPool, HelperCountFollowsTheRequestSizeAndTheCPUs)
{
    System::SetCPUCountForTesting(4);
    struct
    {
        uint32_t sectors;
        uint32_t helpers;
    } const cases[] = {{0, 0}, {7, 0}, {8, 1}, {12, 2}, {16, 3}, {1000, 3}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(WorkerPool::GetHelperCount(c.sectors), c.helpers) << c.sectors;
    }
    System::SetCPUCountForTesting(16);
    EXPECT_EQ(WorkerPool::GetHelperCount(1000), 7u);
    System::SetCPUCountForTesting(0);
}

TEST(SectorWorkerPool, TheSharedPoolIsOnePool)
{
    EXPECT_NE(WorkerPool::GetShared(), nullptr);
    EXPECT_EQ(WorkerPool::GetShared(), WorkerPool::GetShared());
}

} // namespace
} // namespace Velmoran
