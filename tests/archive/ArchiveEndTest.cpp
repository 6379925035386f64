// Where an archive ends when its tables, or one of them, are compressed and other bytes surround
// it: behind user data, in front of a signature block or of a single stray byte. Every file must read back
// and the signature check must cover exactly the archive.
#include "ArchiveFixtures.h"
#include "SignedArchive.h"
#include "archive/ArchiveInternal.h"
#include "archive/IODRQFileUnit.h"
#include "core/File.h"
#include "core/IOFileUnit.h"

#include <gtest/gtest.h>

using Velmoran::Testing::Bytes;

namespace
{

// Builds archives whose end is not simply the end of the file, then opens them, reads their files
// back and compares the signature verdict. The first test takes ready-made fixtures, puts an
// optional user-data header in front and an optional trailer behind, and asks both the library and
// `drqtool` about the result. The second lets the library write the archive, checks the size
// stored in its header against the bytes on disk, signs it and authenticates it in process. In
// both, the header position found or chosen earlier must be handed to the signing step, and an
// archive is closed before its file is read or rewritten.
enum class Trailer
{
    k_none,
    k_signature,
    k_oneByte,
};

struct EndCase
{
    // Names both the bytes to load and the list of files that must read back from them.
    const char* m_fixture;
    std::uint32_t m_headerPosition; // 0, or 512 behind a user-data header
    Trailer m_trailer;
    const char* m_verify; // what `drqtool verify` prints
};

// The archive moved behind a user-data header at 0 that points at headerPosition.
Bytes BehindUserData(const Bytes& archive, std::uint32_t headerPosition)
{
    // The position must be at least 12, since three 32-bit fields are stored at the front and 12
    // is subtracted below. For 512 the fields hold the magic, 500 and 512, and the archive's first
    // byte lands at offset 512.
    Bytes out(headerPosition, 0x55);
    Velmoran::StoreLittle32(out.data(), Velmoran::Darqa::k_userDataMagic);
    Velmoran::StoreLittle32(out.data() + 4, headerPosition - 12);
    Velmoran::StoreLittle32(out.data() + 8, headerPosition);
    out.insert(out.end(), archive.begin(), archive.end());
    return out;
}

TEST(ArchiveEnd, CompressedTablesEndAtTheStoredArchiveSize)
{
    ASSERT_TRUE(Velmoran::Testing::ArchiveFixtures::Get().Generated());
    Velmoran::Testing::TempDir dir;
    const Velmoran::Testing::SigningKey key(dir, 2048);
    const EndCase cases[] = {
        {"end_zlib_tables", 512, Trailer::k_none, "0\n"},
        {"end_zlib_tables", 0, Trailer::k_signature, "5\n"},
        {"end_zlib_tables", 512, Trailer::k_signature, "5\n"},
        {"end_zlib_extended_tables", 0, Trailer::k_signature, "5\n"},
        {"end_zlib_tables", 0, Trailer::k_oneByte, "0\n"},
        {"end_raw_tables", 512, Trailer::k_signature, "5\n"},
        {"end_raw_tables", 0, Trailer::k_none, "0\n"},
        // A raw hash table says nothing of the block table behind it; only the header's size does.
        {"end_raw_hash_zlib_block", 512, Trailer::k_signature, "5\n"},
        {"end_raw_hash_zlib_block", 0, Trailer::k_signature, "5\n"},
        {"end_raw_hash_zlib_block", 512, Trailer::k_none, "0\n"},
        {"end_raw_hash_zlib_block", 0, Trailer::k_oneByte, "0\n"},
        {"end_raw_hash_zlib_extended_block", 512, Trailer::k_signature, "5\n"},
        {"end_zlib_hash_raw_block", 512, Trailer::k_signature, "5\n"},
        {"end_zlib_hash_raw_block", 0, Trailer::k_oneByte, "0\n"},
    };
    for (const EndCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.m_fixture) + " at " + std::to_string(c.m_headerPosition) + " trailer " +
                     std::to_string(int(c.m_trailer)));
        // Loaded afresh for every case, so a prefix or trailer from one case never reaches the
        // next.
        Bytes bytes = Velmoran::Testing::ReadBytes(Velmoran::Testing::ArchiveFixtures::Get().Path(c.m_fixture));
        if (c.m_headerPosition != 0)
        {
            bytes = BehindUserData(bytes, c.m_headerPosition);
        }
        // The trailer goes on after the prefix, because signing takes the header's position within
        // the finished buffer.
        if (c.m_trailer == Trailer::k_signature)
        {
            bytes = Velmoran::Testing::Signed(key, bytes, c.m_headerPosition);
        }
        else if (c.m_trailer == Trailer::k_oneByte)
        {
            bytes.push_back(0xA7);
        }
        const std::string path = dir / "game.drq";
        Velmoran::Testing::WriteBytes(path, bytes);

        KFileArchiveHandle archive = nullptr;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
        Velmoran::Testing::ExpectFixtureReadsBack(archive, c.m_fixture);
        // Closed before the tool opens the same path, and before the next case overwrites it.
        EXPECT_TRUE(KFileCloseArchive(archive));

        const std::string output = dir / "verify.txt";
        Velmoran::Testing::RunTool(
            {VELMORAN_BINARY_DIR "/tools/drqtool/drqtool", "verify", path, "--public-key", key.PublicPath()},
            "/dev/null", output);
        // The verdict is judged by the printed text: 5 for the signed cases, 0 for those with no
        // trailer or one stray byte.
        EXPECT_EQ(Velmoran::Testing::ReadTextFile(output), c.m_verify);
    }
}

// The writer's own archives with compressed tables, behind user data or not, then signed: the
// header's archive size is what lets a reader find the block table and the signature block.
TEST(ArchiveEnd, WrittenArchivesWithCompressedTablesOpenAndVerifyWhenSigned)
{
    Velmoran::Testing::TempDir dir;
    const Velmoran::Testing::SigningKey key(dir, 2048);
    const Bytes text = Velmoran::Testing::ReadBytes(VELMORAN_TEST_DIR "/ArchiveEndTest.cpp");
    for (const std::uint32_t userData : {0u, 300u})
    {
        SCOPED_TRACE(userData);
        const std::string path = dir / "written.drq";
        Velmoran::IOUnit* unit = Velmoran::IOFileUnit::Create(
            path.c_str(), Velmoran::File::k_modeRead | Velmoran::File::k_modeWrite |
                              Velmoran::File::k_modeNoLock | Velmoran::File::k_modeCreateTruncate);
        ASSERT_NE(unit, nullptr);
        const KFileCreateParameters parameters{4096, 0, 1};
        KFileArchiveHandle archive = nullptr;
        ASSERT_TRUE(KFileCreateArchive(unit, path.c_str(), 0, userData, &archive, &parameters, 0));
        // Gives up only the test's own use of the unit; the archive goes on writing through it
        // until it is closed.
        Velmoran::IOUnit::ReleaseQuietly(unit);
        // Taken while the handle is still open, as the offsets into the written bytes and the
        // signing below depend on it.
        const std::uint64_t headerPosition = archive->m_headerPosition;
        for (const char* name : {"one.txt", "two\\three.txt"})
        {
            Velmoran::IODarqaUnit* file = nullptr;
            ASSERT_TRUE(
                KFileCreateFile(archive, name, std::uint32_t(text.size()), k_createCompressed, &file));
            EXPECT_TRUE(KFileWriteFile(file, text.data(), std::uint32_t(text.size())));
            // The release reports whether finishing the file worked, so its result is checked here
            // rather than dropped with the quiet form.
            EXPECT_TRUE(Velmoran::IOUnit::Release(file));
        }
        ASSERT_TRUE(KFileCloseArchive(archive));

        const Bytes written = Velmoran::Testing::ReadBytes(path);
        const std::uint32_t archiveSize = Velmoran::LoadLittle32(written.data() + headerPosition + 8);
        // The stored size counts from the header, not from the start of the file, so user data in
        // front must be added to reach the file's end.
        EXPECT_EQ(headerPosition + archiveSize, written.size());
        Velmoran::Testing::WriteBytes(path, Velmoran::Testing::Signed(key, written, std::uint32_t(headerPosition)));

        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
        // Opening alone does not read the tables; they load on first use, so they are loaded here
        // before the flag is looked at.
        Velmoran::Darqa::LoadArchiveTables(archive);
        EXPECT_TRUE(archive->m_tablesCompressed);
        for (const char* name : {"one.txt", "two\\three.txt"})
        {
            Bytes contents;
            EXPECT_TRUE(Velmoran::Testing::LoadArchivedFile(archive, name, &contents)) << name;
            // Compared inside a plain truth check, so a mismatch does not print both whole
            // buffers.
            EXPECT_TRUE(contents == text) << name;
        }
        std::uint32_t result = 0;
        EXPECT_TRUE(KFileAuthenticateArchiveEx(archive, &result, key.Modulus().data(),
                                               std::uint32_t(key.Modulus().size()), key.Exponent().data(),
                                               std::uint32_t(key.Exponent().size()), nullptr));
        EXPECT_EQ(result, k_authenticationPassed);
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

} // namespace
