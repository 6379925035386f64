// Changes an archive must refuse before it writes a byte: an archive whose "(listfile)" exists but
// does not read (a rewrite would forget every listed name), an archive opened for reading, and
// new files under the reserved names. Each leaves the archive's bytes and its special files as
// they were.
#include "ArchiveFixtures.h"

#include "archive/ArchiveInternal.h"
#include "archive/ArchiveNamesInternal.h"
#include "archive/IODRQFileUnit.h"
#include "core/File.h"

#include <gtest/gtest.h>

using Velmoran::Testing::Bytes;

namespace
{

// Works on copies of the generated fixtures and keeps their original bytes, so a test can prove a
// refusal by comparing the file afterwards. Changes are tried both through drqtool and through the
// library.
class ArchiveChangeRefused : public ::testing::Test
{
protected:
    // A private copy of a fixture's archive, so that a change that wrongly goes through cannot
    // spoil the fixture for other tests.
    std::string Copy(const std::string& fixture)
    {
        EXPECT_TRUE(Velmoran::Testing::ArchiveFixtures::Get().Generated());
        const std::string path = m_dir / (fixture + ".drq");
        m_original = Velmoran::Testing::ReadBytes(Velmoran::Testing::ArchiveFixtures::Get().Path(fixture));
        Velmoran::Testing::WriteBytes(path, m_original);
        return path;
    }

    // Puts the path of the built drqtool in front of the arguments. The tests take a result of 1
    // as the tool's refusal.
    int Tool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), VELMORAN_BINARY_DIR "/tools/drqtool/drqtool");
        return Velmoran::Testing::RunTool(arguments);
    }

    Velmoran::Testing::TempDir m_dir;
    // Replaced by each Copy, so it always belongs to the archive copied last.
    Bytes m_original;
};

TEST_F(ArchiveChangeRefused, UnreadableListfileRefusesTheFirstChange)
{
    const std::string path = Copy("damaged_listfile");
    const std::string added = m_dir / "added.txt";
    Velmoran::Testing::WriteTextFile(added, "a new file\n");

    // The argument pairs the name inside the archive with the file on disk, joined by an equals
    // sign.
    EXPECT_EQ(Tool({"add", path, "new.txt=" + added}), 1);
    EXPECT_TRUE(Velmoran::Testing::ReadBytes(path) == m_original) << "drqtool add changed the archive";

    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, k_openForWriting, &archive));
    Velmoran::IODarqaUnit* file = nullptr;
    EXPECT_FALSE(KFileCreateFile(archive, "new.txt", 4, 0, &file));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_UNIT_FAILED);
    // The result counts removed files, so 0 is the refusal.
    EXPECT_EQ(KFileRemoveFile(archive, "kept\\one.txt", 0), 0u);
    // A refused change must give back its use of the archive's name set; a remaining user would
    // mean that the failure path kept it.
    EXPECT_EQ(Velmoran::Darqa::GetArchiveNameUsers(archive), 0u);
    Velmoran::Testing::ExpectFixtureReadsBack(archive, "damaged_listfile");
    EXPECT_TRUE(KFileCloseArchive(archive));
    // Compared again after closing, because a change that was only held in memory could still be
    // written at that point.
    EXPECT_TRUE(Velmoran::Testing::ReadBytes(path) == m_original);
}

TEST_F(ArchiveChangeRefused, CompactTablesKeepTheHashTableWhenTheListfileDoesNotRead)
{
    Velmoran::Testing::ScopedArchive archive;
    // Opens the fixture itself instead of a copy, as this test changes nothing. Opening must
    // succeed and the files must still be found although the names cannot be read.
    ASSERT_TRUE(archive.Open("damaged_listfile", 0, k_openCompactTables));
    Velmoran::Testing::ExpectFixtureReadsBack(archive.Get(), "damaged_listfile");
}

TEST_F(ArchiveChangeRefused, ArchiveOpenedForReadingKeepsItsSpecialFiles)
{
    const std::string path = Copy("end_zlib_tables");
    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    // The second round shows that the first refusal left nothing behind that would let the same
    // change through.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        Velmoran::IODarqaUnit* file = nullptr;
        EXPECT_FALSE(KFileCreateFile(archive, "new.txt", 4, 0, &file));
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_UNIT_FAILED);
        EXPECT_EQ(KFileRemoveFile(archive, "end\\text.txt", 0), 0u);
        EXPECT_EQ(Velmoran::Darqa::GetArchiveNameUsers(archive), 0u) << "a name-set user leaked";
        // Looked up after the refusals, because a change that had begun could have dropped these
        // files before it failed.
        for (const char* special : {"(listfile)", "(attributes)"})
        {
            EXPECT_EQ(KFileHasFile(archive, special, 0, nullptr), k_lookupInArchive) << special;
        }
    }
    Velmoran::Testing::ExpectFixtureReadsBack(archive, "end_zlib_tables");
    EXPECT_TRUE(KFileCloseArchive(archive));
    EXPECT_TRUE(Velmoran::Testing::ReadBytes(path) == m_original);
}

TEST_F(ArchiveChangeRefused, ReservedNamesAreNoNewFiles)
{
    const std::string path = Copy("end_zlib_tables");
    const std::string added = m_dir / "added.txt";
    Velmoran::Testing::WriteTextFile(added, "a new file\n");
    // The last two differ from the reserved names in case only and must be refused as well.
    const char* const reserved[] = {"(listfile)", "(attributes)", "(signature)", "(LISTFILE)", "(Signature)"};
    for (const char* name : reserved)
    {
        SCOPED_TRACE(name);
        // The permitted first.txt comes before the reserved name. Unchanged bytes therefore show
        // that the names are checked before the first file is added.
        EXPECT_EQ(Tool({"add", path, "first.txt=" + added, std::string(name) + "=" + added}), 1);
        EXPECT_TRUE(Velmoran::Testing::ReadBytes(path) == m_original);
        const std::string created = m_dir / "created.drq";
        EXPECT_EQ(Tool({"create", created, std::string(name) + "=" + added}), 1);
        // A refused create must not leave an empty or partial archive either.
        EXPECT_FALSE(Velmoran::File::Exists(created.c_str()));
    }

    KFileArchiveHandle archive = nullptr;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, k_openForWriting, &archive));
    Velmoran::IODarqaUnit* source = nullptr;
    // Serves as the source for the copy attempts below, and is released before the archive is
    // closed.
    ASSERT_TRUE(KFileOpenFile(archive, "end\\text.txt", 0, &source));
    for (const char* name : reserved)
    {
        SCOPED_TRACE(name);
        Velmoran::IODarqaUnit* file = nullptr;
        EXPECT_FALSE(KFileCreateFile(archive, name, 4, k_createCompressed, &file));
        // The archive is open for writing, so the error must blame the name, unlike
        // KFILE_ERROR_UNIT_FAILED in the tests above.
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(KFileCreateDeleteMarker(archive, name));
        EXPECT_FALSE(KFileCopyFile(source, archive, name, 0));
    }
    Velmoran::IOUnit::ReleaseQuietly(source);
    EXPECT_TRUE(KFileCloseArchive(archive));
    EXPECT_TRUE(Velmoran::Testing::ReadBytes(path) == m_original) << "a refused name started a rewrite";
}

} // namespace
