/*
 * Checks the conversion between calendar fields and instants, the parsing of times of day, the
 * clocks and the random generator. An instant is a signed 64-bit count of nanoseconds from the
 * start of 2000, so earlier ones are negative. Fixed cases cover the edges; then random instants
 * go through both Python's datetime and ToCalendar, are compared field by field, and must come
 * back unchanged through FromCalendar. The clock tests use bounds, since time passes between two
 * readings, and the Random tests share one hidden state that each call moves on.
 */
#include "core/Time.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace Velmoran;
using Time::Calendar;

constexpr int64_t k_second = Time::k_nanosecondsPerSecond;

// Leaves weekday and dayOfYear unset, as they are results of ToCalendar and not part of naming an
// instant.
Calendar Make(int year, int month, int day, int hour, int minute, int second, int nanosecond)
{
    Calendar c;
    c.year = year;
    c.month = month;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    c.nanosecond = nanosecond;
    return c;
}

TEST(Time, FromCalendarCountsFromTheYear2000)
{
    struct Case
    {
        Calendar calendar;
        int64_t expected;
    };
    // 1970 lies 10957 days before 2000, and 10957 * 86400 is 946684800. Hour 25 is 90000 seconds,
    // and 1 March comes 31 + 29 = 60 days after 1 January.
    const Case cases[] = {
        {Make(2000, 1, 1, 0, 0, 0, 0), 0},
        {Make(1970, 1, 1, 0, 0, 0, 0), -946684800 * k_second},
        {Make(2000, 1, 1, 0, 0, 1, 5), 1000000005},
        {Make(2000, 1, 1, 25, 0, 0, 0), 90000 * k_second},     // normalised into the next day
        {Make(2000, 3, 1, 0, 0, 0, 0), 60 * 86400 * k_second}, // 2000 is a leap year
    };
    for (const Case& c : cases)
        EXPECT_EQ(Time::FromCalendar(c.calendar), c.expected) << c.calendar.year << "-" << c.calendar.month;
}

TEST(Time, ToCalendarFillsAllFields)
{
    Calendar c;
    Time::ToCalendar(0, c);
    // 1 January 2000 was a Saturday: weekdays count from Sunday as 0, and dayOfYear starts at 0
    // although month and day start at 1.
    EXPECT_EQ((std::vector<int>{c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, c.weekday,
                                c.dayOfYear}),
              (std::vector<int>{2000, 1, 1, 0, 0, 0, 0, 6, 0}));

    // Before 2000 the split into seconds must round down: -1 is second -1 plus 999999999
    // nanoseconds, not second 0 with a negative rest.
    Time::ToCalendar(-1, c);
    EXPECT_EQ((std::vector<int>{c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond}),
              (std::vector<int>{1999, 12, 31, 23, 59, 59, 999999999}));
}

TEST(Time, ParseTimeOfDay)
{
    struct Case
    {
        const char* text;
        int64_t expected;
    };
    // "7:5" is 7 * 3600 + 5 * 60 = 25500 seconds, and a lone number is hours. Hours past 23 are
    // not wrapped, and unreadable or null text gives 0, the same as midnight.
    const Case cases[] = {
        {"0:00", 0},
        {"23:59", 86340 * k_second},
        {"25:00", 90000 * k_second},
        {"7:5", 25500 * k_second},
        {"12", 12 * 3600 * k_second},
        {"garbage", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Time::ParseTimeOfDay(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(Time, CurrentTimeFollowsTheWallClock)
{
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    // The system clock counts from 1970, so the offset moves its reading to the epoch of 2000.
    int64_t expected = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() -
                       Time::k_epochOffsetSeconds * k_second;
    EXPECT_LT(std::llabs(Time::GetCurrentTime() - expected), 2 * k_second);

    int64_t ofDay = Time::GetTimeOfDay();
    EXPECT_GE(ofDay, 0);
    EXPECT_LT(ofDay, 86400 * k_second);
    // The time of day comes in whole minutes.
    EXPECT_EQ(ofDay % (60 * k_second), 0);
}

TEST(Time, TicksAdvanceMonotonicallyInEveryUnit)
{
    uint32_t ms0 = Time::GetTickMilliseconds();
    uint64_t us0 = Time::GetTickMicroseconds();
    uint64_t ns0 = Time::GetTickNanoseconds();
    uint32_t s0 = Time::GetTickSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Differences modulo 2^32, as users compare the 32-bit counts.
    uint32_t ms = Time::GetTickMilliseconds() - ms0;
    uint64_t us = Time::GetTickMicroseconds() - us0;
    uint64_t ns = Time::GetTickNanoseconds() - ns0;
    EXPECT_GE(ms, 50u);
    EXPECT_LT(ms, 5000u);
    EXPECT_GE(us, 50000u);
    EXPECT_GE(ns, 50000000u);
    // Milliseconds are read before nanoseconds in both rounds, so one extra unit allows for uneven
    // gaps between the reads.
    EXPECT_LE(ns / 1000000, ms + 1u);
    EXPECT_LE(Time::GetTickSeconds() - s0, 5u);
}

TEST(Random, FollowsTheTwoStepGenerator)
{
    // The state is hidden; recover it from one output's upper half by trying every lower
    // half, and check that exactly the generator's rule predicts the next two outputs.
    uint32_t r1 = Random::Next();
    uint32_t r2 = Random::Next();
    uint32_t r3 = Random::Next();
    // One output takes two steps of the state: the upper half of the first above the upper half of
    // the second. Its low 16 bits are therefore the upper half of the state it leaves behind.
    auto step = [](uint32_t& state)
    {
        uint32_t s1 = state * 1103515245u + 12345u;
        uint32_t s2 = s1 * 1103515245u + 12345u;
        state = s2;
        return (s1 & 0xFFFF0000u) | (s2 >> 16);
    };
    int matches = 0;
    for (uint32_t low = 0; low < 0x10000; ++low)
    {
        // The upper half is known from r1, which leaves 65536 candidates for the lower half.
        uint32_t state = ((r1 & 0xFFFFu) << 16) | low;
        // Each step changes `state`, so the second runs from where the first ended; the order
        // matters.
        if (step(state) == r2 && step(state) == r3)
            ++matches;
    }
    EXPECT_GE(matches, 1);
}

TEST(Random, SeedSetterGivesAKnownSequence)
{
    // From state 0 the first step gives 12345, whose upper half is 0. The second gives 0xD3DC as
    // its upper half, hence 0x0000D3DC.
    Random::SetSeedForTesting(0);
    EXPECT_EQ(Random::Next(), 0x0000D3DCu);
    EXPECT_EQ(Random::Next(), 0xA704D665u);
}

// Converts instants with an outside calendar (Python's datetime) and compares every field.
TEST(Time, CalendarAgreesWithPythonDatetime)
{
    // The fixed seed gives the same instants on every run, so a failure can be repeated.
    std::mt19937_64 random(20261218);
    std::vector<int64_t> times;
    // 1000 instants between 1970 and 2037, plus some on either side of that range.
    std::uniform_int_distribution<int64_t> inRange(0, (int64_t{2037} - 1970) * 365 * 86400);
    // Reaches from about 1870 to 2169. A signed 64-bit count of nanoseconds covers some 292 years
    // either side of 2000, so nothing overflows.
    std::uniform_int_distribution<int64_t> wide(-int64_t{100} * 365 * 86400, int64_t{200} * 365 * 86400);
    std::uniform_int_distribution<int64_t> nanos(0, k_second - 1);
    for (int i = 0; i < 1000; ++i)
        times.push_back((inRange(random) - Time::k_epochOffsetSeconds) * k_second + nanos(random));
    for (int i = 0; i < 50; ++i)
        times.push_back((wide(random) - Time::k_epochOffsetSeconds) * k_second + nanos(random));
    times.push_back(-Time::k_epochOffsetSeconds * k_second);     // 1970-01-01 00:00:00
    times.push_back(-Time::k_epochOffsetSeconds * k_second - 1); // just before it

    Testing::TempDir folder;
    std::string input = folder / "instants";
    {
        // The enclosing block closes the file, so that all lines are written before Python reads
        // them.
        std::ofstream out(input);
        for (int64_t t : times)
            out << t << "\n";
    }
    // Python's divmod rounds down, so -1 becomes second -1 and 999999999 nanoseconds. The rest is
    // printed on its own because datetime holds no more than microseconds. The % 7 turns Sunday
    // from 7 into 0, and the - 1 makes the day of the year start at 0.
    const char* script =
        "import sys, datetime\n"
        "epoch = datetime.datetime(2000, 1, 1)\n"
        "for line in open(sys.argv[1]):\n"
        "    t = int(line)\n"
        "    s, ns = divmod(t, 10**9)\n"
        "    d = epoch + datetime.timedelta(seconds=s)\n"
        "    print(d.year, d.month, d.day, d.hour, d.minute, d.second, ns, d.isoweekday() % 7,\n"
        "          d.timetuple().tm_yday - 1)\n";
    std::string scriptPath = folder / "convert.py";
    // The unnamed stream closes at the end of this statement, before Python starts.
    std::ofstream(scriptPath) << script;
    Testing::ProgramResult python = Testing::RunProgram({"python3", scriptPath, input});
    EXPECT_EQ(python.status, 0);
    const std::string& output = python.output;

    std::istringstream lines(output);
    size_t checked = 0;
    for (int64_t t : times)
    {
        // Nine numbers per instant, in the order the script prints them and `actual` lists them.
        std::vector<int> expected(9);
        for (int& field : expected)
            ASSERT_TRUE(lines >> field) << "python gave too few lines";
        Calendar c;
        Time::ToCalendar(t, c);
        std::vector<int> actual{c.year,   c.month,      c.day,     c.hour,     c.minute,
                                c.second, c.nanosecond, c.weekday, c.dayOfYear};
        ASSERT_EQ(actual, expected) << "time " << t;
        ASSERT_EQ(Time::FromCalendar(c), t) << "round trip of " << t;
        ++checked;
    }
    EXPECT_EQ(checked, times.size());
}

} // namespace
