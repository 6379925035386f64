/*
 * Checks how archive names and per-file attributes are read from raw bytes and written back.
 * Listfile text goes through two readers with different rules: the tokenizer works on one whole
 * buffer and keeps empty names, while the line reader takes the text in pieces, passes names to a
 * callback and drops empty lines. The name set supplies the text in the other direction and
 * removes names by hash. The attributes tests build small files by hand to fix the size rules and
 * array offsets, then feed the writer's image through the parser.
 */
#include "archive/Listfile.h"
#include "archive/ArchiveNameSetInternal.h"
#include "archive/AttributesInternal.h"
#include "platform/ByteOrder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Velmoran::Darqa;
using Velmoran::LoadLittle32;
using Velmoran::StoreLittle32;

namespace
{

// Taking text by value gives the tokenizer its own buffer for the length of the loop. Each name is
// copied into a std::string, so the results outlive that buffer.
std::vector<std::string> Tokenize(std::string text)
{
    ListfileTokenizer state;
    BeginListfileTokenizer(&state, text.data(), static_cast<std::uint32_t>(text.size()));
    std::vector<std::string> names;
    while (const char* name = NextListfileName(&state))
        names.emplace_back(name);
    EXPECT_EQ(NextListfileName(&state), nullptr) << "the end is reported again";
    return names;
}

TEST(Listfile, TokenizerSplitsAtEveryLineEndAndDropsAnUnendedLastLine)
{
    struct Case
    {
        std::string text;
        std::vector<std::string> names; // before the two special names
    };
    // Expected names leave out the two special ones, which are added below. The entry with a zero
    // byte needs the explicit length 4, or the string would end at x; the tokenizer splits at the
    // line end, but its result is read as a C string and so shows just x.
    const Case cases[] = {
        {"", {}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb\rc\r\n", {"a", "b", "c"}},
        {"a\n\nb\n", {"a", "", "b"}},      // an empty line is an empty name
        {"a\r\r\nb\n", {"a", "", "b"}},    // CR CR LF: one empty line between
        {"a\n\rb\n", {"a", "", "b"}},      // LF CR is two line ends
        {"a\r\nlast", {"a"}},              // no line end: may be cut short, so left out
        {std::string("x\0y\n", 4), {"x"}}, // bytes are taken as they are
        {"Data\\\xe9t\xe9.txt\r\n", {"Data\\\xe9t\xe9.txt"}},
    };
    for (const Case& c : cases)
    {
        // The tokenizer reports the two special names after the text's own, even for empty text.
        std::vector<std::string> want = c.names;
        want.push_back("(listfile)");
        want.push_back("(attributes)");
        EXPECT_EQ(Tokenize(c.text), want) << c.text;
    }
}

struct Collected
{
    std::vector<std::string> names;
    // With SIZE_MAX the callback does not ask to stop.
    std::size_t stopAfter = SIZE_MAX;
};

bool Collect(void* context, const std::string& name)
{
    auto* collected = static_cast<Collected*>(context);
    collected->names.push_back(name);
    // The name is stored before the count is compared, so stopAfter = 1 keeps one name and then
    // returns false.
    return collected->names.size() < collected->stopAfter;
}

TEST(Listfile, LineReaderGivesTheSameNamesWhereverThePiecesAreCut)
{
    // Holds CR LF, a lone CR, a lone LF, empty lines and an unended end. The wanted list has no
    // empty names, unlike the tokenizer's, and "unended" is left out because no line end follows
    // it.
    const std::string text = "Data\\a.txt\r\n\r\nData\\Sub\\b.txt\rc\n\nunended";
    const std::vector<std::string> want = {"Data\\a.txt", "Data\\Sub\\b.txt", "c"};
    // Cutting at every offset includes the one between CR and LF, where the reader must carry its
    // state from one Feed to the next. The first and last cuts make one of the pieces empty.
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
    {
        Collected collected;
        ListfileLineReader reader(Collect, &collected);
        EXPECT_TRUE(reader.Feed(text.data(), cut));
        EXPECT_TRUE(reader.Feed(text.data() + cut, text.size() - cut));
        EXPECT_EQ(collected.names, want) << "cut at " << cut;
    }
}

TEST(Listfile, LineReaderStopsAtAnOverlongNameOrWhenTold)
{
    const std::string longest(k_listfileNameLimit, 'n');
    {
        Collected collected;
        ListfileLineReader reader(Collect, &collected);
        // The first line is exactly at the limit and is accepted. The second is one byte longer,
        // which ends the reading, so "after" is not reported.
        std::string text = longest + "\n" + longest + "x\nafter\n";
        EXPECT_FALSE(reader.Feed(text.data(), text.size()));
        ASSERT_EQ(collected.names.size(), 1u);
        EXPECT_EQ(collected.names[0], longest);
        EXPECT_FALSE(reader.Feed("more\n", 5)) << "a stopped reader stays stopped";
        EXPECT_EQ(collected.names.size(), 1u);
    }
    {
        Collected collected;
        // Here the callback ends the reading: "a" has been delivered, Feed returns false and "b"
        // is not passed on.
        collected.stopAfter = 1;
        ListfileLineReader reader(Collect, &collected);
        EXPECT_FALSE(reader.Feed("a\nb\n", 4));
        EXPECT_EQ(collected.names, std::vector<std::string>{"a"});
    }
}

void CollectLongLine(void* context, const std::string& start)
{
    // Records the length of the start it is given, in the same list as the names, so the test also
    // sees where the long line falls among them.
    static_cast<Collected*>(context)->names.push_back("long:" + std::to_string(start.size()));
}

TEST(Listfile, LineReaderWithALongLineCallbackSkipsTheLineWhereverThePiecesAreCut)
{
    const std::string longest(k_listfileNameLimit, 'n');
    // The overlong line has limit + 3001 bytes, of which the callback gets the first limit bytes.
    // Reading then goes on with a line of exactly the limit, which counts as an ordinary name.
    const std::string text = "a\r\n" + longest + "x" + std::string(3000, 'y') + "\r\n" + longest + "\nb\n";
    const std::vector<std::string> want = {"a", "long:" + std::to_string(k_listfileNameLimit), longest, "b"};
    // Cut 3 falls just where the long line starts. The text has 3009 + 2 * limit bytes, so 4000
    // stays inside it while the limit is at least 496; beyond the end, the second piece's size
    // would wrap round.
    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{1030}, std::size_t{4000}, text.size()})
    {
        Collected collected;
        ListfileLineReader reader(Collect, &collected, CollectLongLine);
        EXPECT_TRUE(reader.Feed(text.data(), cut));
        EXPECT_TRUE(reader.Feed(text.data() + cut, text.size() - cut));
        EXPECT_EQ(collected.names, want) << "cut at " << cut;
    }
}

TEST(ArchiveNameSet, ListfileTextIsTheListedNamesInByteOrderWithCRLF)
{
    // Added out of order, so the sorted text has to come from the set and not from the order of
    // the calls.
    ArchiveNameSet names;
    for (const char* name :
         {"b.txt", "Data\\Sub\\c.txt", "a.txt", "Data\\a.txt", "\xc3\xa9t\xc3\xa9", "B.txt"})
        names.Add(name, 1);
    // A flag of 0 keeps a name in the set but out of the text.
    names.Add("(listfile)", 0);
    names.Add("(attributes)", 0);
    // Upper case before lower, '\' (0x5C) after the capitals, bytes above 127 last.
    EXPECT_EQ(BuildListfileText(names),
              "B.txt\r\nData\\Sub\\c.txt\r\nData\\a.txt\r\na.txt\r\nb.txt\r\n\xc3\xa9t\xc3\xa9\r\n");
    ArchiveNameSet empty;
    empty.Add("(listfile)", 0);
    EXPECT_EQ(BuildListfileText(empty), "");
}

TEST(ArchiveNameSet, RemovalDropsEverySpellingOfTheName)
{
    ArchiveNameSet names;
    names.Add("Data\\File.txt", 1);
    names.Add("DATA/FILE.TXT", 1);
    names.Add("Data\\File.txt ", 1);
    names.Add("Other.txt", 1);
    names.Add("Other.txt", 0); // a second Add only changes the flag
    // Five Adds give four entries, since the two for Other.txt have the same spelling.
    EXPECT_EQ(names.Size(), 4u);
    EXPECT_EQ(names.Names().at("Other.txt"), 0);

    // Returns how many names were removed. Both spellings go although neither equals the argument,
    // because they share its hash pair.
    EXPECT_EQ(names.RemoveByHashPair("data/file.TXT"), 2u);
    EXPECT_FALSE(names.Contains("Data\\File.txt"));
    EXPECT_FALSE(names.Contains("DATA/FILE.TXT"));
    EXPECT_TRUE(names.Contains("Data\\File.txt ")) << "a trailing blank is another name";
    EXPECT_EQ(names.RemoveByHashPair("data/file.TXT"), 0u);

    names.Add("Data\\File.txt", 1); // indexed again after its removal
    EXPECT_EQ(names.RemoveByHashPair("DATA\\FILE.TXT"), 1u);
    names.m_collected = names.m_complete = true;
    names.Clear();
    EXPECT_EQ(names.Size(), 0u);
    EXPECT_FALSE(names.m_collected || names.m_complete);
    // Other.txt was still present before Clear, so 0 shows that the lookup by hash was emptied
    // along with the names.
    EXPECT_EQ(names.RemoveByHashPair("Other.txt"), 0u);
}

// Builds an 8-byte header, version 100 then the flags, followed by dataBytes of filler.
// Neighbouring filler bytes differ, so an array read from the wrong offset is likely to show.
std::vector<std::uint8_t> AttributesFile(std::uint32_t flags, std::uint32_t dataBytes)
{
    std::vector<std::uint8_t> file(8 + dataBytes);
    StoreLittle32(file.data(), 100);
    StoreLittle32(file.data() + 4, flags);
    for (std::uint32_t i = 0; i < dataBytes; ++i)
        file[8 + i] = static_cast<std::uint8_t>(i * 7 + 1);
    return file;
}

TEST(Attributes, SizeRules)
{
    const std::uint32_t n = 3;
    struct Case
    {
        std::uint32_t flags;
        std::uint32_t dataBytes;
        bool accepted;
    };
    // For each block, flag 1 takes 4 bytes, flag 2 takes 8 and flag 4 takes 16. Flags 7 therefore
    // need 28 * 3 = 84 bytes after the header, and flags 5 need 20 * 3 = 60.
    const Case cases[] = {
        {7, 28 * n, true},
        {7, 28 * n - 1, false},
        {7, 28 * n + 1, false}, // known flags only: the arrays must fill the file
        {5, 20 * n, true},
        {5, 20 * n + 4, false},
        {0x15, 20 * n + 100, true}, // an unknown flag leaves room for more
        {0x15, 20 * n - 1, false},
        {0, 0, true},
        {0, 1, false},
        {1, 4 * n, true},
        {2, 8 * n, true},
        {0x10, 512 * n, true}, // the largest file taken
        {0x10, 512 * n + 1, false},
    };
    for (const Case& c : cases)
    {
        const auto file = AttributesFile(c.flags, c.dataBytes);
        AttributesLayout layout;
        EXPECT_EQ(ParseAttributes(file.data(), file.size(), n, &layout), c.accepted)
            << "flags " << c.flags << ", " << c.dataBytes << " bytes";
    }
    AttributesLayout layout;
    const auto header = AttributesFile(7, 0);
    // With no blocks the header alone would be a full file, so the length of 7 is what gets it
    // refused.
    EXPECT_FALSE(ParseAttributes(header.data(), 7, 0, &layout)) << "shorter than its header";
    EXPECT_FALSE(ParseAttributes(nullptr, 8, 0, &layout));
    // A block count from a damaged header must not wrap the size limit round.
    EXPECT_EQ(AttributesSizeLimit(0xFFFFFFFFu), 0xFFFFFFFFull * 512 + 8);
}

TEST(Attributes, ArraysFollowOneAnotherInFlagOrder)
{
    const std::uint32_t n = 2;
    auto file = AttributesFile(5, 20 * n); // CRCs then MD5s, no times
    AttributesLayout layout;
    ASSERT_TRUE(ParseAttributes(file.data(), file.size(), n, &layout));
    EXPECT_EQ(layout.version, 100u);
    EXPECT_EQ(layout.times, nullptr);
    ASSERT_NE(layout.crcs, nullptr);
    ASSERT_NE(layout.digests, nullptr);
    // CRCs start right after the 8-byte header, so the second is at 8 + 4 = 12.
    EXPECT_EQ(layout.CRC(1), LoadLittle32(file.data() + 12));
    // Compares addresses: the layout points into the file's buffer, which must outlive it. With
    // times absent, the MD5s follow the two CRCs directly, at 8 + 8 = 16 and 32.
    EXPECT_EQ(layout.Digest(0), file.data() + 8 + 4 * n);
    EXPECT_EQ(layout.Digest(1), file.data() + 8 + 4 * n + 16);
}

TEST(Attributes, ImageIsLittleEndianWithTimesLowWordFirst)
{
    AttributesImage image(2);
    EXPECT_EQ(image.FileSize(), 8u + 28 * 2);
    std::uint8_t digest[16];
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<std::uint8_t>(0xA0 + i);
    // Only entry 1 is set, so entry 0 must still read as zeros in the checks below.
    image.Set(1, 0x11223344u, 0x0102030405060708ull, digest);
    image.Set(2, 1, 1, digest); // past the end: ignored

    const std::vector<std::uint8_t> header(image.Header(), image.Header() + 8);
    EXPECT_EQ(header, (std::vector<std::uint8_t>{100, 0, 0, 0, 7, 0, 0, 0}));
    const std::vector<std::uint8_t> crcs(image.CRCs().Data(), image.CRCs().Data() + 8);
    EXPECT_EQ(crcs, (std::vector<std::uint8_t>{0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));
    const std::vector<std::uint8_t> times(image.Times().Data() + 8, image.Times().Data() + 16);
    EXPECT_EQ(times, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    // Each digest has 16 bytes: byte 16 is the first of entry 1, and byte 15 is the last of the
    // untouched entry 0.
    EXPECT_EQ(image.Digests().Data()[16], 0xA0);
    EXPECT_EQ(image.Digests().Data()[15], 0);

    // What the writer stores reads back through the checks.
    std::vector<std::uint8_t> file(header);
    // The order must be CRCs, times, digests, as the parser finds arrays by flag order. The file
    // comes to 8 + 8 + 16 + 32 = 64 bytes.
    for (const auto* array : {&image.CRCs(), &image.Times(), &image.Digests()})
        file.insert(file.end(), array->Data(), array->Data() + array->Size());
    AttributesLayout layout;
    ASSERT_TRUE(ParseAttributes(file.data(), file.size(), 2, &layout));
    EXPECT_EQ(layout.CRC(1), 0x11223344u);
    EXPECT_EQ(layout.Time(1), 0x0102030405060708ull);
    EXPECT_EQ(layout.Digest(1)[3], 0xA3);
}

} // namespace
