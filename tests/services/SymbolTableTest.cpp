/*
 * Covers the symbol tables that turn names in braces into text, and the localized formatting built
 * on them. Values enter through SetSymbol, SetPermanentSymbol or a text read with ReadTable, and
 * come out through Substitute. What a missing name yields depends on the class of table. Several
 * tests use the process-wide tables, so those that fill them clear them afterwards; otherwise
 * later tests would see the values.
 */
#include "installer/services/SymbolTable.h"

#include "installer/services/FormatLocalized.h"
#include "installer/services/LineReader.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(SymbolTable, Substitution)
{
    Symbols table;
    table.SetSymbol("Name", "x{Other}y");
    // The empty string is a valid name, and "{}" looks it up.
    table.SetSymbol("", "empty");
    table.SetSymbol("a{b", "AB");
    table.SetSymbol("p", "%s");
    struct Case
    {
        const char* text;
        const char* expected;
    };
    // In "{a{b}" the name runs from the first brace to the first closing one, giving "a{b". A
    // brace without a partner is copied as it stands.
    const Case cases[] = {
        {"a{Name}b", "ax{Other}yb"}, // an inserted value is not expanded again
        {"{Name}{Name}", "x{Other}yx{Other}y"},
        {"open { only", "open { only"},
        {"{}", "empty"},
        {"{a{b}", "AB"}, // the first '{' to the first '}' after it
        {"}{p}{", "}%s{"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(table.Substitute(c.text), c.expected);
    }
}

// Localization shows the name in angle brackets, product data drops it but has a built-in product
// name, the tome table answers with a question mark, and plain Symbols leaves the token in place
// and reports it on standard output.
TEST(SymbolTable, AnswersForMissingNamesByClass)
{
    class InstallerLocalization localization;
    class InstallerProductData productData;
    InstallerTomeSymbolTable tome;
    Symbols symbols;
    EXPECT_EQ(localization.Substitute("a{Missing}b"), "a<Missing>b");
    EXPECT_EQ(productData.Substitute("a{Missing}b"), "ab");
    EXPECT_EQ(productData.Substitute("{DisplayProductName}"), "Velmoran Updater");
    EXPECT_EQ(tome.Substitute("{BootstrapPath}Game.drq"), "?Game.drq");

    // The capture has to begin before the call, and fetching the text ends it, so the second check
    // starts its own.
    testing::internal::CaptureStdout();
    EXPECT_EQ(symbols.Substitute("a{Missing}b"), "a{Missing}b");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Missing symbol {Missing}! (SymbolTable::UnmappedSymbolSubstitution)\n");

    // The one process-wide installer table answers "?" and writes nothing.
    testing::internal::CaptureStdout();
    EXPECT_EQ(InstallerSymbols->Substitute("{InternalArchive}"), "?");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A table has two layers. A current value hides the permanent one until the revert, which brings
// back "0" for A and removes names that had no permanent value.
TEST(SymbolTable, PermanentAndCurrentValues)
{
    Symbols table;
    table.SetPermanentSymbol("A", "0");
    table.SetSymbol("A", "1");
    table.SetSymbol("OnlyCurrent", "x");
    EXPECT_EQ(table.Substitute("{A}"), "1");
    table.RevertToPermanentSymbols();
    EXPECT_EQ(table.Substitute("{A}"), "0");
    EXPECT_FALSE(table.HasSymbol("OnlyCurrent"));
    EXPECT_FALSE(table.HasSymbol("a")); // names are case-sensitive
    // Names are compared over their full length, so a NUL does not cut this one down to "A".
    EXPECT_FALSE(table.HasSymbol(std::string("A\0x", 3)));
    table.Clear();
    EXPECT_FALSE(table.HasSymbol("A"));
    // Clear empties the permanent layer as well, so nothing is left to revert to.
    table.RevertToPermanentSymbols();
    EXPECT_FALSE(table.HasSymbol("A"));
}

// The order of preference is OverrideTitle, then DisplayProductName, then the built-in name; each
// step adds a value that outranks the one before.
TEST(SymbolTable, ProductTitle)
{
    EXPECT_EQ(GetProductTitle(), "Velmoran Updater");
    InstallerProductData->SetSymbol("DisplayProductName", "Orrenhold");
    EXPECT_EQ(GetProductTitle(), "Orrenhold");
    InstallerProductData->SetSymbol("OverrideTitle", "Orrenhold Update");
    EXPECT_EQ(GetProductTitle(), "Orrenhold Update");
    InstallerProductData->Clear();
}

class FormatLocalizedTest : public testing::Test
{
protected:
    // The table is shared by the process, so each test here has to leave it empty.
    void TearDown() override { InstallerLocalization->Clear(); }
};

TEST_F(FormatLocalizedTest, ValuesCarryConversionsOnlyWhereTheirKeyHasThem)
{
    struct Case
    {
        const char* key;
        const char* value;
        const char* format;
        const char* expected;
    };
    // The conversions in a key decide which ones its value may use. "Plain" has none, so "50%" is
    // literal and the following %s of the format still receives "a". Under "X%d", the values %s,
    // %ld, %1$d and an oversized precision do not match and are printed as text, while "got
    // %05d%%" does match and turns 7 into "got 00007%". %I64d in a key accepts %lld in the value.
    const Case cases[] = {
        {"CouldntRename%sTo%s", "%s -> %s", "{CouldntRename%sTo%s}", "a -> b"},
        {"Plain", "%s", "{Plain}", "%s"},
        {"Plain", "%n", "{Plain}", "%n"},
        {"Plain", "100% %d", "{Plain}", "100% %d"},
        {"Plain", "%*d", "{Plain}", "%*d"},
        {"Plain", "50%", "{Plain} %s", "50% a"},
        {"X%d", "%s", "{X%d}", "%s"},
        {"X%d", "%ld", "{X%d}", "%ld"},
        {"X%d", "%1$d", "{X%d}", "%1$d"},
        {"X%d", "%.99999d", "{X%d}", "%.99999d"},
        {"X%d", "got %05d%%", "{X%d}", "got 00007%"},
        {"Count%I64d", "%lld files", "{Count%I64d}", "12 files"},
        {"Sizes%s%s", "%s then %s", "{Sizes%s%s} (%s)", "a then b (c)"},
        // A missing key keeps its own conversions in the angle-bracket answer.
        {"Other", "x", "{Missing%s}", "<Missinga>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        InstallerLocalization->Clear();
        InstallerLocalization->SetSymbol(c.key, c.value);
        std::string text;
        // The arguments must have the types that the key's conversions expect, so the key picks
        // the call: a 64-bit integer, an int, or strings. Surplus strings are ignored.
        if (std::string(c.key).find("I64") != std::string::npos)
        {
            text = FormatLocalized(c.format, static_cast<long long>(12));
        }
        else if (std::string(c.key) == "X%d")
        {
            text = FormatLocalized(c.format, 7);
        }
        else
        {
            text = FormatLocalized(c.format, "a", "b", "c");
        }
        EXPECT_EQ(text, c.expected);
    }
}

TEST_F(FormatLocalizedTest, ArgumentsAreNeverExpandedAndTheResultIsWhole)
{
    InstallerLocalization->SetSymbol("CouldntOpenFile%s", "Could not open %s.");
    // The argument contains a token that exists in the table, and it comes out unchanged: keys are
    // expanded before the arguments are filled in.
    EXPECT_EQ(FormatLocalized("{CouldntOpenFile%s} (InstallerFile::Open)", "/a/{CouldntOpenFile%s}"),
              "Could not open /a/{CouldntOpenFile%s}. (InstallerFile::Open)");
    // Long enough to show a result cut off by a fixed buffer.
    const std::string longText(3000, 'y');
    EXPECT_EQ(FormatLocalized("{CouldntOpenFile%s} (InstallerFile::Open)", longText.c_str()),
              "Could not open " + longText + ". (InstallerFile::Open)");
}

TEST(SymbolTable, ReadTable)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> absent;
        InstallerStatus status;
    };
    const std::string duplicate =
        "A symbol table contains multiple entries with the key \"Key\". (SymbolTable::ReadTable)";
    // In the second text the tab, blank and NUL together form one separator before v1, and the
    // length of 19 counts that NUL. In the first, blanks after a value are kept, and an indented
    // line gives no entry at all.
    const Case cases[] = {
        {"keys, comments, indented and empty lines",
         "Key value  \r\n#Note x\r\n  Other y\r\n\r\n",
         {{"Key", "value  "}},
         {"#Note", "Other"},
         InstallerStatus()},
        {"separators: tabs, NULs, lone CR and LF, no final line end",
         std::string("A\t \0v1\rB v2\nC v3\r\nD", 19),
         {{"A", "v1"}, {"B", "v2"}, {"C", "v3"}, {"D", ""}},
         {},
         InstallerStatus()},
        {"a duplicate keeps the first value and warns",
         "Key first\nKey second\n",
         {{"Key", "first"}},
         {},
         InstallerStatus(2, duplicate)},
        {"a key alone on its line has an empty value", "Solo\nNext v", {{"Solo", ""}, {"Next", "v"}}, {}, InstallerStatus()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Symbols table;
        LineReader reader;
        (void)reader.Attach(c.text.data(), uint32_t(c.text.size()));
        EXPECT_EQ(table.ReadTable(reader), c.status);
        for (const auto& [key, value] : c.entries)
        {
            // Needed besides the comparison, since Substitute on a plain table answers a missing
            // name with the token and prints a message.
            EXPECT_TRUE(table.HasSymbol(key)) << key;
            EXPECT_EQ(table.Substitute("{" + key + "}"), value);
        }
        for (const std::string& key : c.absent)
        {
            EXPECT_FALSE(table.HasSymbol(key)) << key;
        }
        // Values read from a table are permanent.
        table.RevertToPermanentSymbols();
        for (const auto& [key, value] : c.entries)
        {
            EXPECT_TRUE(table.HasSymbol(key)) << key;
        }
    }
}

TEST(SymbolTable, ReadTableDoesNotReplaceAValueAlreadySet)
{
    Symbols table;
    table.SetSymbol("Key", "set before");
    const std::string text = "Key from file\n";
    LineReader reader;
    (void)reader.Attach(text.data(), uint32_t(text.size()));
    // The value set earlier counts as the first entry, so the line from the text is reported as a
    // duplicate, with severity 2.
    EXPECT_EQ(table.ReadTable(reader).m_severity, 2);
    EXPECT_EQ(table.Substitute("{Key}"), "set before");
}

} // namespace
