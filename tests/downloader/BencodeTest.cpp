/*
 * Pins down the bencode decoder, its number reader and its two encoders by exact text and
 * positions. Many checks go through Decode, which runs DecodeValue from the first byte, and Show,
 * which turns the value back into bencode so that one string comparison covers kinds, contents and
 * dictionary order. The other tests read values through their accessors, call the number reader
 * and encoders directly, and bound the memory a decode takes against the size of its input.
 */
#include "downloader/BencodeInternal.h"

#include "tests/downloader/support/BencodeText.h"
#include "tests/support/ProcessMemory.h"
#include "tests/support/Sanitized.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Velmoran::Testing
{
namespace
{

using Downloader::BencodeValue;
constexpr int k_depth = Downloader::k_maximumBencodeDepth;

// Callers pass temporaries that are gone before the value is read, so a decoded value must not
// point into the input text. The end position is handed back whether or not the decode succeeded.
BencodeValue Decode(const std::string& text, uint32_t* endPosition = nullptr)
{
    uint32_t position = 0;
    BencodeValue value = Downloader::DecodeValue(reinterpret_cast<const uint8_t*>(text.data()), position,
                                                 static_cast<uint32_t>(text.size()));
    if (endPosition)
        *endPosition = position;
    return value;
}

// The decoded value written back, dictionaries in key order: the table states the result and the
// order of iteration in one string.
std::string Show(const BencodeValue& value)
{
    // An invalid value has to come out as an empty string, the table's mark of failure. No valid
    // value encodes to nothing: even an empty string is written as 0: and an empty list as le.
    return Velmoran::Testing::WriteBencode(value);
}

TEST(BencodeTest, DecodesAndRefusesAsTheTableSays)
{
    struct Case
    {
        std::string input;
        std::string expected; // empty: the value fails
    };
    // A minus without digits reads as zero, but no characters at all fail. A number may span 63
    // characters, not 64: 61 zeros before 42 pass and 62 do not. A repeated key keeps its last
    // value, and keys come back sorted. Lists and dictionaries both count towards the depth limit
    // while the integer inside the innermost one does not, so k_depth lists around an empty
    // dictionary are one level too many.
    const std::vector<Case> cases = {
        {"i42e", "i42e"},
        {"i-42e", "i-42e"},
        {"i0042e", "i42e"},
        {"i-0e", "i0e"},
        {"i-e", "i0e"},
        {"ie", ""},
        {"i+1e", ""},
        {"i 1e", ""},
        {"i1-2e", ""},
        {"i42", ""},
        {"i9223372036854775807e", "i9223372036854775807e"},
        {"i-9223372036854775808e", "i-9223372036854775808e"},
        {"i9223372036854775808e", ""},
        {"i-9223372036854775809e", ""},
        {std::string("i").append(61, '0').append("42e"), "i42e"},
        {std::string("i").append(62, '0').append("42e"), ""},
        {"4:spam", "4:spam"},
        {"0:", "0:"},
        {"-0:", "0:"},
        {"5:spam", ""},
        {"-1:x", ""},
        {"4294967295:x", ""},
        {std::string("3:a\0b", 5), std::string("3:a\0b", 5)},
        {"le", "le"},
        {"de", "de"},
        {"l4:spami42ee", "l4:spami42ee"},
        {"d3:keyi1e3:keyi2ee", "d3:keyi2ee"},
        {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee"},
        {"di1ei2ee", ""},
        {"d3:key", ""},
        {"d3:keyi1e", ""},
        {"l", ""},
        {"li1e", ""},
        {"x", ""},
        {"", ""},
        {std::string(k_depth, 'l') + std::string(k_depth, 'e'), std::string(k_depth, 'l') + std::string(k_depth, 'e')},
        {std::string(k_depth + 1, 'l') + std::string(k_depth + 1, 'e'), ""},
        {std::string(k_depth - 1, 'l') + "d1:ai1ee" + std::string(k_depth - 1, 'e'),
         std::string(k_depth - 1, 'l') + "d1:ai1ee" + std::string(k_depth - 1, 'e')},
        {std::string(k_depth, 'l') + "de" + std::string(k_depth, 'e'), ""},
    };
    for (const auto& testCase : cases)
    {
        SCOPED_TRACE(testCase.input.size() > 80 ? testCase.input.substr(0, 80) + "..." : testCase.input);
        const BencodeValue value = Decode(testCase.input);
        EXPECT_EQ(value.Kind() != BencodeValue::k_invalid, !testCase.expected.empty());
        EXPECT_EQ(Show(value), testCase.expected);
    }
}

TEST(BencodeTest, ADocumentEndsAtItsClosingByte)
{
    uint32_t end = 0;
    // The end counts the bytes consumed: 7 through the key info, 8 with the inner d, 16 through
    // the key length, 19 after i3e and 21 after the two closing bytes. What follows is left unread
    // and is no error.
    const BencodeValue value = Decode("d4:infod6:lengthi3eee trailing bytes", &end);
    ASSERT_EQ(value.Kind(), BencodeValue::k_dictionary);
    EXPECT_EQ(end, 21u);
    EXPECT_EQ(value["info"]["length"].Integer(), 3);
}

TEST(BencodeTest, ReadersOfAnotherKindSeeEmptyFields)
{
    const BencodeValue value = Decode("d1:ai7e1:b3:xyz1:lli1eee");
    ASSERT_EQ(value.Kind(), BencodeValue::k_dictionary);
    EXPECT_EQ(value["a"].String(), "");
    EXPECT_EQ(value["b"].Integer(), 0);
    EXPECT_EQ(value["b"].GetList(), nullptr);
    EXPECT_EQ(value["missing"].Kind(), BencodeValue::k_invalid);
    // Indexing a value that is not a dictionary gives an invalid value, so lookups can be chained
    // without checking each step.
    EXPECT_EQ(value["a"]["nested"].Kind(), BencodeValue::k_invalid);

    // Copies are deep: the copy keeps its list when the original goes.
    BencodeValue copy(BencodeValue::k_integer);
    {
        const BencodeValue original = value;
        // The target starts as an integer, so the assignment must replace its kind as well as its
        // contents.
        copy = original;
    }
    ASSERT_NE(copy["l"].GetList(), nullptr);
    EXPECT_EQ(Show(copy), "d1:ai7e1:b3:xyz1:lli1eee");
}

TEST(BencodeTest, ReadNumberStopsAtItsEndIndexAndLeavesOutputsOnFailure)
{
    const std::string text = "12345";
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int64_t value = -1;
    uint32_t end = 99;
    // The end index is exclusive: from 1 to 3 only the digits 2 and 3 are read, and the end comes
    // back as 3 although more digits follow.
    ASSERT_TRUE(Downloader::ReadNumber(bytes, 1, 3, &value, &end));
    EXPECT_EQ(value, 23);
    EXPECT_EQ(end, 3u);
    EXPECT_TRUE(Downloader::ReadNumber(bytes, 0, 5, nullptr, nullptr));
    value = -1;
    // An empty range holds no digit, so it fails, and the -1 set just before must survive.
    EXPECT_FALSE(Downloader::ReadNumber(bytes, 3, 3, &value, &end));
    EXPECT_EQ(value, -1);
}

TEST(BencodeTest, EncodersWriteTheCanonicalForms)
{
    EXPECT_EQ(Downloader::EncodeInteger(0), "i0e");
    // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
    // 64-bit literal.
    EXPECT_EQ(Downloader::EncodeInteger(-9223372036854775807LL - 1), "i-9223372036854775808e");
    EXPECT_EQ(Downloader::EncodeString(""), "0:");
    EXPECT_EQ(Downloader::EncodeString(std::string("a\0b", 3)), std::string("3:a\0b", 5));
}

// Documents as large as the tracker's answers may be (4 MiB) and a metainfo of 32 MiB, made of
// the smallest values (each costing tens of times its bytes in memory) or of one long string:
// the decode's peak stays under three times the input plus the fixed base, so with the input
// itself under four times: a document of tiny values fails once it would cost more, the long
// string decodes.
TEST(BencodeTest, ADecodeCostsAtMostThreeTimesItsInputPlusTheBase)
{
    // The loop stops early enough that the closing e still leaves the text shorter than size, so a
    // limit computed from size is never too strict for it.
    const auto repeated = [](const std::string& open, const std::string& item, size_t size) {
        std::string text = open;
        while (text.size() + item.size() < size - 1)
            text += item;
        return text + "e";
    };
    // Keys are the decimal counters, so none repeats and every entry must be stored; entry 12, for
    // example, is 2:120: with an empty string as its value.
    const auto keyed = [](size_t size) {
        std::string text = "d";
        for (size_t i = 0; text.size() + 20 < size; ++i)
            text += std::to_string(std::to_string(i).size()) + ":" + std::to_string(i) + "0:";
        return text + "e";
    };
    for (const size_t size : {size_t{4} << 20, size_t{32} << 20})
    {
        const struct
        {
            const char* name;
            std::string text;
            bool decodes;
        } rows[] = {
            {"empty lists", repeated("l", "le", size), false},
            {"zeros", repeated("l", "i0e", size), false},
            {"empty strings", repeated("l", "0:", size), false},
            {"distinct keys", keyed(size), false},
            {"nested", repeated("l", std::string(61, 'l').append(61, 'e'), size), false},
            {"one long string",
             std::string("d6:pieces").append(std::to_string(size - 12)).append(":").append(size - 12, 'x').append("e"),
             true},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(std::string(row.name).append(" of ").append(std::to_string(size >> 20)).append(" MiB"));
            // The row texts already exist here, so the growth measured from this point leaves out
            // the input itself. Without the reset, a costlier earlier row could hide this row's
            // peak.
            ResetPeakResident();
            [[maybe_unused]] const long before = PeakResidentKiB();
            // The decoded value is destroyed at the end of this statement, but the peak still
            // records what it cost.
            const bool decoded = Decode(row.text).Kind() != BencodeValue::k_invalid;
            [[maybe_unused]] const long peak = PeakResidentKiB();
            // Rows marked false are held only to the memory bound below.
            if (row.decodes)
            {
                EXPECT_TRUE(decoded);
            }
#ifndef VELMORAN_SANITIZED // the sanitizer keeps freed blocks in quarantine
            // The shift turns bytes into the KiB of the readings; at three bytes per input byte, 4
            // MiB would allow 12288 KiB plus the base.
            const long limit = static_cast<long>((Downloader::k_bencodeCostPerInputByte * static_cast<int64_t>(size) +
                                                  Downloader::k_bencodeCostBase) >> 10);
            EXPECT_LT(peak - before, limit) << before << " KiB before, " << peak << " KiB at the peak";
#endif
        }
    }
}

} // namespace
} // namespace Velmoran::Testing
