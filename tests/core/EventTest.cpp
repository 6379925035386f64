/*
 * Tests an event that keeps at most one signal: a successful wait consumes it, and a timed wait
 * returns the event, or null when the time runs out. Events are created before use and destroyed
 * after their last waiter has finished. Sleeping and cleanup are judged from outside, through the
 * steady clock, the kernel's switch counters and the listing of /dev/shm.
 */
#include "core/Event.h"
#include "core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>

using namespace Velmoran;

namespace
{

// Entries of the system's semaphore namespace that carry our event prefix.
int LeftoverSemaphoreNames()
{
    int count = 0;
    if (DIR* folder = opendir("/dev/shm"))
    {
        while (dirent* entry = readdir(folder))
        {
            // The C library stores a named semaphore here under a prefix of its own, so the text
            // is searched for anywhere in the name.
            if (std::string(entry->d_name).find("velmoran") != std::string::npos)
            {
                ++count;
            }
        }
        closedir(folder);
    }
    return count;
}

TEST(EventTest, AtMostOneSignalStaysPending)
{
    REvent event{};
    ASSERT_NE(Event::Create(&event), nullptr);
    Event::Signal(&event);
    Event::Signal(&event);
    // A timeout of 0 only polls. Two signals in a row satisfy one wait, and the second poll finds
    // nothing.
    EXPECT_EQ(Event::TimedWait(0, &event), &event);
    EXPECT_EQ(Event::TimedWait(0, &event), nullptr);
    Event::Signal(&event);
    Event::Wait(&event);
    EXPECT_EQ(Event::TimedWait(0, &event), nullptr);
    Event::Destroy(&event);
    EXPECT_EQ(event.m_semaphore, nullptr);
}

TEST(EventTest, UnsignalledTimedWaitReturnsAfterItsTimeout)
{
    REvent event{};
    ASSERT_NE(Event::Create(&event), nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Event::TimedWait(50, &event), nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // One millisecond less than asked allows for rounding. The upper bound is wide, so a busy
    // machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(49));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    Event::Destroy(&event);
}

// The voluntary context switches of the calling thread, as the kernel counts them.
long VoluntarySwitches()
{
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line))
    {
        // rfind with position 0 matches only at the start of the line, which keeps the
        // "nonvoluntary_ctxt_switches:" line from being taken instead.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

// A wait sleeps in the kernel until its deadline: a poll every millisecond would give the
// thread hundreds of voluntary switches over 300 ms.
TEST(EventTest, TimedWaitSleepsInTheKernel)
{
    REvent event{};
    ASSERT_NE(Event::Create(&event), nullptr);
    const long before = VoluntarySwitches();
    ASSERT_GE(before, 0);
    EXPECT_EQ(Event::TimedWait(300, &event), nullptr);
    EXPECT_LT(VoluntarySwitches() - before, 10);
    Event::Destroy(&event);
}

TEST(EventTest, WakesAWaiterOnAnotherThread)
{
    REvent event{};
    ASSERT_NE(Event::Create(&event), nullptr);
    std::atomic<bool> woke{false};
    std::thread waiter(
        [&]
        {
            Event::Wait(&event);
            woke = true;
        });
    // Gives the waiter time to block. If it has not yet reached the wait, the check still holds
    // and the signal stays pending for it.
    Thread::Sleep(20);
    EXPECT_FALSE(woke.load());
    Event::Signal(&event);
    waiter.join();
    EXPECT_TRUE(woke.load());
    REvent other{};
    ASSERT_NE(Event::Create(&other), nullptr);
    std::thread signaller(
        [&]
        {
            Thread::Sleep(10);
            Event::Signal(&other);
        });
    EXPECT_EQ(Event::TimedWait(5000, &other), &other);
    signaller.join();
    Event::Destroy(&other);
    Event::Destroy(&event);
}

TEST(EventTest, NoNameIsLeftInTheSemaphoreNamespace)
{
    // Compared with the count at the end instead of with zero, so names that were there beforehand
    // do not fail the test.
    const int before = LeftoverSemaphoreNames();
    REvent events[8]{};
    for (REvent& event : events)
    {
        ASSERT_NE(Event::Create(&event), nullptr);
    }
    REvent custom{};
    ASSERT_NE(Event::CreateNamed(&custom, "velmoran-test-%08x"), nullptr); // rooted for the caller
    // Names are removed at creation, so even a crash now would leave nothing behind.
    EXPECT_EQ(LeftoverSemaphoreNames(), before);
    Event::Signal(&custom);
    EXPECT_EQ(Event::TimedWait(0, &custom), &custom);
    for (REvent& event : events)
    {
        Event::Destroy(&event);
    }
    Event::Destroy(&custom);
    EXPECT_EQ(LeftoverSemaphoreNames(), before);
}

} // namespace
