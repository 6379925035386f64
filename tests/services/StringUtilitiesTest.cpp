/*
 * Pins down exact results of the installer's string helpers, from path separators and escaping to
 * size texts and byte order, mostly by calling them on literals and comparing the answer. Two
 * tests go through state shared by the process. The size test fills the global localization table
 * and clears it again, and the random test reseeds the core generator before each sequence it
 * compares.
 */
#include "installer/services/StringUtilities.h"

#include "core/Time.h"
#include "installer/services/SymbolTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

TEST(StringUtilities, SeparatorsAndCase)
{
    EXPECT_EQ(ToNativePath("a\\b/c\\"), "a/b/c/");
    EXPECT_EQ(ToInternalPath("a\\b/c/"), "a\\b\\c\\");
    // A mixed run of both separators is removed as a whole, so a path that is just a separator
    // becomes empty.
    EXPECT_EQ(StripTrailingSeparators("a\\b/\\/"), "a\\b");
    EXPECT_EQ(StripTrailingSeparators("\\"), "");
    EXPECT_EQ(StripTrailingSeparators(""), "");
    EXPECT_EQ(StripTrailingSeparators("/a/b"), "/a/b");
    EXPECT_EQ(AppendIfMissing("", '\\'), "\\");
    EXPECT_EQ(AppendIfMissing("a\\", '\\'), "a\\");
    EXPECT_EQ(AppendIfMissing("a/", '\\'), "a/\\");
    // Only ASCII letters change; the byte 0xe9 passes through.
    EXPECT_EQ(ToUpper("abz\xe9-Q"), "ABZ\xe9-Q");
    // The length is given because the expected text contains NULs.
    EXPECT_EQ(ReplaceChar("a.b.c", '.', '\0'), std::string("a\0b\0c", 5));
}

TEST(StringUtilities, Escaping)
{
    EXPECT_EQ(EscapeXML("a&b<\"c'"), "a&amp;b&lt;&quot;c'");
    // Text that is already escaped is escaped again, so callers must do it once.
    EXPECT_EQ(EscapeXML("&amp;>"), "&amp;amp;&gt;");
    struct Case
    {
        std::string text;
        const char* escaped;
    };
    // Reserved characters such as '/', '?' and '#' stay, so a whole URL can be passed, while '%'
    // itself becomes "%25".
    const Case cases[] = {
        {" ", "%20"},
        {"\x09", "%09"},
        {"\xe9", "%e9"},
        {"{", "%7b"},
        {"\x7f", "%7f"},
        {std::string(1, '\0'), "%00"},
        {"%<>}\"", "%25%3c%3e%7d%22"},
        {"a/b?c=d&e", "a/b?c=d&e"},
        {"#+:!~", "#+:!~"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(EscapeURL(c.text), c.escaped);
    }
}

TEST(StringUtilities, HexFieldsAndRoots)
{
    EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(HexEncode(""), "");
    EXPECT_EQ(GetDelimitedField("a,b,c", ',', 0), "a");
    EXPECT_EQ(GetDelimitedField("a,b,c", ',', 1), "b");
    EXPECT_EQ(GetDelimitedField("a,b,c", ',', 2), "c");
    EXPECT_EQ(GetDelimitedField("a,b,c", ',', 3), "");
    EXPECT_EQ(GetDelimitedField("a,,c", ',', 1), "");
    EXPECT_EQ(GetDelimitedField(nullptr, ',', 0), "");
    EXPECT_EQ(GetPathRoot("\\usr\\lib"), "/");
    EXPECT_EQ(GetPathRoot("relative\\name"), "<unknown>");
}

TEST(StringUtilities, FormatSizeGoesThroughTheLocalization)
{
    InstallerLocalization->SetSymbol("%.1fMB", "%.1f MB");
    InstallerLocalization->SetSymbol("%.1fGB", "%.1f GB");
    EXPECT_EQ(FormatSize(0, 1), "--");
    EXPECT_EQ(FormatSize(0, 0), "0.0 MB");
    // One byte below 2^30 still counts as megabytes and rounds up to 1024.0; the switch to
    // gigabytes comes at exactly 2^30.
    EXPECT_EQ(FormatSize(1073741823, 0), "1024.0 MB");
    EXPECT_EQ(FormatSize(1073741824, 1), "1.0 GB");
    EXPECT_EQ(FormatSize(UINT64_MAX, 0), "17179869184.0 GB");
    InstallerLocalization->Clear();
    // Without a translation the key shows in angle brackets, still filled in.
    EXPECT_EQ(FormatSize(1572864, 0), "<1.5MB>");
}

TEST(StringUtilities, RandomIsTheCoreSequence)
{
    Velmoran::Random::SetSeedForTesting(0);
    EXPECT_EQ(Random(), 0x0000D3DCu);
    EXPECT_EQ(Random(), 0xA704D665u);
    // One generator: the core's next number follows from the same state.
    Velmoran::Random::SetSeedForTesting(0);
    Random();
    const uint32_t installerSecond = Random();
    Velmoran::Random::SetSeedForTesting(0);
    Velmoran::Random::Next();
    EXPECT_EQ(Velmoran::Random::Next(), installerSecond);
}

TEST(StringUtilities, SwapBytes32)
{
    uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SwapBytes32(words, sizeof words);
    const uint8_t expected[8] = {4, 3, 2, 1, 8, 7, 6, 5};
    EXPECT_EQ(std::memcmp(words, expected, sizeof words), 0);
    SwapBytes32(words, 0);
    // The byte count must be a multiple of four; six would leave half a word.
    EXPECT_DEATH(SwapBytes32(words, 6), "elements \\* sizeof\\(T\\) == bytes");
}

} // namespace
