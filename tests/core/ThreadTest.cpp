/*
 * Runs real threads through creation, joining, release and shutdown and checks the record each one
 * carries, then does the same for per-thread values, once-only calls and recursive locks.
 * RecordSelf writes what a new thread sees of itself into a Probe on the test's stack, so the test
 * joins the thread before it reads the Probe or returns. CreateWord and DestroyWord count their
 * calls in counters shared by all threads, which the storage test resets before use. Short sleeps
 * make threads overlap where a test depends on it.
 */
#include "core/Thread.h"
#include "core/Lock.h"
#include "core/ThreadLocalStorage.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace Velmoran;

namespace
{

// With two threads on one probe, seenSelf and stackSize keep whichever value was written last,
// while runs adds up, so a shared probe is checked by its run count.
struct Probe
{
    std::atomic<ThreadRecord*> seenSelf{nullptr};
    std::atomic<int> runs{0};
    std::atomic<size_t> stackSize{0}; // two threads may share one probe
};

// Asks the C library for the running thread's own attributes, so the size is what the thread
// really got and not what was requested. If the query fails, stackSize stays 0 and the test's
// lower bound fails.
uint32_t RecordSelf(void* argument)
{
    Probe* probe = static_cast<Probe*>(argument);
    probe->seenSelf = Thread::GetCurrent();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0)
    {
        size_t stackSize = 0;
        pthread_attr_getstacksize(&attributes, &stackSize);
        // The attributes may own memory that pthread_getattr_np allocated, so they are destroyed
        // after use.
        pthread_attr_destroy(&attributes);
        probe->stackSize = stackSize;
    }
    ++probe->runs;
    // The joining test finds this value in the record's m_result.
    return 1234;
}

TEST(ThreadTest, MainThreadHasItsOwnRecord)
{
    ThreadRecord* self = Thread::GetCurrent();
    ASSERT_NE(self, nullptr);
    EXPECT_STREQ(self->Name(), "");
    // A running thread's state is 1; the test of a created thread finds -1 after Join.
    EXPECT_EQ(self->m_state.load(), 1);
    EXPECT_EQ(Thread::GetCurrent(), self);
}

// The main thread's record is freed at shutdown; nothing may reach it through the thread's slot.
[[noreturn]] void ChildShutdownForgetsTheMainThreadsRecord()
{
    bool before = Thread::GetCurrent() != nullptr;
    Thread::Shutdown();
    // The exit code carries both checks: 0 needs a record before shutdown and none after it.
    std::exit(before && Thread::GetCurrent() == nullptr ? 0 : 1);
}

TEST(ThreadTest, ShutdownOnTheMainThreadLeavesNoCurrentRecord)
{
    // EXPECT_EXIT runs the shutdown in a child process, so the other tests here keep their main
    // thread's record.
    EXPECT_EXIT(ChildShutdownForgetsTheMainThreadsRecord(), testing::ExitedWithCode(0), "");
}

TEST(ThreadTest, CreatedThreadSeesItsRecordAndReturnsItsResult)
{
    Probe probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(RecordSelf, &probe, &record, "worker-one", size_t{256 * 1024}));
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->Name(), "worker-one");
    ASSERT_TRUE(Thread::Join(record));
    EXPECT_EQ(probe.seenSelf.load(), record);
    // The record outlives its thread because this test still holds a reference, so it is read
    // before the Release below.
    EXPECT_EQ(record->m_state.load(), -1);
    EXPECT_EQ(record->m_result, 1234u);
    EXPECT_GE(probe.stackSize, size_t{256 * 1024});
    // Joined already: true again without waiting, and the last release must not detach a
    // thread that no longer exists.
    EXPECT_TRUE(Thread::Join(record));
    Thread::Release(record);
}

TEST(ThreadTest, FlagOverloadsStartTheThreadToo)
{
    Probe probe;
    ThreadRecord* first = nullptr;
    ThreadRecord* second = nullptr;
    // The argument types pick the overload: name, unsigned value, size here, and size, unsigned
    // value, name in the next call. A plain 0 could make the choice ambiguous.
    ASSERT_TRUE(Thread::Create(RecordSelf, &probe, &first, nullptr, 0u, size_t{0}));
    ASSERT_TRUE(Thread::Create(RecordSelf, &probe, &second, size_t{0}, 0u, "named"));
    EXPECT_STREQ(second->Name(), "named");
    EXPECT_TRUE(Thread::Join(first));
    EXPECT_TRUE(Thread::Join(second));
    Thread::Release(first);
    Thread::Release(second);
    EXPECT_EQ(probe.runs.load(), 2);
}

TEST(ThreadTest, ReleaseBeforeTheThreadEndsLetsTheThreadFreeItsRecord)
{
    // Detached threads free their own record; the sanitizer build reports one that is lost.
    static std::atomic<int> s_finished{0};
    // A static is initialised once per process, so a repeated run of the test needs this reset.
    s_finished = 0;
    // The lambda captures nothing, because only then does it convert to a plain function pointer;
    // that is why the counter is static.
    auto entry = [](void*) -> uint32_t
    {
        // Gives the Release below time to come while the thread is still running.
        Thread::Sleep(5);
        ++s_finished;
        return 0;
    };
    for (int i = 0; i < 8; ++i)
    {
        ASSERT_TRUE(Thread::CreateDetached(entry, nullptr, "detached"));
    }
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(entry, nullptr, &record));
    Thread::Release(record);
    // Eight detached threads and the one released early make nine.
    EXPECT_TRUE(Velmoran::Testing::WaitFor([] { return s_finished.load() == 9; }, std::chrono::seconds(30),
                                           "the nine threads' ends"))
        << s_finished.load() << " ended";
    Thread::Sleep(20); // let the threads drop their own references before the leak check
}

TEST(ThreadTest, ThreadsStartedElsewhereHaveNoRecord)
{
    // No real record has address 1, so a null afterwards proves that the foreign thread stored its
    // answer.
    ThreadRecord* seen = reinterpret_cast<ThreadRecord*>(1);
    std::thread foreign([&] { seen = Thread::GetCurrent(); });
    foreign.join();
    EXPECT_EQ(seen, nullptr);
}

TEST(ThreadTest, SleepWaitsAtLeastItsTime)
{
    auto start = std::chrono::steady_clock::now();
    // Upper bounds only catch a wait that never ends: a loaded machine can stall any thread.
    Thread::Sleep(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    start = std::chrono::steady_clock::now();
    Thread::Sleep(30);
    // The steady clock is not moved by changes to the wall clock, so the lower bound holds
    // exactly.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

std::atomic<int> s_created{0};
std::atomic<int> s_destroyed{0};

// Returns a new heap copy of the argument, so the caller's variable may go away and DestroyWord
// can delete the result.
void* CreateWord(void* argument)
{
    ++s_created;
    return new int(*static_cast<int*>(argument));
}

void DestroyWord(void* value)
{
    ++s_destroyed;
    delete static_cast<int*>(value);
}

TEST(ThreadLocalStorageTest, CreatorRunsOncePerThreadAndValuesAreDestroyed)
{
    static ThreadLocalStorage::Key s_key;
    s_created = 0;
    s_destroyed = 0;
    int seven = 7;
    int* mine = static_cast<int*>(ThreadLocalStorage::GetOrCreate(s_key, CreateWord, &seven, DestroyWord));
    ASSERT_NE(mine, nullptr);
    // The slot is filled now, so the same pointer comes back and the creator does not run again.
    EXPECT_EQ(ThreadLocalStorage::GetOrCreate(s_key, CreateWord, &seven, DestroyWord), mine);
    EXPECT_EQ(s_created.load(), 1);

    std::thread other(
        [&]
        {
            int nine = 9;
            int* theirs =
                static_cast<int*>(ThreadLocalStorage::GetOrCreate(s_key, CreateWord, &nine, DestroyWord));
            EXPECT_NE(theirs, mine);
            EXPECT_EQ(*theirs, 9);
        });
    // The thread's end destroys its value before join returns, which makes two created and one
    // destroyed.
    other.join();
    EXPECT_EQ(s_created.load(), 2);
    EXPECT_EQ(s_destroyed.load(), 1);

    // Shutdown destroys this thread's value and clears the slot, so a later use starts afresh
    // instead of reaching freed memory.
    ThreadLocalStorage::DestroyValues();
    EXPECT_EQ(s_destroyed.load(), 2);
    EXPECT_EQ(ThreadLocalStorage::GetValue(s_key), nullptr);
    int* again = static_cast<int*>(ThreadLocalStorage::GetOrCreate(s_key, CreateWord, &seven, DestroyWord));
    EXPECT_EQ(s_created.load(), 3);
    // Emptying the slot before deleting by hand keeps a later clean-up of this thread's values
    // from deleting the word twice.
    ThreadLocalStorage::SetValue(s_key, nullptr);
    DestroyWord(again);
}

TEST(ThreadLocalStorageTest, CreateKeyOnceCreatesOneKey)
{
    static ThreadLocalStorage::Key s_key;
    ASSERT_TRUE(ThreadLocalStorage::CreateKeyOnce(s_key, nullptr));
    const pthread_key_t first = s_key.m_key;
    ASSERT_TRUE(ThreadLocalStorage::CreateKeyOnce(s_key, nullptr));
    EXPECT_EQ(s_key.m_key, first);
    // This key is never created: reading it gives null and storing through it is refused.
    static ThreadLocalStorage::Key s_unused;
    EXPECT_EQ(ThreadLocalStorage::GetValue(s_unused), nullptr);
    int value = 0;
    EXPECT_FALSE(ThreadLocalStorage::SetValue(s_unused, &value));
}

TEST(LockTest, CallOnceRunsTheFunctionOnceForAllCallers)
{
    static OnceState s_state;
    static std::atomic<int> s_calls{0};
    std::atomic<int> sawDone{0};
    auto function = [](void*)
    {
        // Holds the first call open so that the other threads arrive while it is still running.
        Thread::Sleep(20);
        ++s_calls;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
    {
        threads.emplace_back(
            [&]
            {
                CallOnce(s_state, function, nullptr);
                // A caller let through before the function had finished would read 0 here, and
                // sawDone would end below 8.
                if (s_calls.load() == 1)
                {
                    ++sawDone;
                }
            });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(s_calls.load(), 1);
    EXPECT_EQ(sawDone.load(), 8);
}

TEST(LockTest, MutexesAreRecursiveForTheOwnerOnly)
{
    RecursiveMutex mutex;
    mutex.Lock();
    {
        // Takes a second level on the same thread. Its end leaves one level held, which the Unlock
        // below gives back.
        ScopedLock again(mutex);
        // The attempt must come from another thread, since the owner would simply get the lock
        // again.
        std::thread other([&] { EXPECT_FALSE(mutex.TryLock()); });
        other.join();
    }
    mutex.Unlock();
    std::thread other(
        [&]
        {
            EXPECT_TRUE(mutex.TryLock());
            mutex.Unlock();
        });
    other.join();

    pthread_mutex_t plain;
    ASSERT_TRUE(InitRecursiveMutex(&plain));
    EXPECT_EQ(pthread_mutex_lock(&plain), 0);
    // A mutex of the normal kind would answer EBUSY here; 0 shows that the owner may lock it
    // again.
    EXPECT_EQ(pthread_mutex_trylock(&plain), 0);
    // Two locks need two unlocks, because destroying a mutex that is still locked is undefined.
    pthread_mutex_unlock(&plain);
    pthread_mutex_unlock(&plain);
    pthread_mutex_destroy(&plain);
}

} // namespace
