// The clean-up and open-archives sections against golden text, over a real game folder and real
// archives made with drqtool.
#include "installer/patcher/CleanupSectionsInternal.h"
#include "installer/services/FileUtilities.h"

#include "tests/patcher/PlannerEntries.h"
#include "tests/patcher/SectionOutput.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/FaultInjectingFileLayer.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::MakeArchive;
using Velmoran::Testing::MakeChannels;
using Velmoran::Testing::SectionOutput;

namespace
{

const char* const k_kdbLines = R"(  <!-- cleaning up KDBs -->
  <target location="user">
    <create_folder path="Cache" conflict="overlay_folders" uninstall="recursive" />
    <delete type="recursive_folder" path="Cache\KDB" optional="1" />
    <create_folder path="Cache\KDB\enUS" uninstall="recursive" />
    <delete type="recursive_folder" path="Data\enUS\KDB" optional="1" />
    <create_folder path="Cache\KDB\deDE" uninstall="recursive" />
    <delete type="recursive_folder" path="Data\deDE\KDB" optional="1" />
  </target>
)";

// Only files named *.Temporary or *.Trash are deleted, however deep, trash only while a non-link
// object is at its name without ".Trash"; folders are searched and never deleted, and a link to
// a folder elsewhere is not entered.
TEST(CleanupSection, LeftOverFilesAndCaches)
{
    TempDir dir;
    SectionOutput out(dir);
    const std::string game = out.GameNative();
    MakeFolders(game + "/a/b/c");
    WriteTextFile(game + "/a/b/c/x", "back in place");
    WriteTextFile(game + "/a/b/c/x.TRASH", "12345");
    WriteTextFile(game + "/a/save", "a save");
    WriteTextFile(game + "/a/save.20261219.Trash", "maybe the only copy of save.20261219");
    WriteTextFile(game + "/a/lost.Trash", "maybe the only copy of lost");
    ASSERT_EQ(symlink("save", (game + "/a/linked").c_str()), 0);
    WriteTextFile(game + "/a/linked.Trash", "not beside its object");
    WriteTextFile(game + "/a/.Trash", "names no object");
    MakeFolders(game + "/y.Temporary");
    WriteTextFile(game + "/Temporary", "1");
    WriteTextFile(game + "/a/keep.txt", "1");
    MakeFolders(dir / "outside");
    WriteTextFile(dir / "outside/z.Temporary", "1");
    ASSERT_EQ(symlink((dir / "outside").c_str(), (game + "/a/elsewhere").c_str()), 0);
    const ChannelTable channels = MakeChannels({"base", "enUS", "deDE", "prln"});

    EXPECT_EQ(out.Run([&](LineWriter& writer) { return WriteCleanupSection(writer, out.Game(), channels); }),
              std::string(R"(  <!-- deleting left-over temporary files -->
  <target location="root">
   <delete path="{GAME}a\b\c\x.TRASH" /><!--  5 -->
  </target>
)") + k_kdbLines);

    // Without a game folder only the caches are cleaned.
    const std::string missing = out.Game() + "Missing\\";
    EXPECT_EQ(out.Run([&](LineWriter& writer) { return WriteCleanupSection(writer, missing, channels); }),
              k_kdbLines);
}

// The walk writes its lines itself: a write of them that fails does not stop the section, and the
// section says so as a warning.
TEST(CleanupSection, ALeftOverLineThatCannotBeWrittenIsAWarning)
{
    using Velmoran::Testing::FaultInjectingFileLayer;
    TempDir dir;
    SectionOutput out(dir);
    // Enough lines that the writer's buffer is written out while the walk runs.
    for (int i = 0; i < 100; ++i)
        WriteTextFile(out.GameNative() + "/leftover-" + std::to_string(i) + ".Temporary", "1");
    const ChannelTable channels = MakeChannels({"base", "enUS"});
    FaultInjectingFileLayer::Install();
    bool failed = false;
    FaultInjectingFileLayer::SetHook(
        [&](const Velmoran::File::FileStackRequest& request, int32_t* code)
        {
            if (request.operation != Velmoran::File::k_opWrite &&
                request.operation != Velmoran::File::k_opWriteAt)
                return false;
            *code = 28; // no space left
            return !std::exchange(failed, true);
        });
    InstallerStatus status;
    out.Run([&](LineWriter& writer) { return WriteCleanupSection(writer, out.Game(), channels); }, status);
    FaultInjectingFileLayer::Disarm();
    EXPECT_TRUE(failed);
    EXPECT_EQ(status.m_severity, k_severityWarning) << status;
    EXPECT_NE(status.m_message.find("ErrorWriting"), std::string::npos) << status;
}

class OpenArchivesSection : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (KFileArchiveHandle archive : m_archives)
            KFileCloseArchiveQuietly(archive);
    }

    // Opened by its internal-form name, as the generator opens the patch archives.
    void Open(const std::string& path)
    {
        MakeArchive(path, {{"patch.cmd", "Universal\r\n"}});
        KFileArchiveHandle archive = nullptr;
        ASSERT_TRUE(KFileOpenArchive(ToInternalPath(path).c_str(), 1000, 0, &archive)) << path;
        m_archives.push_back(archive);
    }

    std::string Write(int32_t& count)
    {
        std::vector<std::string> names;
        for (KFileArchiveHandle archive : m_archives)
            names.push_back(GetArchiveDisplayName(archive));
        return m_out.Run([&](LineWriter& writer) { return WriteOpenArchivesSection(writer, names, count); });
    }

    TempDir m_dir;
    SectionOutput m_out{m_dir};
    std::vector<KFileArchiveHandle> m_archives;
};

const char* const k_openHeader = R"(
  <!-- ======================================================================== -->
  <!-- Patching -->
  <!-- ======================================================================== -->
  <!-- Open patch archives -->
)";

// Partial archives 1, 2 and 4 beside the first patch archive: 1 and 2 are opened first, 4 is
// never looked at; every path is escaped.
TEST_F(OpenArchivesSection, PartialArchivesThenPatchArchives)
{
    const std::string folder = m_out.GameNative() + "/R&D";
    MakeFolders(folder);
    for (int n : {1, 2, 4})
        WriteTextFile(folder + "/orh-partial-" + std::to_string(n) + ".DRQ", "");
    Open(folder + "/first.DRQ");
    Open(m_out.GameNative() + "/second.exe");
    ASSERT_FALSE(HasFailure());

    int32_t count = 0;
    EXPECT_EQ(
        Write(count),
        std::string(k_openHeader) +
            R"(  <archive origin="root" channel="1" path="{GAME}R&amp;D\orh-partial-1.DRQ" signature="{PublicKey}">
  <archive origin="root" channel="1" path="{GAME}R&amp;D\orh-partial-2.DRQ" signature="{PublicKey}">
  <archive origin="root" channel="1" path="{GAME}R&amp;D\first.DRQ" signature="{PublicKey}">
  <archive origin="root" channel="1" path="{GAME}second.exe" signature="{PublicKey}">
)");
    EXPECT_EQ(count, 4);
}

TEST_F(OpenArchivesSection, CountsWhatItOpens)
{
    Open(m_out.GameNative() + "/a.DRQ");
    Open(m_out.GameNative() + "/b.DRQ");
    ASSERT_FALSE(HasFailure());
    int32_t count = 0;
    Write(count);
    EXPECT_EQ(count, 2);

    m_archives.clear();
    count = 0;
    EXPECT_EQ(Write(count), k_openHeader);
    EXPECT_EQ(count, 0);
}

} // namespace
