/*
 * Checks how named conditions are stored, how the attributes of an "if" element are folded into
 * one truth value, and how nested levels decide which operations are created. Most tests load a
 * small XML list through ConditionalListParser and compare the op ids it recorded, in document
 * order. Conditions and InstallerProductData are shared by all the tests, so the fixture sets a
 * known start and clears it afterwards. The last test feeds in memory and clock speed figures and
 * reads back the conditions derived from them.
 */
#include "installer/engine/Conditions.h"

#include "core/System.h"
#include "installer/services/SymbolTable.h"
#include "tests/engine/ConditionalListParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

class ConditionsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The case tables below rest on this pair: A holds and B does not.
        Conditions->Set("A", 1);
        Conditions->Set("B", 0);
    }
    void TearDown() override
    {
        // These values outlive a test, so each name turned on through Set or SetSystemConditions
        // is put back to 0. Run conditions are a separate set and need their own clearing.
        for (const char* name : {"A", "B", "MacOS", "PowerPC", "IsAdmin", "EnoughRAM", "EnoughCPU"})
        {
            Conditions->Set(name, 0);
        }
        Conditions->ClearRunConditions();
        InstallerProductData->Clear();
        Velmoran::System::SetPhysicalMemoryForTesting(std::nullopt);
        Velmoran::System::SetCPUFrequencyForTesting(std::nullopt);
    }
};

TEST_F(ConditionsTest, SetRunConditionsAndCase)
{
    EXPECT_TRUE(Conditions->IsSet("A"));
    EXPECT_FALSE(Conditions->IsSet("a"));
    Conditions->SetRunCondition("Win32", 1);
    EXPECT_TRUE(Conditions->IsSet("Win32"));
    Conditions->Set("Win32", 0); // the other set is left alone
    EXPECT_TRUE(Conditions->IsSet("Win32"));
    Conditions->ClearRunConditions();
    EXPECT_FALSE(Conditions->IsSet("Win32"));
    EXPECT_TRUE(Conditions->IsSet("A"));
}

TEST_F(ConditionsTest, IfFoldsLeftToRightFromFalse)
{
    struct Case
    {
        const char* attributes;
        bool taken;
    };
    // Attributes apply in the order written, starting from false. For or_true A, and_true B: false
    // or true is true, then true and false is false. A trailing digit does not change the kind of
    // test; XML forbids repeating an attribute name in one element, so the digits let a kind occur
    // twice.
    const Case cases[] = {
        {"", false},
        {"true_condition='A'", true},
        {"false_condition='A'", false},
        {"and_true_condition='A'", false}, // the fold starts false
        {"true_condition='A' and_false_condition='B'", true},
        {"false_condition='A' or_true_condition1='B'", false},
        {"true_condition='B' or_false_condition9='B'", true},
        {"or_true_condition3='A' and_true_condition7='B'", false},
        {"and_false_condition='A' or_true_condition='A' and_false_condition2='B'", true},
        {"true_condition='macos'", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.attributes);
        ConditionalListParser parser;
        // The "else" sits inside its "if". The last op stands outside both and shows that closing
        // them ends the skipping.
        const std::string list = std::string("<l><if ") + c.attributes +
                                 "><op id='in'/><else><op id='else'/></else></if><op id='after'/></l>";
        EXPECT_EQ(parser.Load(list), InstallerStatus());
        EXPECT_EQ(parser.m_created, (std::vector<std::string>{c.taken ? "in" : "else", "after"}));
    }
}

TEST_F(ConditionsTest, NestingThenElseAndUnknownAttributes)
{
    struct Case
    {
        const char* name;
        const char* list;
        std::vector<std::string> created;
        int severity;
    };
    // In the last case the outer "if" is false and adds a level. The bogus one adds none, so x is
    // still skipped, but its end tag removes the outer level and y is created. The outer end tag
    // then finds the stack empty, and it stays at 0.
    const Case cases[] = {
        {"a true if inside a false one is skipped",
         "<l><if><if true_condition='A'><op id='inner'/></if><op id='outer'/></if><op id='after'/></l>",
         {"after"},
         0},
        {"then is skipped and else created under a false if",
         "<l><if><then><op id='then'/></then><else><op id='else'/></else><op id='if'/></if><op id='after'/></l>",
         {"else", "after"},
         0},
        {"an unknown attribute pushes nothing, its end still drops a level",
         "<l><if><if bogus='A'><op id='x'/></if><op id='y'/></if><op id='after'/></l>",
         {"y", "after"},
         3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConditionalListParser parser;
        EXPECT_EQ(parser.Load(c.list).m_severity, c.severity);
        EXPECT_EQ(parser.m_created, c.created);
        EXPECT_EQ(parser.GetComparisonStack(), 0u);
    }
}

TEST_F(ConditionsTest, FalseLevelsBeyondThirtyTwoAreRefused)
{
    for (int depth : {32, 40})
    {
        SCOPED_TRACE(depth);
        std::string list = "<l>";
        for (int i = 0; i < depth; ++i)
        {
            list += "<if>";
        }
        // Neither op may appear: the first lies under a false level, and the "else" turns only the
        // innermost level, leaving the false ones around it.
        list += "<op id='deep'/><else><op id='deep else'/></else>";
        for (int i = 0; i < depth; ++i)
        {
            list += "</if>";
        }
        list += "<op id='after'/></l>";
        ConditionalListParser parser;
        const InstallerStatus status = parser.Load(list);
        // Set in EndParse after both balance checks, so it also shows that the refused levels were
        // matched by their end tags.
        EXPECT_TRUE(parser.m_ended); // read to the end, with every level closed
        EXPECT_EQ(parser.m_created, (std::vector<std::string>{"after"}));
        if (depth == 32)
        {
            EXPECT_EQ(status, InstallerStatus());
        }
        else
        {
            EXPECT_EQ(status, InstallerStatus(3, "Conditions are nested more than 32 levels deep. "
                                                 "(ComparisonParser::StartIf)"));
        }
    }
    // True levels carry no bit, so they nest as deep as the document goes while no false level
    // lies 32 below.
    std::string list = "<l>";
    for (int i = 0; i < 40; ++i)
    {
        list += "<if true_condition='A'>";
    }
    // This is the 41st level and the only false one. Its own op is skipped, while its "else" runs
    // because everything around it is true.
    list += "<op id='deep'/><if><op id='false'/><else><op id='else'/></else></if>";
    for (int i = 0; i < 40; ++i)
    {
        list += "</if>";
    }
    list += "</l>";
    ConditionalListParser parser;
    EXPECT_EQ(parser.Load(list), InstallerStatus());
    EXPECT_EQ(parser.m_created, (std::vector<std::string>{"deep", "else"}));
}

TEST_F(ConditionsTest, UnbalancedStackAtTheEndIsABrokenInvariant)
{
    ComparisonParser parser;
    // Just the terminator, so an "if" without attributes: it is false and leaves one level open,
    // the 1 in the expected text.
    const char* attributes[] = {nullptr};
    parser.StartIf(attributes);
    // The check ends the process, so the macro runs it in a child process and matches the pattern
    // against what that wrote to stderr.
    EXPECT_DEATH(parser.CheckBalanced(), "m_comparisonStack == 0.*m_comparisonStack = 1");
}

TEST_F(ConditionsTest, SystemConditionsFromMemoryAndSpeed)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> productData;
        uint64_t memory;
        uint64_t hertz;
        bool enoughRAM;
        bool enoughCPU;
    };
    // Memory is given in bytes and compared in MiB, hence the shift by 20. The speed passes from
    // 99 percent of the requirement: 2000 MHz needs 1,980,000,000 Hz. A requirement that is absent
    // or 0 is met even by a figure of 0, which is why rows about one resource expect true for the
    // other.
    const Case cases[] = {
        {"1023 MiB misses 1024", {{"MacOS_SuggestedRAM", "1024"}}, uint64_t{1023} << 20, 0, false, true},
        {"1024 MiB meets 1024", {{"MacOS_SuggestedRAM", "1024"}}, uint64_t{1024} << 20, 0, true, true},
        {"the general requirement when the Mac one is 0",
         {{"MacOS_SuggestedRAM", "0"}, {"SuggestedRAM", "2048"}},
         uint64_t{2047} << 20,
         0,
         false,
         true},
        {"1.98 GHz meets 2000 MHz", {{"PowerPC_SuggestedMHz", "2000"}}, 0, 1980000000, true, true},
        {"one hertz less does not", {{"PowerPC_SuggestedMHz", "2000"}}, 0, 1979999999, true, false},
        {"a negative requirement is never met",
         {{"SuggestedRAM", "-1"}, {"PowerPC_SuggestedMHz", "-5"}},
         uint64_t{1} << 40,
         uint64_t{5} << 30,
         false,
         false},
        {"non-numeric requirements read as 0", {{"SuggestedRAM", "lots"}}, 0, 0, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the previous row's symbols and conditions. It also resets the memory and speed
        // figures, so it has to run before they are set below.
        TearDown();
        for (const auto& [name, value] : c.productData)
        {
            InstallerProductData->SetSymbol(name, value);
        }
        Velmoran::System::SetPhysicalMemoryForTesting(c.memory);
        Velmoran::System::SetCPUFrequencyForTesting(c.hertz);
        // Works from the figures and symbols in place at this moment, so both must be set first.
        Conditions->SetSystemConditions();
        // These four results are the same for every row, whatever the memory and speed.
        EXPECT_TRUE(Conditions->IsSet("MacOS"));
        EXPECT_TRUE(Conditions->IsSet("PowerPC"));
        EXPECT_TRUE(Conditions->IsSet("IsAdmin"));
        EXPECT_FALSE(Conditions->IsSet("Win32"));
        EXPECT_EQ(Conditions->IsSet("EnoughRAM"), c.enoughRAM);
        EXPECT_EQ(Conditions->IsSet("EnoughCPU"), c.enoughCPU);
    }
}

} // namespace
