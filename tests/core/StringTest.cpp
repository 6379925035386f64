/*
 * Pins down what callers may rely on in the string helpers and in SharedString: the treatment of
 * null, where text is cut, what is returned and what is hashed. Many tests run a table of cases
 * through one function, often on a buffer filled with '#' so that stray writes and missing
 * terminators show. Sizes count the terminator, returned lengths do not. Copy and Append return
 * the length the buffer ends up with, while the Format functions return the length the full text
 * would have had. The tests share no state and can run in any order.
 */
#include "core/String.h"
#include "core/Memory.h"
#include "core/SharedString.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>

namespace
{

using namespace Velmoran;
namespace S = Velmoran::String;

TEST(String, ComparisonsTreatNullAsNoString)
{
    // Null equals nothing, not even another null, so two unset strings do not count as a match.
    EXPECT_FALSE(S::Equal(nullptr, nullptr));
    EXPECT_FALSE(S::Equal("a", nullptr));
    EXPECT_TRUE(S::Equal("abc", "abc"));
    EXPECT_TRUE(S::EqualN("abcX", "abcY", 3));
    EXPECT_FALSE(S::EqualN(nullptr, "a", 1));
    EXPECT_TRUE(S::EqualNoCase("ReadMe", "README"));
    // Seven characters take in the dot, "readme." on both sides, and stop before the extensions
    // that differ.
    EXPECT_TRUE(S::EqualNoCaseN("ReadMe.txt", "README.doc", 7));
    EXPECT_FALSE(S::EqualNoCaseN("a", nullptr, 1));

    // Unlike Equal, Compare calls two nulls the same, and it places null before a string, as an
    // ordering needs an answer for each pair.
    EXPECT_EQ(S::Compare(nullptr, nullptr), 0);
    EXPECT_EQ(S::Compare(nullptr, "a"), -1);
    EXPECT_EQ(S::Compare("a", nullptr), 1);
    const char* same = "x";
    EXPECT_EQ(S::Compare(same, same), 0);
    EXPECT_LT(S::Compare("a", "b"), 0);
    EXPECT_EQ(S::CompareN("abc", "abd", 2), 0);
    EXPECT_EQ(S::CompareNoCase("ABC", "abc"), 0);
    EXPECT_GT(S::CompareNoCaseN("abd", "ABC", 3), 0);
    EXPECT_EQ(S::CompareNoCaseN(nullptr, "a", 1), -1);
}

TEST(String, CopyAndAppendCutAndAlwaysTerminate)
{
    struct Case
    {
        const char* initial; // for Append; null means Copy
        const char* source;
        uint32_t size;
        const char* expected;
        // Length of the text in the buffer afterwards; for Append it includes the initial text.
        uint32_t result;
    };
    // Size 4 holds three characters and the terminator, so "ab" plus "xyz" becomes "abx" with
    // result 3, and a full "abc" takes nothing more. A null source counts as empty text.
    const Case cases[] = {
        {nullptr, "abcdef", 4, "abc", 3}, {nullptr, "abc", 4, "abc", 3}, {nullptr, "abc", 1, "", 0},
        {nullptr, nullptr, 8, "", 0},     {"ab", "xyz", 4, "abx", 3},    {"ab", "xyz", 16, "abxyz", 5},
        {"ab", nullptr, 16, "ab", 2},     {"abc", "x", 4, "abc", 3},     {"", "xyz", 3, "xy", 2},
    };
    for (const Case& c : cases)
    {
        char buffer[32];
        // The fill makes the first byte behind the given size recognisable: a Copy with size 4
        // must leave buffer[4] at '#'.
        std::memset(buffer, '#', sizeof buffer);
        uint32_t result;
        if (c.initial)
        {
            std::strcpy(buffer, c.initial);
            result = S::Append(buffer, c.source, c.size);
        }
        else
        {
            result = S::Copy(buffer, c.source, c.size);
        }
        EXPECT_STREQ(buffer, c.expected) << (c.source ? c.source : "(null)") << " size " << c.size;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(buffer[c.size], c.initial ? buffer[c.size] : '#') << "wrote past the buffer";
    }

    char untouched[4] = {'a', 'b', 'c', 'd'}; // no terminator within the size
    // With no terminator inside the size there is no end to append to, so the result is the size
    // itself and the bytes stay as they were.
    EXPECT_EQ(S::Append(untouched, "x", 4), 4u);
    EXPECT_EQ(std::memcmp(untouched, "abcd", 4), 0);

    // Size 0 leaves no room even for a terminator, so the byte must keep its 'q'.
    char zero[1] = {'q'};
    EXPECT_EQ(S::Copy(zero, "abc", 0), 0u);
    EXPECT_EQ(S::Append(zero, "abc", 0), 0u);
    EXPECT_EQ(zero[0], 'q');
    EXPECT_EQ(S::Copy(nullptr, "abc", 5), 0u);
    EXPECT_EQ(S::Length(nullptr), 0u);
    EXPECT_EQ(S::Length("four"), 4u);
}

TEST(String, DuplicateCopiesIntoTheAllocator)
{
    // The copy belongs to the caller and goes back through Memory::Free, not free or delete.
    // Duplicating null gives null.
    char* copy = S::Duplicate("text");
    EXPECT_STREQ(copy, "text");
    Memory::Free(copy);
    EXPECT_EQ(S::Duplicate(nullptr, __FILE__, __LINE__), nullptr);
}

TEST(String, SearchesStopAtTheirLimit)
{
    const char* path = "a/b";
    // The limit is a count of characters looked at: the slash at offset 1 is the second one and
    // lies outside a limit of 1.
    EXPECT_EQ(S::FindChar(path, '/', 1), nullptr);
    EXPECT_EQ(S::FindChar(path, '/', S::k_noLimit), path + 1);
    // The terminator cannot be searched for, which differs from strchr.
    EXPECT_EQ(S::FindChar(path, '\0', S::k_noLimit), nullptr);
    EXPECT_EQ(S::FindChar(nullptr, '/', S::k_noLimit), nullptr);
    const char* many = "a/b/c";
    EXPECT_EQ(S::FindLastChar(many, '/', S::k_noLimit), many + 3);
    // A limit of 3 covers "a/b", so the slash at offset 3 is out of reach and the one at offset 1
    // is the last.
    EXPECT_EQ(S::FindLastChar(many, '/', 3), many + 1);

    struct Case
    {
        const char* s;
        const char* sub;
        uint32_t n;
        int offset; // -1: not found
        bool noCase;
    };
    // "cd" takes up offsets 2 and 3, so limit 4 finds it and limit 3 does not. An empty search
    // text matches at the start even with limit 0. In "aXbxC" the X at offset 1 is followed by
    // 'b', so the search has to go on to offset 3.
    const Case cases[] = {
        {"abcdef", "cd", 4, 2, false},
        {"abcdef", "cd", 3, -1, false},
        {"abcdef", "", 0, 0, false},
        {"abcdef", "ef", S::k_noLimit, 4, false},
        {"abc", "abcd", S::k_noLimit, -1, false},
        {"abcdef", "CD", 4, 2, true},
        {"abcdef", "CD", 4, -1, false},
        {"aXbxC", "XC", S::k_noLimit, 3, true},
    };
    for (const Case& c : cases)
    {
        const char* found = c.noCase ? S::FindNoCase(c.s, c.sub, c.n) : S::Find(c.s, c.sub, c.n);
        if (c.offset < 0)
            EXPECT_EQ(found, nullptr) << c.s << " / " << c.sub << " n " << c.n;
        else
            EXPECT_EQ(found, c.s + c.offset) << c.s << " / " << c.sub << " n " << c.n;
    }
    EXPECT_EQ(S::Find(nullptr, "a", 5), nullptr);
    EXPECT_EQ(S::Find("a", nullptr, 5), nullptr);
}

TEST(String, ReplaceAllBoundsItsOutput)
{
    char buffer[2048];
    const char* source = "x%I64dy";
    // The returned pointer tells whether anything was replaced: the buffer if so, the source
    // itself if not.
    EXPECT_EQ(S::ReplaceAll(source, buffer, sizeof buffer, "%I64", "%ll"), buffer);
    EXPECT_STREQ(buffer, "x%lldy");

    const char* plain = "no prefix here";
    // Nothing matches, so the source comes back, yet the buffer still receives a full copy. A
    // caller that keeps the result must therefore keep the source alive too.
    EXPECT_EQ(S::ReplaceAll(plain, buffer, sizeof buffer, "%I64", "%ll"), plain);
    EXPECT_STREQ(buffer, plain);

    EXPECT_EQ(S::ReplaceAll(nullptr, buffer, sizeof buffer, "a", "b"), nullptr);
    EXPECT_EQ(S::ReplaceAll(plain, nullptr, 10, "a", "b"), plain);

    struct Case
    {
        const char* source;
        uint32_t size;
        const char* expected;
    };
    // A replacement may be cut in the middle: with size 3, "aXbXc" yields "a-". With size 5,
    // "a--b" and its terminator fill the buffer exactly, and size 1 has room for the terminator
    // alone.
    const Case cases[] = {
        {"aXbXc", 16, "a--b--c"}, {"aXbXc", 5, "a--b"}, {"aXbXc", 3, "a-"},
        {"abcXd", 3, "ab"},       {"XX", 16, "----"},   {"aXb", 1, ""},
    };
    for (const Case& c : cases)
    {
        char out[16];
        std::memset(out, '#', sizeof out);
        S::ReplaceAll(c.source, out, c.size, "X", "--");
        EXPECT_STREQ(out, c.expected) << c.source << " size " << c.size;
    }
    S::ReplaceAll("abc", buffer, sizeof buffer, "", "z"); // an empty search replaces nothing
    EXPECT_STREQ(buffer, "abc");
}

TEST(String, FormatReadsI64AndAlwaysTerminates)
{
    char buffer[64];
    // The result counts the sign and 19 digits.
    EXPECT_EQ(S::Format(buffer, sizeof buffer, "%I64d", INT64_MIN), 20);
    EXPECT_STREQ(buffer, "-9223372036854775808");
    S::Format(buffer, sizeof buffer, "%I64u|%I64x|%d", UINT64_MAX, int64_t{0xABCDEF0123}, 7);
    EXPECT_STREQ(buffer, "18446744073709551615|abcdef0123|7");

    char small[5];
    std::memset(small, '#', sizeof small);
    // All 8 characters are counted although only 4 fit, so a result not below the size means the
    // text was cut.
    EXPECT_EQ(S::Format(small, sizeof small, "%s", "abcdefgh"), 8);
    EXPECT_STREQ(small, "abcd");

    EXPECT_EQ(S::Format(nullptr, 10, "x"), 0);
    EXPECT_EQ(S::Format(small, 0, "x"), 0);
    // A null format still empties the buffer, which held "abcd" until here.
    EXPECT_EQ(S::Format(small, sizeof small, nullptr), 0);
    EXPECT_STREQ(small, "");
}

TEST(String, FormatMayReadItsOwnOutputBuffer)
{
    char buffer[32] = "abc";
    // The arguments have to be read in full before the buffer is overwritten. Written in place,
    // the '-' would replace the terminator of "abc" before the second "%s" is read.
    S::Format(buffer, sizeof buffer, "%s-%s", buffer, buffer);
    EXPECT_STREQ(buffer, "abc-abc");

    char name[1024] = "file";
    // The number and slash come out ahead of the name, so writing directly into it would destroy
    // "file" before it is read.
    S::Format1024(name, "%I64d/%s.temp", int64_t{-5}, name);
    EXPECT_STREQ(name, "-5/file.temp");
}

TEST(String, Format1024CutsAt1023AndReturnsTheFullCount)
{
    // The eight extra bytes lie beyond the 1024 the function may use; buffer[1024] is the first of
    // them.
    char buffer[1024 + 8];
    std::memset(buffer, '#', sizeof buffer);
    std::string longText(2000, 'z');
    EXPECT_EQ(S::Format1024(buffer, "%s", longText.c_str()), 2000);
    EXPECT_EQ(std::strlen(buffer), 1023u);
    EXPECT_EQ(buffer[1024], '#');

    // A long format with "%I64" keeps all of its text.
    std::string format(3000, 'f');
    format += "%I64d";
    std::string out(4000, '\0');
    // The result is 3000 letters plus the two digits of 42, and 4000 bytes hold that without a
    // cut.
    EXPECT_EQ(S::Format(out.data(), 4000, format.c_str(), int64_t{42}), 3002);
    EXPECT_EQ(std::string(out.c_str()), std::string(3000, 'f') + "42");
}

// A format may carry text read from a file; "%n" in it must never store through an argument.
TEST(String, FormatPrintsPercentNAsText)
{
    struct Case
    {
        const char* format;
        const char* expected;
    };
    // A "%n" kept as text consumes no argument, so the "%d" after it still reads the 7. In "%%n"
    // the percent sign is escaped and the 'n' is plain text. "%I64n" comes out as "%lln" because
    // the prefix is translated even when the conversion is not carried out.
    const Case cases[] = {
        {"a%nb", "a%nb"},   {"%5hn|%d", "%5hn|7"}, {"%%n%d", "%n7"},
        {"%lln%d", "%lln7"}, {"%I64n%d", "%lln7"}, {"%d%n", "7%n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.format);
        char buffer[64];
        int sentinel = 12345;
        // The sentinel's address is the second argument, just where the "%n" of "%d%n" would find
        // it; carried out, that would store 1, the count of characters printed so far.
        S::Format(buffer, sizeof buffer, c.format, 7, &sentinel);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(sentinel, 12345);
    }
}

TEST(String, FormatAndCallHandsTheTextOn)
{
    // The callable's own result is handed back. It returns a std::string, so the check does not
    // depend on the formatted text outliving the call.
    auto length =
        FormatAndCall([](const char* text) { return std::string(text); }, "failed to open %s\n", "x");
    EXPECT_EQ(length, "failed to open x\n");
}

TEST(String, HashIsFnv1a)
{
    struct Case
    {
        const char* text;
        uint32_t hash;
    };
    // Null hashes like the empty string: no byte is mixed in, and the starting value comes back
    // unchanged.
    const Case cases[] = {
        {nullptr, 0x811C9DC5u},
        {"", 0x811C9DC5u},
        {"a", 0xE40C292Cu},
        {"foobar", 0xBF9CF968u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S::Hash(c.text), c.hash) << (c.text ? c.text : "(null)");
    // Bytes above 0x7F hash as unsigned values.
    uint32_t expected = 0x811C9DC5u;
    // FNV-1a combines the byte first and multiplies afterwards. Were 0xFF read as a signed char,
    // its sign extension would flip the upper bits as well and give another hash.
    for (unsigned char b : {0xFFu, 0x80u})
        expected = (expected ^ b) * 0x01000193u;
    EXPECT_EQ(S::Hash("\xff\x80"), expected);
}

TEST(String, HashNoCaseFoldsAsciiCapitalsAlone)
{
    // Every byte at places in the first word, across a word's end and in a short tail: an ASCII
    // capital hashes as its lower case letter, and no other byte as the byte 0x20 above it
    // ('@' and '[' border the capitals, 0xC1 has a capital's low seven bits).
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 0x20) : c; };
    // Counted in words of eight bytes, these are two lengths short of a word, one exact word, and
    // one and two words with a single byte left over.
    for (size_t length : {1u, 7u, 8u, 9u, 17u})
    {
        for (size_t at : {size_t(0), length / 2, length - 1})
        {
            // Stopping before 0xE0 keeps the byte 0x20 above within range: 0xDF becomes 0xFF.
            for (unsigned value = 1; value < 0xE0; ++value)
            {
                const unsigned char c = static_cast<unsigned char>(value);
                SCOPED_TRACE(testing::Message() << "length " << length << ", byte " << at << " = " << value);
                std::string name(length, 'q');
                std::string folded = name;
                std::string above = name;
                name[at] = static_cast<char>(c);
                folded[at] = static_cast<char>(lower(c));
                above[at] = static_cast<char>(c + 0x20);
                EXPECT_EQ(S::HashNoCaseN(name.data(), length), S::HashNoCaseN(folded.data(), length));
                // For a capital the byte above is its lower case letter, which has to hash the
                // same. For others, such as '@' (0x40) and '`' (0x60), the hashes must differ, as
                // they would not if the 0x20 bit were simply set.
                if (lower(c) != c + 0x20)
                {
                    EXPECT_NE(S::HashNoCaseN(name.data(), length), S::HashNoCaseN(above.data(), length));
                }
            }
        }
    }
    // Only the given bytes count, and the seed sets a table apart.
    EXPECT_EQ(S::HashNoCaseN("Data.TEMPxyz", 9), S::HashNoCaseN("data.tempabc", 9));
    EXPECT_NE(S::HashNoCaseN("data", 4), S::HashNoCaseN("data", 3));
    EXPECT_NE(S::HashNoCaseN("data", 4, 1), S::HashNoCaseN("data", 4, 2));
}

TEST(String, HexDigits)
{
    const std::string digits = "0123456789ABCDEF";
    for (uint32_t v = 0; v < 16; ++v)
    {
        EXPECT_EQ(HexDigitChar(v), digits[v]);
        // Only the low four bits count: 0x3A gives 'A', the same as 10.
        EXPECT_EQ(HexDigitChar(v + 0x30), digits[v]);
        EXPECT_EQ(HexDigitValue(static_cast<unsigned char>(digits[v])), v);
        EXPECT_EQ(HexDigitValue(static_cast<unsigned char>(std::tolower(digits[v]))), v);
    }
    // A character that is no hex digit gives 0, just as '0' does, so a caller has to tell them
    // apart itself. The characters include direct neighbours of the three digit ranges, where a
    // bound off by one would show.
    for (unsigned char c : {'g', 'G', ' ', '/', ':', '@', '`', '\0', '\xff'})
        EXPECT_EQ(HexDigitValue(c), 0) << int(c);
}

TEST(String, LessNoCaseSortsNullFirst)
{
    // The checks follow what an ordered container needs: nothing is less than itself, and null
    // comes before text. "ABC" and "abc" are not less either way round, so they would count as one
    // key.
    StringLessNoCase less;
    const char* a = "abc";
    EXPECT_FALSE(less(a, a));
    EXPECT_FALSE(less(nullptr, nullptr));
    EXPECT_TRUE(less(nullptr, "a"));
    EXPECT_FALSE(less("a", nullptr));
    EXPECT_TRUE(less("ABC", "abd"));
    EXPECT_FALSE(less("ABC", "abc"));
}

TEST(SharedString, CopiesShareOneBlock)
{
    // Null is stored as an empty string with a count of its own, so GetString has text to return.
    SharedString fromNull(nullptr);
    EXPECT_STREQ(fromNull.GetString(), "");
    EXPECT_EQ(fromNull.UseCount(), 1u);
    {
        SharedString first(fromNull);
        SharedString second = first;
        EXPECT_EQ(fromNull.UseCount(), 3u);
        // This compares addresses, not text: the copies point at the same characters. Leaving the
        // scope gives both references back, from 3 to 1.
        EXPECT_EQ(second.GetString(), fromNull.GetString());
    }
    EXPECT_EQ(fromNull.UseCount(), 1u);

    // Releasing the old block before taking the new one would drop the only reference here and
    // lose the text.
    fromNull = fromNull; // self-assignment keeps the count
    EXPECT_EQ(fromNull.UseCount(), 1u);

    SharedString name("Velmoran");
    SharedString other("other");
    other = name;
    EXPECT_EQ(name.UseCount(), 2u);
    EXPECT_STREQ(other.GetString(), "Velmoran");
}

TEST(SharedString, BorrowedKeysFindOwnedEntries)
{
    // Hash and equality have to work on the text, since a borrowed key has a different address
    // from the entry it should find.
    std::unordered_map<SharedString, int, SharedStringHash, SharedStringEqual> map;
    map.emplace(SharedString("alpha"), 1);
    map.emplace(SharedString("beta"), 2);

    char lookup[] = "beta";
    // A borrowed key has no counted block, hence the 0, and points straight at the caller's
    // characters, which must outlive it.
    SharedString key = SharedString::Borrow(lookup);
    EXPECT_EQ(key.UseCount(), 0u);
    EXPECT_EQ(key.GetString(), lookup);
    ASSERT_EQ(map.count(key), 1u);
    EXPECT_EQ(map.at(key), 2);

    std::string text = "alpha";
    EXPECT_EQ(map.at(SharedString::Borrow(text)), 1);
    // Copying a borrowed key does not copy the text, so the copy depends on the same array.
    SharedString copyOfBorrowed(key);
    EXPECT_EQ(copyOfBorrowed.GetString(), lookup);

    // Two null keys are unequal, as with Equal, so a null key would not find even an entry stored
    // under null.
    EXPECT_FALSE(SharedStringEqual()(SharedString::Borrow(nullptr), SharedString::Borrow(nullptr)));
}

} // namespace
