/*
 * Checks the SHA-1, MD5, CRC-32 and Adler-32 functions against fixed values, against the sha1sum
 * and md5sum programs, and against themselves when the input arrives in pieces. Two helpers hash a
 * whole string in one call and return hex, which the split test takes as its reference. A
 * generator with a fixed seed supplies the larger inputs, so a failure repeats with the same
 * bytes. The last test goes the other way and parses hex text into a digest.
 */
#include "core/Digest.h"
#include "core/DigestInternal.h"
#include "tests/support/HexText.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Velmoran;

namespace
{

using Velmoran::Testing::Hex;

// The length comes from the string's size and not from a terminator, because generated data can
// hold zero bytes.
std::string Sha1Hex(const std::string& data)
{
    uint8_t digest[20];
    SHA1Digest(digest, data.data(), data.size());
    return Hex(digest, 20);
}

std::string Md5Hex(const std::string& data)
{
    uint8_t digest[16];
    MD5Digest(digest, data.data(), data.size());
    return Hex(digest, 16);
}

TEST(DigestTest, PublishedTestValues)
{
    struct Case
    {
        std::string data;
        const char* sha1;
        const char* md5;
    };
    // The 56-byte text needs a second 64-byte block: with the one marker byte and the 8-byte
    // length that both algorithms append, it comes to 65. The 80-byte text leaves 16 bytes after
    // one full block, and the million bytes run through 15625 whole blocks.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "8215ef0796a20bcaaae116d3876c664a"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "7707d6ae4e027c70eea2a935c2296f21"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "50abf5706a150990a08b2c5ea40fa0e585554732", "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(Sha1Hex(c.data), c.sha1) << c.data.size() << " bytes";
        EXPECT_EQ(Md5Hex(c.data), c.md5) << c.data.size() << " bytes";
    }
}

// A linear congruential generator whose unsigned arithmetic wraps by definition. The cast keeps
// bits 23 to 30 of the state, since the low bits of such a generator repeat after short cycles.
// The seed is fixed, so a shorter pattern is the start of a longer one.
std::string Pattern(size_t size)
{
    std::string data(size, 0);
    uint32_t x = 0x12345678;
    for (char& ch : data)
    {
        x = x * 1103515245u + 12345u;
        ch = static_cast<char>(x >> 23);
    }
    return data;
}

// Runs an outside tool on a file and returns the first word it prints.
std::string ToolDigest(const char* tool, const std::string& path)
{
    const std::string text = Velmoran::Testing::RunProgram({tool, path}).output;
    // The tools print the digest, a space and the file name. Without a space, find returns npos
    // and the whole output is compared, so a tool that failed to run shows up as a mismatch.
    return text.substr(0, text.find(' '));
}

TEST(DigestTest, AgreesWithOutsideToolsAroundBlockBoundaries)
{
    Velmoran::Testing::TempDir folder;
    const std::string path = folder / "data";
    // 55 bytes are the most that fit one block with padding (55 + 1 + 8 = 64), and 56 spill into a
    // second. 63, 64 and 65 straddle the block edge, and the last size leaves 3 bytes after 16384
    // whole blocks.
    for (size_t size :
         {size_t{0}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65}, size_t{(1 << 20) + 3}})
    {
        const std::string data = Pattern(size);
        Velmoran::Testing::WriteTextFile(path, data);
        EXPECT_EQ(Sha1Hex(data), ToolDigest("sha1sum", path)) << size << " bytes";
        EXPECT_EQ(Md5Hex(data), ToolDigest("md5sum", path)) << size << " bytes";
    }
}

TEST(DigestTest, SplitUpdatesAndCopiedContextsGiveTheSameDigest)
{
    const std::string data = Pattern(300);
    const std::string sha1 = Sha1Hex(data);
    const std::string md5 = Md5Hex(data);
    // The 300 bytes are four blocks and 44 bytes. Split 63 gives pieces of 63, 1 and 236, so the
    // single byte completes a buffered block; split 0 starts with an empty update, and split 300
    // ends with two.
    for (size_t split : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 299, 300})
    {
        SHA1Context sha;
        MD5Context md;
        SHA1Init(&sha);
        MD5Init(&md);
        // Three pieces: the split, one more byte (when there is one), and the rest.
        const size_t second = split < data.size() ? 1 : 0;
        const char* pieces[] = {data.data(), data.data() + split, data.data() + split + second};
        const size_t sizes[] = {split, second, data.size() - split - second};
        for (int i = 0; i < 3; ++i)
        {
            SHA1Update(&sha, pieces[i], sizes[i]);
            MD5Update(&md, pieces[i], sizes[i]);
        }
        uint8_t digest[20];
        // Copied before the original is finished: both must give the full digest, so a context has
        // to carry its whole state by value and share nothing with its copy.
        SHA1Context shaCopy = sha;
        SHA1Final(&sha, digest);
        EXPECT_EQ(Hex(digest, 20), sha1) << "split " << split;
        SHA1Final(&shaCopy, digest);
        EXPECT_EQ(Hex(digest, 20), sha1) << "copied context, split " << split;
        MD5Final(&md, digest);
        EXPECT_EQ(Hex(digest, 16), md5) << "split " << split;
    }
}

TEST(DigestTest, HardwareAndPortableBlockFunctionsAgree)
{
    // Must come before any call of the hardware function, whose instructions would fault on a
    // processor that lacks them.
    if (!DigestInternal::HasSHA1Hardware())
    {
        GTEST_SKIP() << "this processor has no SHA instructions";
    }
    const std::string data = Pattern(64 * 37);
    for (size_t blocks : {size_t{1}, size_t{2}, size_t{37}})
    {
        // Both functions start from the initial state words of the SHA-1 standard and update them
        // in place. The raw states are compared, without padding or a final step, so the input
        // must be whole 64-byte blocks.
        uint32_t portable[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
        uint32_t hardware[5];
        std::copy(portable, portable + 5, hardware);
        const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
        DigestInternal::SHA1TransformPortable(portable, bytes, blocks);
        DigestInternal::SHA1TransformHardware(hardware, bytes, blocks);
        EXPECT_TRUE(std::equal(portable, portable + 5, hardware)) << blocks << " blocks";
    }
}

TEST(DigestTest, ChecksumsMatchTheStandardValuesAndContinue)
{
    const std::string check = "123456789";
    EXPECT_EQ(ComputeCRC32(check.data(), check.size(), 0), 0xCBF43926u);
    EXPECT_EQ(ComputeAdler32(check.data(), check.size(), 1), 0x091E01DEu);
    // A checksum returned for one piece is the start value for the next: "1234" and then "56789"
    // must give the value of the whole text. A fresh CRC-32 starts at 0, a fresh Adler-32 at 1.
    const uint32_t crcHead = ComputeCRC32(check.data(), 4, 0);
    EXPECT_EQ(ComputeCRC32(check.data() + 4, 5, crcHead), 0xCBF43926u);
    const uint32_t adlerHead = ComputeAdler32(check.data(), 4, 1);
    EXPECT_EQ(ComputeAdler32(check.data() + 4, 5, adlerHead), 0x091E01DEu);
    // Continuing over no bytes (even with no buffer) keeps the running value.
    EXPECT_EQ(ComputeCRC32(nullptr, 0, crcHead), crcHead);
    EXPECT_EQ(ComputeAdler32(nullptr, 0, adlerHead), adlerHead);
}

} // namespace

// Either letter case is accepted, and the pair "zz" becomes a zero byte while the rest still
// parses. Text of 31 digits, empty text and null leave the digest alone, which the 0x11 fill makes
// visible.
TEST(DigestTest, HexTextsIntoDigests)
{
    struct Case
    {
        const char* text;
        const char* expected; // the digest as hex after parsing a digest of 0x11 bytes
    };
    for (const Case& c : std::vector<Case>{
             {"d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e"},
             {"D41D8CD98F00B204E9800998ECF8427E", "d41d8cd98f00b204e9800998ecf8427e"},
             {"zz1d8cd98f00b204e9800998ecf8427e", "001d8cd98f00b204e9800998ecf8427e"},
             {"d41d8cd98f00b204e9800998ecf8427", "11111111111111111111111111111111"},
             {"", "11111111111111111111111111111111"},
             {nullptr, "11111111111111111111111111111111"},
         })
    {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        std::array<uint8_t, 16> digest;
        digest.fill(0x11);
        ParseMD5Hex(digest, c.text);
        std::string hex;
        for (uint8_t byte : digest)
        {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", byte);
            hex += pair;
        }
        EXPECT_EQ(hex, c.expected);
    }
}
