/*
 * Checks that a fake clock supplies WaitClock's tick and turns each sleep into a recorded advance,
 * and that the system clock returns once the fake leaves scope.
 */
#include "core/Time.h"
#include "core/WaitClock.h"
#include "tests/support/FakeWaitClock.h"

#include <gtest/gtest.h>

using namespace Velmoran;

TEST(WaitClock, ATestClockReplacesTheTickAndTheSleepUntilItGoes)
{
    {
        Testing::FakeWaitClock clock(5000);
        EXPECT_EQ(WaitClock::GetTickMilliseconds(), 5000u);
        WaitClock::Sleep(250);
        WaitClock::Sleep(100);
        EXPECT_EQ(WaitClock::GetTickMilliseconds(), 5350u);
        EXPECT_EQ(clock.Sleeps(), (std::vector<uint32_t>{250, 100}));
    }
    // The system's clock is back: a real sleep takes real time.
    uint32_t start = Time::GetTickMilliseconds();
    uint32_t before = WaitClock::GetTickMilliseconds();
    // Unsigned subtraction keeps the elapsed time right even if the tick wraps between two reads.
    EXPECT_LE(static_cast<uint32_t>(before - start), 1000u);
    WaitClock::Sleep(20);
    EXPECT_GE(static_cast<uint32_t>(WaitClock::GetTickMilliseconds() - before), 15u);
}
