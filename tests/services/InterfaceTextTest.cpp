// The windows' text helpers over tables of cases: mnemonic markers, the text handed to the
// toolkit, and the words of a message list that become links.
#include "installer/services/InterfaceText.h"

#include "installer/services/SymbolTable.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// How a failed comparison shows a link.
void PrintTo(const DetectedLink& link, std::ostream* out)
{
    *out << "{" << link.begin << ", " << link.length << ", \"" << link.url << "\"}";
}

namespace
{

TEST(InterfaceTextTest, StripMnemonicRemovesOneMarker)
{
    struct Case
    {
        const char* label;
        const char* expected;
    };
    for (const Case& c : {Case{"Cancel(&C)", "Cancel"}, Case{"&Install", "Install"}, Case{"Save && Quit", "Save & Quit"},
                          Case{"Next (&N)", "Next "}, Case{"(&)", "()"}, Case{"", ""}, Case{"Plain", "Plain"},
                          Case{"E&xit", "Exit"}, Case{"(&AB)", "(AB)"}, Case{"&", ""}})
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(StripMnemonic(c.label), c.expected);
    }
}

TEST(InterfaceTextTest, ToNSStringKeepsValidUtf8AndReplacesTheRest)
{
    struct Case
    {
        std::string text;
        std::string expected;
    };
    const std::string bad = "\xEF\xBF\xBD";
    for (const Case& c : {Case{"plain", "plain"}, Case{"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
                          Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, Case{"a\xFF" "b", "a" + bad + "b"},
                          Case{"\xC0\xAF", bad + bad},                       // overlong '/'
                          Case{"\xED\xA0\x80", bad + bad + bad},             // a surrogate
                          Case{"cut \xE2\x82", "cut " + bad + bad}, Case{"", ""}})
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ToNSString(c.text), c.expected);
    }
}

TEST(InterfaceTextTest, FormatLocalizedNSStringExpandsThenFormats)
{
    InstallerLocalization->SetSymbol("Copied%s", "%s kopiert \xFF");
    EXPECT_EQ(FormatLocalizedNSString("{Copied%s} (%d)", "a.txt", 3), "a.txt kopiert \xEF\xBF\xBD (3)");
    InstallerLocalization->Clear();
}

TEST(InterfaceTextTest, DetectURLsLinksAddressWords)
{
    struct Case
    {
        const char* text;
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
