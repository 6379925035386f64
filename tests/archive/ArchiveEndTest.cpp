// Where an archive ends when its tables are compressed and other bytes surround it: behind user
// data, in front of a signature block or of a single stray byte. Every file must read back and
// the signature check must cover exactly the archive.
#include "ArchiveFixtures.h"
#include "SignedArchive.h"

#include <gtest/gtest.h>

using VelmoranTest::Bytes;

namespace
{

enum class Trailer
{
    k_none,
    k_signature,
    k_oneByte,
};

struct EndCase
{
    const char* m_fixture;
    std::uint32_t m_headerPosition; // 0, or 512 behind a user-data header
    Trailer m_trailer;
    const char* m_verify; // what `drqtool verify` prints
};

// The archive moved behind a user-data header at 0 that points at headerPosition.
Bytes BehindUserData(const Bytes& archive, std::uint32_t headerPosition)
{
    Bytes out(headerPosition, 0x55);
    Velmoran::StoreLittle32(out.data(), Velmoran::Darqa::k_userDataMagic);
    Velmoran::StoreLittle32(out.data() + 4, headerPosition - 12);
    Velmoran::StoreLittle32(out.data() + 8, headerPosition);
    out.insert(out.end(), archive.begin(), archive.end());
    return out;
}

TEST(ArchiveEnd, CompressedTablesEndAtTheStoredArchiveSize)
{
    ASSERT_TRUE(VelmoranTest::ArchiveFixtures::Get().Generated());
    VelmoranTest::TempDir dir;
    const VelmoranTest::SigningKey key(dir, 2048);
    const EndCase cases[] = {
        {"end_zlib_tables", 512, Trailer::k_none, "0\n"},
        {"end_zlib_tables", 0, Trailer::k_signature, "5\n"},
        {"end_zlib_tables", 512, Trailer::k_signature, "5\n"},
        {"end_zlib_extended_tables", 0, Trailer::k_signature, "5\n"},
        {"end_zlib_tables", 0, Trailer::k_oneByte, "0\n"},
        {"end_raw_tables", 512, Trailer::k_signature, "5\n"},
        {"end_raw_tables", 0, Trailer::k_none, "0\n"},
    };
    for (const EndCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_fixture) + " at " + std::to_string(c.m_headerPosition) + " trailer " +
                     std::to_string(int(c.m_trailer)));
        Bytes bytes = VelmoranTest::ReadBytes(VelmoranTest::ArchiveFixtures::Get().Path(c.m_fixture));
        if (c.m_headerPosition != 0)
        {
            bytes = BehindUserData(bytes, c.m_headerPosition);
        }
        if (c.m_trailer == Trailer::k_signature)
        {
            bytes = VelmoranTest::Signed(key, bytes, c.m_headerPosition);
        }
        else if (c.m_trailer == Trailer::k_oneByte)
        {
            bytes.push_back(0xA7);
        }
        const std::string path = dir / "game.drq";
        VelmoranTest::WriteBytes(path, bytes);

        KFileArchiveHandle archive = nullptr;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
        VelmoranTest::ExpectFixtureReadsBack(archive, c.m_fixture);
        EXPECT_TRUE(KFileCloseArchive(archive));

        const std::string output = dir / "verify.txt";
        VelmoranTest::RunTool(
            {VELMORAN_BINARY_DIR "/tools/drqtool/drqtool", "verify", path, "--public-key", key.PublicPath()},
            "/dev/null", output);
        EXPECT_EQ(Velmoran::Testing::ReadTextFile(output), c.m_verify);
    }
}

} // namespace
