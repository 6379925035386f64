/*
 * Runs the prepatcher over small archives built for each case and compares its status, its detail
 * and the files it leaves behind. Constructing a Prepatcher carries out the whole list, so a test
 * prepares the folder first, then constructs, then reads the results. The fixture gives each patch
 * a numbered folder of its own, and the prepatcher works in the folder that holds the archive.
 * Archives are signed with the build key, which is why the tests begin with the skip for a missing
 * key. The read-only folder case may run twice, the second time as nobody.
 */
#include "installer/app/PrepatcherInternal.h"

#include "tests/support/BuildKey.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using Glint::Prepatcher;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::ArchivedFile;

// Archived names use backslashes; on disk this becomes Tool.app/Contents/MacOS/Tool. Its script
// climbs three levels from its own folder, through Contents and Tool.app, and so writes "ran"
// beside patch.DRQ.
const char* const k_runner = "Tool.app\\Contents\\MacOS\\Tool";

// Polls every 10 ms for at most 3000 rounds, about 30 seconds. The last look after the loop also
// counts a file that appeared during the final sleep.
bool WaitForFile(const std::string& path)
{
    // Only ends a hang: the launched program runs as soon as it is started.
    for (int i = 0; i < 3000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
}

// Keeps the permission bits together with set-user, set-group and sticky. A failed stat gives 0,
// which equals none of the modes the tests expect.
mode_t Mode(const std::string& path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class PrepatcherTest : public ::testing::Test
{
protected:
    // A fresh folder holding "patch.DRQ": the files, "prepatch.lst" with the list, signed.
    std::string MakePatch(const std::string& list, bool sign = true) { return MakePatchIn(m_dir, list, sign); }
    // Takes the parent folder so that a patch can also be put where nobody can reach it. The
    // counter names the folders case0, case1 and so on, so files left by one case cannot satisfy
    // the next.
    std::string MakePatchIn(const TempDir& parent, const std::string& list, bool sign = true)
    {
        const std::string folder = parent / ("case" + std::to_string(m_cases++));
        MakeFolders(folder);
        const std::string archive = folder + "/patch.DRQ";
        std::vector<ArchivedFile> files = {
            {"a.txt", "alpha"},
            {"b.txt", "beta"},
            {"Installer.app\\Contents\\MacOS\\Installer", "#!/bin/sh\n"},
            {"Installer.app\\Contents\\Info.plist", "<plist/>"},
            {k_runner, "#!/bin/sh\necho ran > \"$(dirname \"$0\")/../../../ran\"\n"},
            {"prepatch.lst", list},
        };
        Velmoran::Testing::MakeArchive(archive, files);
        // Signing follows building because the signature lies behind the archive's end and has to
        // cover the finished file.
        if (sign)
            Velmoran::Testing::SignWithBuildKey(archive);
        // Leaves patch.DRQ as the folder's only entry, which the read-only folder test counts on.
        fs::remove_all(archive + ".sources");
        return archive;
    }

    TempDir m_dir;
    int m_cases = 0;
};

TEST_F(PrepatcherTest, TheListIsCarriedOutLineByLine)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    // Names in present and absent are relative to the case's folder and use slashes, while the
    // list itself may use backslashes.
    struct Case
    {
        const char* label;
        std::string list;
        uint32_t flags;
        int32_t status;
        std::string detail; // "<archive>" or "<folder>" stand for those paths
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Status 1 is a run carried to its end, 7 a failed execute, 8 a failed extract and 9 a failed
    // delete. Failures stop at their line: with a.txt, missing.txt and b.txt to extract, a.txt
    // stays, the second line gives 8 with the archive as detail, and b.txt is never reached. Names
    // that leave the folder are reported just as the list spells them.
    const Case cases[] = {
        {"a last line without CR LF is not carried out", "extract a.txt\r\nextract b.txt", 0, 1, "", {"a.txt"}, {"b.txt"}},
        {"keywords only at the start, with their blank",
         " extract a.txt\r\nextracta.txt\r\nEXTRACT a.txt\r\nnote: extract a.txt\r\nextract\tb.txt\r\n",
         0,
         1,
         "",
         {},
         {"a.txt", "b.txt"}},
        {"deleting what is not there succeeds", "delete missing.txt\r\n", 0, 1, "", {}, {}},
        {"deleting what is there", "extract a.txt\r\ndelete a.txt\r\n", 0, 1, "", {}, {"a.txt"}},
        {"a missing archived file stops the run, earlier files stay",
         "extract a.txt\r\nextract missing.txt\r\nextract b.txt\r\n",
         0,
         8,
         "<archive>",
         {"a.txt"},
         {"b.txt"}},
        {"an extract without a name", "extract \r\nextract a.txt\r\n", 0, 8, "", {}, {"a.txt"}},
        {"a name above the folder", "extract ..\\a.txt\r\n", 0, 8, "..\\a.txt", {}, {}},
        {"an absolute name", "extract /a.txt\r\n", 0, 8, "/a.txt", {}, {}},
        {"a delete above the folder", "delete ../patch.DRQ\r\n", 0, 9, "../patch.DRQ", {}, {}},
        {"a delete without a name", "delete \r\n", 0, 9, "", {}, {}},
        {"an execute without a name", "execute \r\n", 0, 7, "", {}, {}},
        {"an execute of nothing", "execute Missing.app\r\n", 0, 7, "<folder>Missing.app", {}, {}},
        {"extracts skipped", "extract a.txt\r\n", Glint::k_prepatchSkipExtract, 1, "", {}, {"a.txt"}},
        {"deletes skipped", "extract a.txt\r\ndelete a.txt\r\n", Glint::k_prepatchSkipDelete, 1, "", {"a.txt"}, {}},
        {"executes skipped", std::string("extract ") + k_runner + "\r\nexecute Tool.app\r\n",
         Glint::k_prepatchSkipExecute, 1, "", {"Tool.app/Contents/MacOS/Tool"}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string archive = MakePatch(c.list);
        // Folder() ends with a slash, so the expected path needs one too; names are then simply
        // appended.
        const std::string folder = fs::path(archive).parent_path().string() + "/";
        const Prepatcher run(archive, c.flags);
        EXPECT_EQ(run.Status(), c.status);
        // "<folder>" is 8 characters long, so "<folder>Missing.app" turns into the case's folder
        // followed by "Missing.app".
        std::string detail = c.detail;
        if (detail == "<archive>")
            detail = archive;
        else if (detail.starts_with("<folder>"))
            detail = folder + detail.substr(8);
        EXPECT_EQ(run.Detail(), detail);
        EXPECT_EQ(run.Folder(), folder);
        for (const std::string& name : c.present)
            EXPECT_TRUE(fs::exists(folder + name)) << name;
        for (const std::string& name : c.absent)
            EXPECT_FALSE(fs::exists(folder + name)) << name;
        EXPECT_TRUE(fs::exists(archive));
        // m_dir is the parent of the case's folder, where "..\a.txt" would land if it were
        // followed.
        EXPECT_FALSE(fs::exists(m_dir / "a.txt"));
        EXPECT_FALSE(fs::exists(folder + "ran"));
    }
}

TEST_F(PrepatcherTest, ABundleLandsRunnableAndIsLaunched)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    const std::string archive = MakePatch("extract Installer.app\\Contents\\MacOS\\Installer\r\n"
                                          "extract Installer.app\\Contents\\Info.plist\r\n" +
                                          std::string("extract ") + k_runner + "\r\nexecute Tool.app\r\n");
    const Prepatcher run(archive, 0);
    EXPECT_EQ(run.Status(), Glint::k_prepatchDone);
    EXPECT_EQ(run.Detail(), "");
    const std::string folder = run.Folder();
    EXPECT_EQ(ReadTextFile(folder + "Installer.app/Contents/MacOS/Installer"), "#!/bin/sh\n");
    // The file under Contents/MacOS must come out executable and the property list must not. The
    // execute line depends on this, since the tool it starts was itself just extracted.
    EXPECT_EQ(Mode(folder + "Installer.app/Contents/MacOS/Installer"), 0755u);
    EXPECT_EQ(Mode(folder + "Installer.app/Contents/Info.plist"), 0644u);
    // The launched tool runs on its own, so its file may appear only after the constructor has
    // returned.
    EXPECT_TRUE(WaitForFile(folder + "ran"));
}

TEST_F(PrepatcherTest, AFileThatCannotBeWrittenFailsTheRun)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    struct Case
    {
        const char* label;
        std::string list;
        const char* blocker; // made as a file before the run
        bool blockerIsFolder;
        const char* target;
    };
    // In the first case Installer.app is a plain file, so no folder can be made for Info.plist. In
    // the second a folder already has the name a.txt. The detail is the full path on disk that
    // could not be written, unlike a file missing from the archive, where it is the archive.
    const Case cases[] = {
        {"a file where its folder belongs", "extract Installer.app\\Contents\\Info.plist\r\nextract a.txt\r\n",
         "Installer.app", false, "Installer.app/Contents/Info.plist"},
        {"a folder where the file belongs", "extract a.txt\r\nextract b.txt\r\n", "a.txt", true, "a.txt"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string archive = MakePatch(c.list);
        const std::string folder = fs::path(archive).parent_path().string() + "/";
        if (c.blockerIsFolder)
            MakeFolders(folder + c.blocker);
        else
            WriteTextFile(folder + c.blocker, "in the way");
        const Prepatcher run(archive, 0);
        EXPECT_EQ(run.Status(), Glint::k_prepatchExtractFailed);
        EXPECT_EQ(run.Detail(), folder + c.target);
        // In the second case b.txt stands after the failing line and must not be reached.
        EXPECT_FALSE(fs::exists(folder + "b.txt"));
    }
}

// Root writes into any folder, so as root the run is made again as nobody.
TEST_F(PrepatcherTest, AFolderTheUserMayNotWriteFailsTheRun)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    const char* const k_archiveVariable = "VELMORAN_PREPATCH_READ_ONLY_ARCHIVE";
    // Shared by the direct run and the one made as nobody, so both expect the same result.
    const auto check = [](const std::string& archive)
    {
        const std::string folder = fs::path(archive).parent_path().string() + "/";
        const Prepatcher run(archive, 0);
        EXPECT_EQ(run.Status(), Glint::k_prepatchExtractFailed);
        EXPECT_EQ(run.Detail(), folder + "a.txt");
        EXPECT_FALSE(fs::exists(folder + "a.txt"));
    };
    // Second run: the first has already built the archive and locked its folder, and passes the
    // archive's path in the variable.
    if (const char* archive = std::getenv(k_archiveVariable))
    {
        ASSERT_NE(geteuid(), 0u);
        check(archive);
        return;
    }
    const TempDir shared(true);
    const std::string archive = MakePatchIn(shared, "extract a.txt\r\nextract b.txt\r\n");
    const std::string folder = fs::path(archive).parent_path().string();
    // The archive must stay readable to nobody, or the run would fail at opening instead of at
    // extracting.
    ASSERT_EQ(chmod(archive.c_str(), 0644), 0);
    // 0555 lets others list and enter the folder but create nothing in it. This comes after the
    // archive is built, as building needs to write there.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    // An ordinary user is already bound by the folder's mode, so no second run is needed.
    if (geteuid() != 0)
    {
        check(archive);
        return;
    }
    const auto result = Velmoran::Testing::RunTestAsNobody(
        shared, "PrepatcherTest.AFolderTheUserMayNotWriteFailsTheRun", k_archiveVariable, archive);
    EXPECT_EQ(result.status, 0) << result.output;
    // Counts every entry, so a partly written or temporary file left behind would fail here as
    // well as a.txt.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "only patch.DRQ";
}

TEST_F(PrepatcherTest, AnArchiveNotProvenSignedIsNotRead)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    // The delete comes first, so a surviving victim.txt shows that not even the first line was
    // carried out.
    const std::string list = "delete victim.txt\r\nextract a.txt\r\n";
    struct Case
    {
        const char* label;
        bool sign;
        bool flip;
    };
    const Case cases[] = {{"unsigned", false, false}, {"one byte changed", true, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string archive = MakePatch(list, c.sign);
        const std::string folder = fs::path(archive).parent_path().string() + "/";
        WriteTextFile(folder + "victim.txt", "kept");
        if (c.flip)
        {
            // A byte of the signature behind the archive's end: the archive still opens.
            const auto at = static_cast<std::streamoff>(fs::file_size(archive) - 10);
            // Opening for both reading and writing keeps the file's contents; for writing alone it
            // would be emptied.
            std::fstream bytes(archive, std::ios::in | std::ios::out | std::ios::binary);
            bytes.seekg(at);
            const char old = static_cast<char>(bytes.get());
            // A file stream has one position for reading and writing, and get() moved it on by
            // one. Without going back, the next byte would be overwritten instead.
            bytes.seekp(at);
            // Flipping one bit changes the byte whatever its value was. The stream closes at the
            // end of this block, so the change is on disk before the prepatcher opens the archive.
            bytes.put(static_cast<char>(old ^ 0x01));
        }
        const Prepatcher run(archive, 0);
        // A missing signature and a wrong one give the same status, and the detail names the
        // archive in both cases.
        EXPECT_EQ(run.Status(), Glint::k_prepatchNotSigned);
        EXPECT_EQ(run.Detail(), archive);
        EXPECT_TRUE(fs::exists(folder + "victim.txt"));
        EXPECT_FALSE(fs::exists(folder + "a.txt"));
    }
}

TEST_F(PrepatcherTest, AnArchiveThatIsMissingOrHasNoList)
{
    VELMORAN_SKIP_WITHOUT_BUILD_KEY();
    const std::string missing = m_dir / "missing.DRQ";
    const Prepatcher none(missing, 0);
    // A file that is not there has a status of its own and is not reported as unsigned.
    EXPECT_EQ(none.Status(), Glint::k_prepatchCannotOpen);
    EXPECT_EQ(none.Detail(), missing);

    const std::string archive = m_dir / "nolist.DRQ";
    Velmoran::Testing::MakeArchive(archive, {{"a.txt", "alpha"}});
    // Signed so that the run gets past the signature check and fails only on the absent
    // prepatch.lst.
    Velmoran::Testing::SignWithBuildKey(archive);
    const Prepatcher noList(archive, 0);
    EXPECT_EQ(noList.Status(), Glint::k_prepatchNoList);
    EXPECT_EQ(noList.Detail(), archive);
}

} // namespace
