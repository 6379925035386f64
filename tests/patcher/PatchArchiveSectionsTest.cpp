// The backup-rebuild and patch-archive sections against golden text, over records filled the way
// the files-on-disk section and the archive scan leave them.
#include "installer/patcher/PatchArchiveSections.h"

#include "installer/engine/InstallerObjects.h"
#include "installer/services/SymbolTable.h"
#include "tests/patcher/PlannerEntries.h"
#include "tests/patcher/SectionOutput.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::AddEntry;
using VelmoranTest::MakeChannels;
using VelmoranTest::SectionOutput;

namespace
{

// Fills the records by hand and compares the text each section writes. Rebuild() reads the
// channels, the backup flags and the line sets; Patches() reads the channels, the commands and the
// file map, and takes the entries it has written out of that map. A test that calls Patches()
// twice therefore has to fill m_files again.
class ArchiveSections : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        // The sections also read process-wide state such as s_patcher, which tests change, so it
        // is reset before each test as well as after it.
        ResetPatcherStatics();
        // The file's extension in capitals completes the symbol name. No symbol is set for TTF, so
        // Fonts\new.ttf falls back to UnknownExtension and is announced as "files".
        InstallerLocalization->SetSymbol("MeaningOfExtensionBLP", "images");
        InstallerLocalization->SetSymbol("MeaningOfExtensionWAV", "sounds");
        InstallerLocalization->SetSymbol("UnknownExtension", "files");
        // The first %s takes the word for the extension and the second the archive's file name, as
        // in "Installing images into patch.DRQ". The Migrating text is for files carried over from
        // an earlier archive.
        InstallerLocalization->SetSymbol("Installing%sInto%s", "Installing %s into %s");
        InstallerLocalization->SetSymbol("Migrating%sInto%s", "Moving %s into %s");
    }
    void TearDown() override
    {
        ResetPatcherStatics();
    }

    // Each call returns the text of that call alone, so a test can add lines or change a setting
    // and call it again.
    std::string Rebuild()
    {
        return m_out.Run(
            [&](LineWriter& writer)
            { return WriteBackupRebuildSection(writer, m_channels, m_out.Game(), m_flags, m_lines); });
    }
    // Hands the section's status to the caller, for tests that expect it to fail; the overload
    // without a parameter expects success.
    std::string Patches(InstallerStatus& status)
    {
        return m_out.Run(
            [&](LineWriter& writer)
            { return WritePatchArchivesSection(writer, m_out.Game(), m_channels, m_commands, m_files); },
            status);
    }
    std::string Patches()
    {
        InstallerStatus status;
        std::string text = Patches(status);
        EXPECT_EQ(status, InstallerStatus());
        return text;
    }

    static PatchLine Line(const char* channel, const std::string& text) { return PatchLine{channel, text}; }

    TempDir m_dir;
    // Built from m_dir, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    SectionOutput m_out{m_dir};
    ChannelTable m_channels = MakeChannels({"base", "enUS", "deDE"});
    // Indexed like m_channels, so only enUS, slot 1, has a listed backup.
    LocaleBackupFlags m_flags = {0, 1, 0};
    PatchLineSets m_lines;
    PatchFileMap m_files;
    PatchCommands m_commands;
};

// The raw string starts with a line break, which is the blank line the section writes first. The
// header is written even when no archive is rebuilt.
const char* const k_rebuildHeader = R"(
    <!-- ======================================================================== -->
    <!-- Update (rebuild) backup.DRQ archives -->
    <!-- ======================================================================== -->
)";

// Copies alone rebuild nothing; a locale without a listed backup gets only its base-archive and
// disk lines; the base archive is opened for every locale once any revert line exists.
TEST_F(ArchiveSections, BackupRebuild)
{
    // Index 1 is enUS again. The line stays in m_lines, so it turns up in the second call, inside
    // the enUS backup archive.
    m_lines.perChannel[1].emplace("Docs\\keep.txt", Line("enUS", "      <copy enUS />"));
    EXPECT_EQ(Rebuild(), k_rebuildHeader);

    // The deDE line must not appear in the output, because the flag for deDE is 0 and its backup
    // archive is not opened.
    m_lines.backupPatchLines = {Line("enUS", "      <backup enUS />"), Line("deDE", "      <backup deDE />")};
    // There is no base line for enUS, yet its base archive is expected too, as an element with
    // nothing in it.
    m_lines.basePatchLines = {Line("deDE", "     <base deDE />")};
    // The line for "base" is repeated in the block of each locale; a locale's own line goes into
    // its own block alone.
    m_lines.diskPatchLines = {Line("base", "     <disk base />"), Line("enUS", "     <disk enUS />"),
                              Line("deDE", "     <disk deDE />")};
    // Each locale's block holds the backup archive with copy lines before backup lines, then the
    // base archive, then the disk lines. The base channel gets no block of its own.
    EXPECT_EQ(Rebuild(), std::string(k_rebuildHeader) + R"(    <!-- updating backup.DRQ -->
    <repack_into type="drq" options="type_and_creator/Q!rxOrh!" conflict="replace" container="Data\enUS\backup-enUS.DRQ">
     <archive origin="root" channel="0" path="{GAME}Data\enUS\backup-enUS.DRQ">
      <copy enUS />
      <backup enUS />
     </archive>
     <archive origin="root" channel="0" path="{GAME}Data\enUS\base-enUS.DRQ">
     </archive>
     <disk base />
     <disk enUS />
    </repack_into>
    <!-- updating backup.DRQ -->
    <repack_into type="drq" options="type_and_creator/Q!rxOrh!" conflict="replace" container="Data\deDE\backup-deDE.DRQ">
     <archive origin="root" channel="0" path="{GAME}Data\deDE\base-deDE.DRQ">
     <base deDE />
     </archive>
     <disk base />
     <disk deDE />
    </repack_into>
)");

    // The lines from above are still in place, so the flag alone reduces the output to the header.
    s_patcher->ignoreBackupDrq = 1;
    EXPECT_EQ(Rebuild(), k_rebuildHeader);
}

const char* const k_patchHeader = R"(
    <!-- ======================================================================== -->
    <!-- Update patch.DRQ archives -->
    <!-- ======================================================================== -->
)";

// Patch index 0 over both kinds of channel: delete markers, files carried over from two earlier
// archives (groups in the order of their first file), copy patches and patch groups by source
// archive in byte-wise order, one progress line per run of one extension. Loose files and
// channels outside the table are left in the map.
TEST_F(ArchiveSections, PatchArchivesOfEachChannel)
{
    // A deleted file becomes a marker of size 0 whose target is the container followed by the
    // file's path. The container ends with its own backslash, so nothing is put between them.
    AddEntry(m_files, "Sound\\gone.wav",
             {.channel = "enUS", .container = "Data\\enUS\\locale-enUS.DRQ\\", .deleted = 1});
    // m1.blp comes first, so the group of patch-2.DRQ is written ahead of that of patch.DRQ, and
    // m3.wav joins it although m2.blp lies between them. The change from blp to wav inside the
    // group calls for a second progress line.
    AddEntry(m_files, "Interface\\m1.blp", {.size = 11, .source = "Data\\patch-2.DRQ", .migrated = 1});
    AddEntry(m_files, "Interface\\m2.blp", {.size = 12, .source = "Data\\patch.DRQ", .migrated = 1});
    AddEntry(m_files, "Sound\\m3.wav", {.size = 13, .source = "Data\\patch-2.DRQ", .migrated = 1});
    // A patch file without a source has no old data to start from, so it is written as a copy
    // patch and not as a patch.
    AddEntry(m_files, "Fonts\\new.ttf", {.patchFile = "new.ttf", .size = 20});
    AddEntry(m_files, "Sound\\new.wav", {.patchFile = "new.wav", .size = 21});
    // 'A' sorts before 'a' in byte order, so the group of A.DRQ comes first although this entry
    // was added earlier. The '&' in the name must come out as an entity in both input0 and to.
    AddEntry(m_files, "World\\x&y.blp", {.patchFile = "x.ptc", .size = 30, .source = "Data\\a.DRQ"});
    AddEntry(m_files, "World\\z.blp", {.patchFile = "z.ptc", .size = 31, .source = "Data\\A.DRQ"});
    // Expected after z.blp, against the order of the two paths, with one progress line for each
    // extension.
    AddEntry(m_files, "World\\w.wav", {.patchFile = "w.ptc", .size = 32, .source = "Data\\A.DRQ"});
    // input0 is the path inside the source archive, while the target has the container in front of
    // it.
    AddEntry(m_files, "Sound\\l.wav",
             {.channel = "enUS",
              .container = "Data\\enUS\\locale-enUS.DRQ\\",
              .patchFile = "l.ptc",
              .size = 40,
              .source = "Data\\enUS\\locale-enUS.DRQ"});
    // Marked with hd, this is a loose file and belongs in no archive, so it has to survive the
    // call.
    AddEntry(m_files, "Readme.txt", {.patchFile = "r.ptc", .hd = 1});
    // frFR is not among the fixture's channels, so no block is written that could take this entry.
    AddEntry(m_files, "Sound\\f.wav", {.channel = "frFR", .patchFile = "f.ptc"});

    // The steps inside a block have a fixed order: delete markers, carried-over files, copy
    // patches, patches. Their headings appear even where a step has no files, as with the delete
    // markers of the base block. deDE is in the channel table but has no entries, so it gets no
    // block at all.
    EXPECT_EQ(Patches(), std::string(k_patchHeader) + R"(
    <!-- ====================================== -->
    <!-- Write patches to Data\patch.DRQ -->
    <!-- ====================================== -->
    <repack_into type="drq" options="type_and_creator/Q!rxOrh!" conflict="replace" container="Data\patch.DRQ">
     <!-- write delete markers -->
     <!-- migrate previous files -->
     <archive origin="target" channel="0" path="Data\patch-2.DRQ">
     <progress message="Moving images into patch.DRQ" />
      <repack type="drqcopy" input0="Interface\m1.blp" size="11?" />
     <progress message="Moving sounds into patch.DRQ" />
      <repack type="drqcopy" input0="Sound\m3.wav" size="13?" />
     </archive>
     <archive origin="target" channel="0" path="Data\patch.DRQ">
     <progress message="Moving images into patch.DRQ" />
      <repack type="drqcopy" input0="Interface\m2.blp" size="12?" />
     </archive>
     <!-- ========== apply patches ========== -->
     <!-- apply copypatches -->
     <progress message="Installing files into patch.DRQ" />
     <repack type="copypatch" input0_channel1="new.ttf" to="Fonts\new.ttf" size="20?" />
     <progress message="Installing sounds into patch.DRQ" />
     <repack type="copypatch" input0_channel1="new.wav" to="Sound\new.wav" size="21?" />
     <!-- apply patches to data from Data\A.DRQ -->
     <archive origin="target" channel="0" path="Data\A.DRQ">
      <progress message="Installing images into patch.DRQ" />
      <repack type="patch" input0="World\z.blp" input1="z.ptc" to="World\z.blp" size="31?" />
      <progress message="Installing sounds into patch.DRQ" />
      <repack type="patch" input0="World\w.wav" input1="w.ptc" to="World\w.wav" size="32?" />
     </archive>
     <!-- apply patches to data from Data\a.DRQ -->
     <archive origin="target" channel="0" path="Data\a.DRQ">
      <progress message="Installing images into patch.DRQ" />
      <repack type="patch" input0="World\x&amp;y.blp" input1="x.ptc" to="World\x&amp;y.blp" size="30?" />
     </archive>
    </repack_into>

    <!-- ====================================== -->
    <!-- Write patches to Data\enUS\patch-enUS.DRQ -->
    <!-- ====================================== -->
    <repack_into type="drq" options="type_and_creator/Q!rxOrh!" conflict="replace" container="Data\enUS\patch-enUS.DRQ">
     <!-- write delete markers -->
     <repack type="deletemarker" to="Data\enUS\locale-enUS.DRQ\Sound\gone.wav" size="0" />
     <!-- migrate previous files -->
     <!-- ========== apply patches ========== -->
     <!-- apply copypatches -->
     <!-- apply patches to data from Data\enUS\locale-enUS.DRQ -->
     <archive origin="target" channel="0" path="Data\enUS\locale-enUS.DRQ">
      <progress message="Installing sounds into patch-enUS.DRQ" />
      <repack type="patch" input0="Sound\l.wav" input1="l.ptc" to="Data\enUS\locale-enUS.DRQ\Sound\l.wav" size="40?" />
     </archive>
    </repack_into>
)");
    // Written entries are gone from the map, so what is left shows exactly which ones the section
    // passed over.
    std::vector<std::string> remaining;
    for (const auto& [target, entry] : m_files)
        remaining.push_back(target);
    EXPECT_EQ(remaining, (std::vector<std::string>{"Readme.txt", "Sound\\f.wav"}));
}

// From patch index 1 the archive is numbered; a missing earlier archive gets the warning, and a
// group whose file lies inside a container is read through a view, its text escaped like every
// other attribute.
TEST_F(ArchiveSections, NumberedArchiveWithView)
{
    // Index 1 stands for patch-2.DRQ, the number being the index plus one. The game folder has no
    // patch.DRQ yet, which is what brings up the warning.
    m_commands.patchIndex = 1;
    m_channels = MakeChannels({"base"});
    // The container holds an ampersand and quotes on purpose: it is written into the view
    // attributes and into the target, and unescaped it would break both.
    AddEntry(
        m_files, "a.blp",
        {.container = "Data\\R&D \"x\"\\", .patchFile = "a.ptc", .size = 5, .source = "Data\\common.DRQ"});
    // The four views are nested inside the source archive and in one another, so five closing tags
    // must follow the one file. The indentation does not show the nesting.
    const std::string expected = std::string(k_patchHeader) + R"(
    <!-- ====================================== -->
    <!-- Write patches to Data\patch-2.DRQ -->
    <!-- ====================================== -->
    <repack_into type="drq" options="type_and_creator/Q!rxOrh!" conflict="replace" container="Data\patch-2.DRQ">
     <warn message="The patch file being installed, &quot;patch-2.DRQ,&quot; will be ignored by the game because &quot;patch.DRQ&quot; does not exist." />
     <!-- write delete markers -->
     <!-- migrate previous files -->
     <!-- ========== apply patches ========== -->
     <!-- apply copypatches -->
     <!-- apply patches to data from Data\common.DRQ -->
     <archive origin="target" channel="0" path="Data\common.DRQ">
     <archive origin="target" channel="0" path="Versions\B$\Patch.QZ2Archive" view="Data\R&amp;D &quot;x&quot;\" optional="1">
     <archive origin="target" channel="0" path="Versions\B$\Patch-2.QZ2Archive" view="Data\R&amp;D &quot;x&quot;\" optional="1">
     <archive origin="target" channel="0" path="Versions\B$\Patch-3.QZ2Archive" view="Data\R&amp;D &quot;x&quot;\" optional="1">
     <archive origin="target" channel="0" path="Versions\B$\Patch-4.QZ2Archive" view="Data\R&amp;D &quot;x&quot;\" optional="1">
      <progress message="Installing images into patch-2.DRQ" />
      <repack type="patch" input0="a.blp" input1="a.ptc" to="Data\R&amp;D &quot;x&quot;\a.blp" size="5?" />
     </archive>
     </archive>
     </archive>
     </archive>
     </archive>
    </repack_into>
)";
    // Patches() empties m_files, so a copy is kept for the second run below.
    const PatchFileMap files = m_files;
    const std::string text = Patches();
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(m_files.empty());
    // Well-formed, '&' and '"' of the view included, as xmllint reads it.
    const std::string document = m_dir / "section.xml";
    // XML allows a single root element, so the section's text is wrapped in one before it is
    // parsed.
    WriteTextFile(document, "<section>" + text + "</section>");
    // xmllint exits with 0 when the document parses. The program has to be installed on the
    // machine that runs the tests.
    EXPECT_EQ(Velmoran::Testing::RunProgram({"xmllint", "--noout", document}).status, 0);

    // With the earlier archive in place there is nothing to warn about.
    MakeFolders(m_out.GameNative() + "/Data");
    // An empty file will do, since the warning depends on whether the earlier archive exists.
    WriteTextFile(m_out.GameNative() + "/Data/patch.DRQ", "");
    m_files = files;
    const std::string again = Patches();
    EXPECT_EQ(again.find("<warn"), std::string::npos) << again;
}

// A carried-over file must come from an archive; one without stops the section.
TEST_F(ArchiveSections, CarriedOverFileWithoutArchiveStops)
{
    // The entry is marked as carried over but names no source, so there is no archive to open for
    // it.
    AddEntry(m_files, "a.blp", {.migrated = 1});
    InstallerStatus status;
    Patches(status);
    EXPECT_EQ(status.m_severity, k_severityError);
    // The message has to name the file, so that the faulty entry can be found.
    EXPECT_NE(status.m_message.find("a.blp"), std::string::npos) << status;
}

} // namespace
