// The signature check on a byte stream, against signatures made with openssl.
#include "SigningKey.h"
#include "archive/AuthenticationInternal.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

using namespace Velmoran::Darqa;
using Velmoran::Testing::Bytes;

namespace
{

// The tests share one key and one signed content, since making a key runs openssl three times;
// they change only copies.
class SignatureHasherTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The folder comes first because the key keeps a reference to it and writes its signing
        // files there; teardown deletes them in reverse order.
        s_dir = new Velmoran::Testing::TempDir();
        s_key = new Velmoran::Testing::SigningKey(*s_dir, 2048);
        std::mt19937 random(7);
        s_content.resize(200000);
        for (uint8_t& byte : s_content)
            byte = uint8_t(random());
        s_block = s_key->SignatureBlock(s_content);
    }
    static void TearDownTestSuite()
    {
        delete s_key;
        delete s_dir;
    }

    // Feeds stream in pieces of the given size (the last one shorter) and verifies.
    static bool Check(const Bytes& stream, size_t piece, const Bytes& modulus, const Bytes& exponent)
    {
        SignatureHasher hasher(uint32_t(modulus.size()), uint32_t(exponent.size()));
        // A piece of 0 would loop forever. A 200260-byte stream in pieces of 65536 ends with one
        // of 3652 bytes.
        for (size_t at = 0; at < stream.size(); at += piece)
            hasher.Update(stream.data() + at, std::min(piece, stream.size() - at));
        return hasher.Verify(modulus.data(), exponent.data());
    }
    static Bytes Signed()
    {
        Bytes stream = s_content;
        stream.insert(stream.end(), s_block.begin(), s_block.end());
        return stream;
    }

    static Velmoran::Testing::TempDir* s_dir;
    static Velmoran::Testing::SigningKey* s_key;
    static Bytes s_content;
    static Bytes s_block;
};

Velmoran::Testing::TempDir* SignatureHasherTest::s_dir;
Velmoran::Testing::SigningKey* SignatureHasherTest::s_key;
Bytes SignatureHasherTest::s_content;
Bytes SignatureHasherTest::s_block;

TEST_F(SignatureHasherTest, VerifiesWhateverThePieceSizes)
{
    ASSERT_EQ(s_key->Modulus().size(), 256u);
    // Four tag bytes and a 256-byte signature make 260. Update is not told where the content ends,
    // so the block may be split anywhere: the sizes sit just below, at and just above 260, and 1
    // << 20 passes the whole stream in one call.
    const size_t window = 260;
    for (size_t piece :
         {size_t(1), size_t(7), window - 1, window, window + 1, size_t(4096), size_t(65536), size_t(1) << 20})
        EXPECT_TRUE(Check(Signed(), piece, s_key->Modulus(), s_key->Exponent())) << "piece " << piece;
}

TEST_F(SignatureHasherTest, AnyChangedByteFails)
{
    Bytes stream = Signed();
    std::mt19937 random(11);
    // The first and last bytes of the content, of the tag and of the signature: 0, 199999, 200000,
    // 200003, 200004 and 200259.
    std::vector<size_t> positions = {0,
                                     s_content.size() - 1,
                                     s_content.size(),
                                     s_content.size() + 3,
                                     s_content.size() + 4,
                                     stream.size() - 1};
    for (int i = 0; i < 6; ++i)
        positions.push_back(random() % stream.size());
    for (size_t position : positions)
    {
        Bytes changed = stream;
        changed[position] ^= 0x01;
        EXPECT_FALSE(Check(changed, 65536, s_key->Modulus(), s_key->Exponent())) << "position " << position;
    }
}

TEST_F(SignatureHasherTest, RefusesShortStreamsAndOtherKeys)
{
    // Fewer bytes than a signature block: nothing to check.
    EXPECT_FALSE(Check(Bytes(s_block.begin(), s_block.end() - 1), 100, s_key->Modulus(), s_key->Exponent()));
    // The same block behind a different stream, or checked with another key.
    Bytes other = Signed();
    other.erase(other.begin());
    EXPECT_FALSE(Check(other, 4096, s_key->Modulus(), s_key->Exponent()));
    // With the default name, openssl would overwrite the key.pem that s_key still refers to in
    // this folder.
    Velmoran::Testing::SigningKey second(*s_dir, 2048, "second");
    EXPECT_FALSE(Check(Signed(), 4096, second.Modulus(), second.Exponent()));
}

// Keys that would make the check meaningless, or divide by zero, or overrun the expected block,
// are refused before any arithmetic.
TEST_F(SignatureHasherTest, UnusableKeysAreNotAuthentic)
{
    struct Case
    {
        const char* what;
        Bytes modulus;
        Bytes exponent;
    };
    Bytes zeros(256, 0);
    Bytes one(256, 0);
    one[0] = 1;
    // Numbers are little-endian, so {1, 0, 1, 0} is 65537. Twenty bytes hold a SHA-1 digest but
    // leave no room for the marker byte.
    const Case cases[] = {
        {"two-byte modulus", {0x0F, 0x9A}, {3}},
        {"twenty-byte modulus", Bytes(20, 0xFF), {3}},
        {"zero modulus", zeros, {1, 0, 1, 0}},
        {"modulus one", one, {1, 0, 1, 0}},
        {"zero exponent", s_key->Modulus(), {0, 0, 0, 0}},
        {"empty exponent", s_key->Modulus(), {}},
    };
    for (const Case& c : cases)
    {
        Bytes stream = s_content;
        // The tag stands exactly modulus.size() bytes before the end, so the stream is not refused
        // merely for lacking one.
        stream.insert(stream.end(), {'N', 'G', 'I', 'S'});
        stream.insert(stream.end(), c.modulus.size(), 0x01);
        EXPECT_FALSE(Check(stream, 4096, c.modulus, c.exponent)) << c.what;
    }
}

TEST(ExpectedBlockTest, DigestThenFillerThenMarker)
{
    uint8_t digest[20];
    for (int i = 0; i < 20; ++i)
        digest[i] = uint8_t(i + 1);
    // Twenty-three bytes leave two of filler and one marker. The last byte is the most
    // significant, where a full-width modulus has its top bit set, so a marker below 0x80 makes
    // the block the smaller number, as RSA needs.
    Bytes block(23);
    BuildExpectedBlock(digest, block.data(), uint32_t(block.size()));
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 20), Bytes(digest, digest + 20));
    EXPECT_EQ(block[20], block[21]);
    EXPECT_LT(block[22], 0x80) << "the marker keeps the block below a full-width modulus";
}

} // namespace
