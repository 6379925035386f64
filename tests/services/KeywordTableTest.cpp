/*
 * Checks the lookup of names in a KeywordTable and the dispatch of attribute pairs to member
 * functions through an AttributeParser. In both, the first entry for a name wins and case matters.
 * The parser calls one handler for each known pair, in order, and merges their statuses; the
 * handlers here log their calls, so each case can compare both calls and result.
 */
#include "installer/services/KeywordTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(KeywordTable, FirstValueStaysAndNamesAreCaseSensitive)
{
    KeywordTable table({{"normal", 0}, {"skip", 1}, {"normal", 7}});
    uint32_t value = 99;
    EXPECT_TRUE(table.Lookup("normal", value));
    EXPECT_EQ(value, 0u);
    table.Add("skip", 5);
    EXPECT_TRUE(table.Lookup("skip", value));
    EXPECT_EQ(value, 1u);
    // Reset to a value that is not in the table, to show that a failed lookup leaves the output
    // alone.
    value = 99;
    EXPECT_FALSE(table.Lookup("Skip", value));
    EXPECT_FALSE(table.Lookup(nullptr, value));
    EXPECT_EQ(value, 99u);
    KeywordTable empty;
    EXPECT_FALSE(empty.Lookup("", value));
}

struct Handled
{
    std::vector<std::string> m_calls;
    virtual ~Handled() = default;
    InstallerStatus Path(const char* value)
    {
        m_calls.push_back(std::string("path=") + value);
        return InstallerStatus();
    }
    virtual InstallerStatus Warn(const char* value)
    {
        m_calls.push_back(std::string("warn=") + value);
        return InstallerStatus(2, value);
    }
};

// Overrides a handler that is registered through the base class, so "derived=" in the log proves
// that the call was virtual.
struct Derived : Handled
{
    InstallerStatus Warn(const char* value) override
    {
        m_calls.push_back(std::string("derived=") + value);
        return InstallerStatus(2, value);
    }
};

TEST(AttributeParser, ParsesEveryPairAndMergesTheResults)
{
    // The second "path" entry must have no effect: "path" with "a" logs "path=a", not a warning.
    static const AttributeParser<Derived> table({{"path", &Handled::Path}, {"warn", &Handled::Warn},
                                                 {"path", &Handled::Warn}});
    struct Case
    {
        const char* name;
        // Names and values alternate, and a null in place of a name ends the array.
        std::vector<const char*> attributes;
        std::vector<std::string> calls;
        InstallerStatus status;
    };
    // An unknown name is an error but does not stop the parsing: "warn" after "bogus" is still
    // handled, and its severity 2 does not replace the 3.
    const Case cases[] = {
        {"an unknown name between two known ones",
         {"path", "a", "bogus", "x", "warn", "w", nullptr},
         {"path=a", "derived=w"},
         InstallerStatus(3, "Unrecognized attribute \"bogus\". (AttributeParser::Parse)")},
        {"two warnings: the later wins", {"warn", "A", "warn", "B", nullptr}, {"derived=A", "derived=B"}, {2, "B"}},
        {"an error before warnings stays",
         {"Path", "x", "warn", "A", nullptr},
         {"derived=A"},
         InstallerStatus(3, "Unrecognized attribute \"Path\". (AttributeParser::Parse)")},
        {"empty array", {nullptr}, {}, InstallerStatus()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Derived object;
        std::vector<const char*> attributes = c.attributes;
        EXPECT_EQ(table.Parse(object, attributes.data()), c.status);
        EXPECT_EQ(object.m_calls, c.calls);
    }
}

} // namespace
