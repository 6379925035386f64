// The words of a message list that become links, over a table of cases.
#include "platform/ui/TextLinks.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace Velmoran::UI
{
// How a failed comparison shows a link.
void PrintTo(const DetectedLink& link, std::ostream* out)
{
    *out << "{" << link.begin << ", " << link.length << ", \"" << link.url << "\"}";
}
} // namespace Velmoran::UI

namespace
{

using Velmoran::UI::DetectedLink;
using Velmoran::UI::DetectURLs;

TEST(TextLinksTest, DetectURLsLinksAddressWords)
{
    struct Case
    {
        const char* text;
        // In text order; begin and length count bytes in the text, while url may be longer than
        // the word it came from.
        std::vector<DetectedLink> links;
    };
    const Case cases[] = {
        {"see www.x.org. now", {{4, 10, "http://www.x.org."}}},
        {"a://b", {{0, 5, "a://b"}}},
        {"xwww.y", {}},
        {"get ftp.example.com\tor mailto:me@example.com",
         {{4, 15, "ftp://ftp.example.com"}, {23, 21, "mailto:me@example.com"}}},
        {"at(http://x.org/a?b=1#c)", {{0, 24, "at(http://x.org/a?b=1#c)"}}},
        {"\n  https://x.org/%41\n", {{3, 17, "https://x.org/%41"}}},
        {"www.x.org/<bad> http://x.org/%4 ftp.\xC3\xA9.org", {}},
        {"mailto: www", {{0, 7, "mailto:"}}},
        {"", {}},
        {"no links here", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DetectURLs(c.text), c.links);
    }
}

} // namespace
