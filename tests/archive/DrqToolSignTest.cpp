// The developer tool's sign and verify commands on archive files: signatures it makes are the
// ones openssl makes, and verify reports what the archive check says.
#include "SignedArchive.h"

#include <gtest/gtest.h>

using Velmoran::Testing::Bytes;
using Velmoran::Testing::MakeArchive;

namespace
{

// Runs the built drqtool as a separate program and judges it by exit status, printed result and
// the bytes it leaves on disk. The key pair is made once and shared by the tests, while each test
// gets its own m_dir for archives.
class DrqToolSignTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_keyDir = new Velmoran::Testing::TempDir();
        s_key = new Velmoran::Testing::SigningKey(*s_keyDir, 2048);
    }
    static void TearDownTestSuite()
    {
        // Reverse order of creation: the key was made with that folder, so the folder goes last.
        delete s_key;
        delete s_keyDir;
    }

    // Runs drqtool and returns its exit status; its standard output lands in m_output.
    int Tool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), VELMORAN_BINARY_DIR "/tools/drqtool/drqtool");
        int status = Velmoran::Testing::RunTool(arguments, "/dev/null", m_dir / "out.txt");
        Bytes out = Velmoran::Testing::ReadBytes(m_dir / "out.txt");
        // Replaced on every run, so a test has to look at m_output before it calls Tool again.
        m_output.assign(out.begin(), out.end());
        return status;
    }

    static Velmoran::Testing::TempDir* s_keyDir;
    static Velmoran::Testing::SigningKey* s_key;
    Velmoran::Testing::TempDir m_dir;
    std::string m_output;
};

// Null until SetUpTestSuite runs, which comes before the first test of the suite.
Velmoran::Testing::TempDir* DrqToolSignTest::s_keyDir;
Velmoran::Testing::SigningKey* DrqToolSignTest::s_key;

TEST_F(DrqToolSignTest, SignWritesTheBlockOpensslMakesAndVerifyChecksIt)
{
    const std::string path = m_dir / "game.drq";
    Bytes archive = MakeArchive(150000);
    Velmoran::Testing::WriteBytes(path, archive);

    EXPECT_EQ(Tool({"verify", path, "--public-key", s_key->PublicPath()}), 1);
    EXPECT_EQ(m_output, "0\n") << "no signature block yet";

    ASSERT_EQ(Tool({"sign", path, "--private-key", s_key->PrivatePath()}), 0);
    Bytes signedArchive = Velmoran::Testing::ReadBytes(path);
    // Compares the whole file, so it also shows that signing leaves the archive's own bytes as
    // they were.
    EXPECT_EQ(signedArchive, Velmoran::Testing::Signed(*s_key, archive, 0))
        << "the raw RSA signature is deterministic";

    EXPECT_EQ(Tool({"verify", path, "--public-key", s_key->PublicPath()}), 0);
    EXPECT_EQ(m_output, "5\n");
    // The built-in key did not sign it.
    EXPECT_EQ(Tool({"verify", path}), 1);
    EXPECT_EQ(m_output, "1\n");

    // Flips one bit inside the 150000 archive bytes, leaving the signature block as it was. Verify
    // then prints the same 1 as for a wrong key, not the 0 of an unsigned archive.
    signedArchive[1000] ^= 1;
    Velmoran::Testing::WriteBytes(path, signedArchive);
    EXPECT_EQ(Tool({"verify", path, "--public-key", s_key->PublicPath()}), 1);
    EXPECT_EQ(m_output, "1\n");

    // Signing again replaces the block rather than appending a second one.
    ASSERT_EQ(Tool({"sign", path, "--private-key", s_key->PrivatePath()}), 0);
    // An appended second block would make the file longer. The new signature covers the flipped
    // bit, so the verify below succeeds again.
    EXPECT_EQ(Velmoran::Testing::ReadBytes(path).size(), signedArchive.size());
    EXPECT_EQ(Tool({"verify", path, "--public-key", s_key->PublicPath()}), 0);
}

TEST_F(DrqToolSignTest, BadArgumentsAndFilesFail)
{
    const std::string path = m_dir / "game.drq";
    Velmoran::Testing::WriteBytes(path, MakeArchive(1000));
    Velmoran::Testing::WriteBytes(m_dir / "junk.pem", Bytes(100, 'x'));
    // The sign cases only require some nonzero status, because they differ in cause: a missing
    // option, a file that is no key, and the wrong half of the pair.
    EXPECT_NE(Tool({"sign", path}), 0);
    EXPECT_NE(Tool({"sign", path, "--private-key", m_dir / "junk.pem"}), 0);
    EXPECT_NE(Tool({"sign", path, "--private-key", s_key->PublicPath()}), 0) << "a public key cannot sign";
    EXPECT_NE(Tool({"verify", path, "--public-key", m_dir / "missing.pem"}), 0);
    // Relies on MakeArchive giving the same bytes each time it is called with the same size.
    EXPECT_EQ(Velmoran::Testing::ReadBytes(path), MakeArchive(1000)) << "failed commands leave the file alone";
    EXPECT_EQ(Tool({"verify", m_dir / "missing.drq"}), 1);
    // Empty output sets a file that could not be checked apart from an unsigned archive, which
    // prints 0 with the same exit status 1.
    EXPECT_EQ(m_output, "") << "nothing was checked, so no result";
}

} // namespace
