/*
 * Checks how successive statuses fold into one through Merge, and how the printf-like helpers
 * build text. Each merge case starts from a default status and applies its steps in order, so the
 * order is part of what is tested. Of the helpers, FormatToString must keep long text whole while
 * FormatAssertValue cuts it to a fixed buffer.
 */
#include "installer/services/InstallerStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(InstallerStatus, MergeKeepsTheLaterOneWhenItIsAtLeastAsBad)
{
    struct Case
    {
        const char* name;
        std::vector<InstallerStatus> steps;
        InstallerStatus expected;
    };
    const Case cases[] = {
        {"equal warnings: the later message wins", {{2, "A"}, {2, "B"}}, {2, "B"}},
        {"a later success keeps an error", {{3, "E"}, {0, ""}}, {3, "E"}},
        {"a later success keeps a message", {{1, "M"}, InstallerStatus()}, {1, "M"}},
        {"a cancellation replaces an error", {{3, "E"}, {4, "C"}}, {4, "C"}},
        {"a warning does not replace an error", {{3, "E"}, {2, "W"}}, {3, "E"}},
        {"a success with text replaces a kept success", {InstallerStatus(0), {0, "note"}}, {0, "note"}},
        {"nothing merged is a plain success", {}, InstallerStatus()},
        {"an error stays through later warnings and successes", {{2, "A"}, {3, "E"}, {2, "B"}, {0, ""}}, {3, "E"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        InstallerStatus kept;
        for (const InstallerStatus& step : c.steps)
        {
            // Severity and message are replaced together or not at all: E replaces A because 3 is
            // at least 2, and the later 2 and 0 leave it alone.
            kept.Merge(step);
        }
        EXPECT_EQ(kept.m_severity, c.expected.m_severity);
        EXPECT_EQ(kept.m_message, c.expected.m_message);
    }
}

TEST(InstallerStatus, FormatToStringKeepsTheWholeText)
{
    const std::string longText(2000, 'x');
    EXPECT_EQ(FormatToString("%s", longText.c_str()), longText);
    // 1019 characters and the 7 of "|42|end" make 1026, just past 1024.
    EXPECT_EQ(FormatToString("%s|%d|%s", longText.substr(0, 1019).c_str(), 42, "end"),
              longText.substr(0, 1019) + "|42|end");
    EXPECT_EQ(FormatToString("%I64d|%s", static_cast<long long>(-5), "{Name}"), "-5|{Name}");
}

TEST(InstallerStatus, FormatAssertValueFitsTwentyThreeCharacters)
{
    char buffer[k_assertValueSize];
    FormatAssertValue(buffer, "index = %d", 1024);
    EXPECT_STREQ(buffer, "index = 1024");
    FormatAssertValue(buffer, "m_comparisonStack = %d", -2147483647 - 1);
    // The name and " = " take 20 characters, which leaves room for three of "-2147483648".
    EXPECT_STREQ(buffer, "m_comparisonStack = -21");
}

} // namespace
