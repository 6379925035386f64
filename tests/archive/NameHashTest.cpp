/*
 * Pins the hashes and the cipher that locate and protect files in an archive, since a changed
 * result would make existing archives unreadable. Some checks use fixed numbers, and others
 * compare calls that must agree or differ, such as two spellings of one name. File keys are built
 * on the name hash of kind 3, so those tests rest on the hash tests before them. The last test
 * runs the generator script and compares its output with the committed constants header.
 */
#include "archive/NameHashInternal.h"

#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace Velmoran::Darqa;

namespace
{

TEST(NameHash, Lookup3MatchesPublishedVectors)
{
    struct Case
    {
        const char* text;
        std::uint32_t primary, secondary, wantPrimary, wantSecondary;
    };
    // With no bytes to mix, the results are sums modulo 2^32. Both start as 0xdeadbeef plus the
    // first seed, and the second seed is added to the primary alone: seeds 0 and 0xdeadbeef give
    // 0xbd5b7dde and 0xdeadbeef.
    const Case cases[] = {
        {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
        {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
        {"Four score and seven years ago", 0, 0, 0x17770551, 0xce7226e6},
        {"Four score and seven years ago", 0, 1, 0xe3607cae, 0xbd371de4},
        {"Four score and seven years ago", 1, 0, 0xcd628161, 0x6cbea4b3},
    };
    for (const Case& c : cases)
    {
        // The two variables carry the seeds in and the hashes out, so the constants of the case
        // are copied first.
        std::uint32_t primary = c.primary;
        std::uint32_t secondary = c.secondary;
        Lookup3HashLittle2(c.text, std::strlen(c.text), &primary, &secondary);
        EXPECT_EQ(primary, c.wantPrimary) << '"' << c.text << "\" " << c.primary << ' ' << c.secondary;
        EXPECT_EQ(secondary, c.wantSecondary) << '"' << c.text << "\" " << c.primary << ' ' << c.secondary;
    }
}

TEST(NameHash, NameHash64FoldsCaseAndSeparators)
{
    EXPECT_EQ(NameHash64("A/B"), NameHash64("a\\b"));
    // A null name hashes as the empty one.
    EXPECT_EQ(NameHash64(nullptr), NameHash64(""));
    EXPECT_NE(NameHash64("a\\b"), NameHash64("a\\c"));

    // The result is lookup3 with initial values 2 and 1 over the folded name.
    std::uint32_t primary = 2;
    std::uint32_t secondary = 1;
    // The text is written already folded, in lower case with a backslash, and 13 is its length
    // without the final zero. The secondary result becomes the upper half of the 64-bit hash.
    Lookup3HashLittle2("data\\file.txt", 13, &primary, &secondary);
    EXPECT_EQ(NameHash64("Data/File.TXT"), (static_cast<std::uint64_t>(secondary) << 32) | primary);

    // Only the first 1023 bytes count.
    const std::string longName(1023, 'x');
    EXPECT_EQ(NameHash64((longName + "tail").c_str()), NameHash64(longName.c_str()));
    // 1022 and 1023 bytes must differ, which shows that the cut does not come earlier than byte
    // 1023.
    EXPECT_NE(NameHash64(longName.substr(1).c_str()), NameHash64(longName.c_str()));
}

TEST(NameHash, NamesAreBlindToCaseAndSeparator)
{
    // The folding must hold for all four kinds, since the same name is hashed under several of
    // them.
    for (std::uint32_t kind = 0; kind < 4; ++kind)
    {
        const std::uint32_t reference = HashArchiveName("Data\\File.txt", kind);
        EXPECT_EQ(HashArchiveName("data/file.TXT", kind), reference) << kind;
        EXPECT_EQ(HashArchiveName("DATA\\FILE.TXT", kind), reference) << kind;
        EXPECT_NE(HashArchiveName("Data\\File.txt ", kind), reference) << kind;
        // Bytes above 127 are not case-mapped: 0xE9 and 0xC9 stay different.
        EXPECT_NE(HashArchiveName("caf\xE9", kind), HashArchiveName("CAF\xC9", kind)) << kind;
        EXPECT_EQ(HashArchiveName("caf\xE9", kind), HashArchiveName("CAF\xE9", kind)) << kind;
    }
    // The kinds use different scramble groups.
    EXPECT_NE(HashArchiveName("(listfile)", 0), HashArchiveName("(listfile)", 1));
    EXPECT_NE(HashArchiveName("(listfile)", 1), HashArchiveName("(listfile)", 2));
    // An empty name has no bytes to scramble, so the kind makes no difference; null counts as
    // empty here too.
    EXPECT_EQ(HashArchiveName("", 2), HashArchiveName(nullptr, 3));
    // Kind 1 fills the upper 32 bits and kind 2 the lower. Swapping them would break every lookup
    // by pair.
    EXPECT_EQ(HashArchiveNamePair("a\\b.txt"),
              (static_cast<std::uint64_t>(HashArchiveName("A/B.TXT", 1)) << 32) |
                  HashArchiveName("a/b.txt", 2));
}

// Archives already written depend on these exact numbers (checked against a separate
// script version of the hash and the cipher).
TEST(NameHash, HashesAndCipherAreStable)
{
    EXPECT_EQ(HashArchiveName("(listfile)", 0), 872277731u);
    EXPECT_EQ(HashArchiveName("(listfile)", 1), 2301176827u);
    EXPECT_EQ(HashArchiveName("(listfile)", 2), 3576094239u);
    EXPECT_EQ(HashArchiveName("(listfile)", 3), 466065430u);
    std::uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EncipherWords(words, sizeof words, 0x12345678);
    // Compared byte by byte, so a host of either byte order has to produce the same stored form.
    const std::uint8_t expected[8] = {139, 117, 63, 113, 243, 75, 221, 153};
    EXPECT_EQ(0, std::memcmp(words, expected, sizeof words));
}

TEST(NameHash, CipherRestoresAndSparesTrailingBytes)
{
    std::uint8_t plain[23];
    for (std::size_t i = 0; i < sizeof plain; ++i)
    {
        plain[i] = static_cast<std::uint8_t>(i * 37 + 1);
    }
    // The cipher works on whole 4-byte words. 4 and 16 have no remainder, while 7 and 23 leave
    // three bytes over.
    for (const std::size_t length : {std::size_t{4}, std::size_t{7}, std::size_t{16}, std::size_t{23}})
    {
        std::uint8_t buffer[23];
        std::memcpy(buffer, plain, sizeof buffer);
        EncipherWords(buffer, length, 0xCAFEF00D);
        EXPECT_NE(0, std::memcmp(buffer, plain, length / 4 * 4)) << length;
        // length / 4 * 4 rounds down to whole words: 7 gives 4 and 23 gives 20. The comparison
        // runs to the end of the array, so it also catches a write beyond length.
        EXPECT_EQ(0,
                  std::memcmp(buffer + length / 4 * 4, plain + length / 4 * 4, sizeof plain - length / 4 * 4))
            << length;
        DecipherWords(buffer, length, 0xCAFEF00D);
        EXPECT_EQ(0, std::memcmp(buffer, plain, sizeof plain)) << length;
    }
    // Deciphering 7 bytes changes the first four only.
    std::uint8_t seven[7];
    std::memcpy(seven, plain, 7);
    DecipherWords(seven, 7, 1);
    EXPECT_NE(0, std::memcmp(seven, plain, 4));
    EXPECT_EQ(0, std::memcmp(seven + 4, plain + 4, 3));
    // A different key gives different words; a run enciphered in one piece is not the same
    // as two runs enciphered separately (the state carries over).
    std::uint8_t a[8];
    std::uint8_t b[8];
    std::memcpy(a, plain, 8);
    std::memcpy(b, plain, 8);
    EncipherWords(a, 8, 5);
    EncipherWords(b, 4, 5);
    // The first word agrees because both runs start from key 5. The next call starts from the key
    // again instead of carrying on, so the second words differ.
    EXPECT_EQ(0, std::memcmp(a, b, 4));
    EncipherWords(b + 4, 4, 5);
    EXPECT_NE(0, std::memcmp(a + 4, b + 4, 4));
}

TEST(NameHash, FileKeyUsesLastComponentAndAdjustment)
{
    const std::uint32_t encrypted = 0x00010000;
    // Adds the bit 0x00020000 to the encrypted one; with it, the key also depends on the file's
    // position and on the fourth argument.
    const std::uint32_t adjusted = 0x00030000;
    // Without the adjustment, the directory, position and fourth argument have no effect, so these
    // two keys match.
    EXPECT_EQ(GetFileKey("a\\b\\c.dat", encrypted, 0x1000, 10, 0),
              GetFileKey("c.dat", encrypted, 0x2000, 20, 0));
    EXPECT_EQ(GetFileKey("a/b/C.DAT", encrypted, 0, 0, 0), HashArchiveName("c.dat", 3));
    EXPECT_EQ(GetFileKey(nullptr, encrypted, 0, 0, 0), HashArchiveName("", 3));
    // Nothing follows the last separator, so the name that is hashed is empty.
    EXPECT_EQ(GetFileKey("dir\\", encrypted, 0, 0, 0), HashArchiveName("", 3));

    const std::uint32_t base = HashArchiveName("c.dat", 3);
    // Positions count relative to the archive header, low 32 bits only.
    EXPECT_EQ(GetFileKey("c.dat", adjusted, 0x100000200, 77, 0x100000000), (base + 0x200) ^ 77);
    // The position relative to the header is 0x300 - 0x100 = 0x200. It is added to the base before
    // the XOR with 77; the other order would give a different key.
    EXPECT_EQ(GetFileKey("c.dat", adjusted, 0x300, 77, 0x100), (base + 0x200) ^ 77);
    // This pair and the next each change a single input, so neither the position nor the fourth
    // argument can be dropped unnoticed.
    EXPECT_NE(GetFileKey("c.dat", adjusted, 0x400, 77, 0x100),
              GetFileKey("c.dat", adjusted, 0x300, 77, 0x100));
    EXPECT_NE(GetFileKey("c.dat", adjusted, 0x300, 78, 0x100),
              GetFileKey("c.dat", adjusted, 0x300, 77, 0x100));
}

TEST(NameHash, FormatConstantsMatchTheirGenerator)
{
    Velmoran::Testing::TempDir dir;
    const std::string generated = dir / "FormatConstants.h";
    const std::string source = VELMORAN_SOURCE_DIR;
    // Needs python3 to be runnable on the test machine. The script must succeed before its output
    // is compared.
    ASSERT_EQ(
        0, Velmoran::Testing::RunTool({"python3", source + "/archive/tools/gen_format_constants.py", generated}));
    // The comparison is byte for byte, so a hand edit of the header fails here. Change the
    // generator and write the header again from it.
    const Velmoran::Testing::Bytes committed = Velmoran::Testing::ReadBytes(source + "/archive/FormatConstantsInternal.h");
    // Keeps two empty reads from passing as a match.
    ASSERT_FALSE(committed.empty());
    EXPECT_TRUE(Velmoran::Testing::ReadBytes(generated) == committed)
        << "archive/FormatConstantsInternal.h differs from what its generator writes";
}

} // namespace
