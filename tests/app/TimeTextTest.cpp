#include "installer/services/TimeText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

// The C library's own ctime is the truth; only its line feed is left out.
TEST(TimeTextTest, MatchesCtimeWithoutItsLineFeed)
{
    const char* saved = std::getenv("TZ");
    std::string previous = saved != nullptr ? saved : "";
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata"})
    {
        setenv("TZ", zone, 1);
        tzset();
        // A one-digit day (padded with a blank), a leap day, the epoch, a year past 2038.
        for (time_t when :
             {time_t{0}, time_t{1797518303}, time_t{951782400}, time_t{1796461200}, time_t{4102444799}})
        {
            SCOPED_TRACE(std::string(zone) + " " + std::to_string(when));
            std::string expected = ctime(&when);
            ASSERT_EQ(expected.back(), '\n');
            expected.pop_back();
            EXPECT_EQ(CTimeText(when), expected);
            EXPECT_EQ(CTimeText(when).size(), 24u);
        }
    }
    if (saved != nullptr)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
