// The files-on-disk section against golden text: loose files rebuilt from the locale backup
// archives, patched from the disk, copy-patched and reverted from the base archives, with the
// lines it leaves for the backup-rebuild section and what it leaves in the file map.
#include "installer/patcher/FilesOnDiskSection.h"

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
using VelmoranTest::AddHDFile;
using VelmoranTest::MakeChannels;
using VelmoranTest::ReplaceAll;
using VelmoranTest::SectionOutput;

namespace
{

class FilesOnDisk : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    void SetUp() override
    {
        ResetPatcherStatics();
        InstallerLocalization->SetSymbol("File%sNotFound", "File not found: %s.");
        InstallerLocalization->SetSymbol("ContactTechSupport", "Ask for help.");
    }
    void TearDown() override
    {
        ResetPatcherStatics();
    }

    void MakeBaseArchives(std::initializer_list<const char*> locales)
    {
        for (const char* locale : locales)
        {
            const std::string folder = m_out.GameNative() + "/Data/" + locale;
            MakeFolders(folder);
            WriteTextFile(folder + "/base-" + locale + ".DRQ", "");
        }
    }

    std::string Write(InstallerStatus& status)
    {
        return m_out.Run(
            [&](LineWriter& writer)
            {
                return WriteFilesOnDiskSection(writer, m_out.Game(), m_channels, m_out.Game(), m_flags,
                                               m_files, m_hdFiles, m_items, m_lines, m_commands);
            },
            status);
    }
    std::string Write()
    {
        InstallerStatus status;
        std::string text = Write(status);
        EXPECT_EQ(status, InstallerStatus());
        return text;
    }

    static std::vector<std::string> Lines(const PatchLineList& lines)
    {
        std::vector<std::string> out;
        for (const PatchLine& line : lines)
            out.push_back(line.channel + "|" + line.line);
        return out;
    }

    std::vector<std::string> Remaining() const
    {
        std::vector<std::string> out;
        for (const auto& [target, entry] : m_files)
            out.push_back(target + "|" + entry.channel);
        return out;
    }

    TempDir m_dir;
    SectionOutput m_out{m_dir};
    ChannelTable m_channels = MakeChannels({"base", "enUS", "deDE"});
    LocaleBackupFlags m_flags = {0, 1, 1};
    PatchFileMap m_files;
    HDFileMap m_hdFiles;
    RepackItemList m_items;
    PatchLineSets m_lines;
    PatchCommands m_commands;
};

// One game of every kind of loose file: a base file held by both locales' backup archives, a
// file only on disk, an optional one, the RunOnce file, a file of the unknown uninstall folder,
// a revert patch under a build folder, a name with '&' and an archive entry left for later.
TEST_F(FilesOnDisk, EveryKindOfLooseFile)
{
    s_patcher->backupArchiveCache["enUS"] = {{"Readme.txt", 100}, {"Docs\\keep.txt", 7}, {"Tools\\a.exe", 50}};
    s_patcher->backupArchiveCache["deDE"] = {{"Readme.txt", 120}};
    AddHDFile(m_hdFiles, "Readme.txt", "base", 0, 0);
    AddHDFile(m_hdFiles, "Readme.txt", "enUS", 100, 1);
    AddHDFile(m_hdFiles, "Readme.txt", "deDE", 120, 1);
    AddHDFile(m_hdFiles, "Docs\\keep.txt", "enUS", 7, 1);
    AddHDFile(m_hdFiles, "Tools\\a.exe", "enUS", 50, 0);
    AddEntry(m_files, "Readme.txt", {.patchFile = "Readme.txt.ptc", .size = 110, .hd = 1});
    AddEntry(m_files, "Tools\\a.exe",
             {.channel = "enUS", .patchFile = "a.exe.ptc", .size = 9, .hd = 1, .optional = 1});
    AddEntry(m_files, "KTF\\RunOnce.ktf", {.patchFile = "RunOnce.ptc", .size = 3, .hd = 1, .runOnce = 1});
    AddEntry(m_files, "Uninstall.exe",
             {.patchFile = "Uninstall.ptc", .size = 4, .hd = 1, .inUninstallFolder = 1});
    AddEntry(m_files, "Data\\x&y.txt", {.channel = "deDE", .patchFile = "x&y.ptc", .size = 5, .hd = 1});
    AddEntry(m_files, "Versions\\B12345\\a.dll",
             {.channel = "deDE", .patchFile = "a.dll.ptc", .size = 6, .hd = 1, .revert = 1});
    AddEntry(m_files, "Interface\\b.blp", {.channel = "enUS", .patchFile = "b.ptc", .size = 8});
    m_commands.installBuild = "67890";
    MakeBaseArchives({"enUS", "deDE"});

    EXPECT_EQ(Write(), R"(
   <!-- ======================================================================== -->
   <!-- Patching to files on disk -->
   <!-- ======================================================================== -->
   <target location="root">
    <!-- patching HD files with backup-enUS.DRQ -->
    <archive origin="root" channel="0" path="{GAME}Data\enUS\backup-enUS.DRQ">
     <repack_into type="file" conflict="replace"><repack type="patch" input0="Readme.txt" input1="Readme.txt.ptc" to="{GAME}Readme.txt" size="110?" /></repack_into>
    </archive>
    <!-- patching HD files for base from the hard drive -->
    <repack_into type="file" conflict="replace" uninstall="skip"><repack type="patch" input0="{GAME}KTF\RunOnce.ktf" input1="RunOnce.ptc" to="{GAME}KTF\RunOnce.ktf" size="3?" /></repack_into>
    <!-- patching HD files for enUS from the hard drive -->
    <nonfatal><repack_into type="file" conflict="replace"><repack type="patch" input0="{GAME}Tools\a.exe" input1="a.exe.ptc" to="{GAME}Tools\a.exe" size="9?" /></repack_into></nonfatal>
    <!-- patching HD files for deDE from the hard drive -->
    <repack_into type="file" conflict="replace"><repack type="patch" input0="{GAME}Data\x&amp;y.txt" input1="x&amp;y.ptc" to="{GAME}Data\x&amp;y.txt" size="5?" /></repack_into>
    <!-- patching HD files from base.DRQ -->
    <archive origin="root" channel="0" path="{GAME}Data\enUS\base-enUS.DRQ">
    </archive>
    <!-- patching HD files from base.DRQ -->
    <archive origin="root" channel="0" path="{GAME}Data\deDE\base-deDE.DRQ">
     <repack_into type="file" conflict="replace"><repack type="patch" input0="Versions\B67890\a.dll" input1="a.dll.ptc" to="{GAME}Versions\B12345\a.dll" size="6?" /></repack_into>
    </archive>
   </target>
)");
    const std::string game = m_out.Game();
    // The base file is patched into both locales' rebuilt backups, each from its own old size.
    EXPECT_EQ(
        Lines(m_lines.backupPatchLines),
        (std::vector<std::string>{
            R"(enUS|      <repack type="patch" input0="Readme.txt" input1="Readme.txt.ptc" to="Readme.txt" size="110?" />)",
            R"(deDE|      <repack type="patch" input0="Readme.txt" input1="Readme.txt.ptc" to="Readme.txt" size="120?" />)"}));
    EXPECT_EQ(Lines(m_lines.diskPatchLines),
              (std::vector<std::string>{"base|     <repack type=\"patch\" input0=\"" + game +
                                            "KTF\\RunOnce.ktf\" input1=\"RunOnce.ptc\" "
                                            "to=\"KTF\\RunOnce.ktf\" size=\"3?\" />",
                                        "enUS|     <nonfatal><repack type=\"patch\" input0=\"" + game +
                                            "Tools\\a.exe\" input1=\"a.exe.ptc\" "
                                            "to=\"Tools\\a.exe\" size=\"9?\" /></nonfatal>",
                                        "deDE|     <repack type=\"patch\" input0=\"" + game +
                                            "Data\\x&amp;y.txt\" input1=\"x&amp;y.ptc\" "
                                            "to=\"Data\\x&amp;y.txt\" size=\"5?\" />"}));
    EXPECT_EQ(
        Lines(m_lines.basePatchLines),
        (std::vector<std::string>{
            R"(deDE|     <repack type="patch" input0="Versions\B12345\a.dll" input1="a.dll.ptc" to="Versions\B12345\a.dll" size="6?" />)"}));
    // Only the file the backup keeps unchanged stays a copy line.
    ASSERT_EQ(m_lines.perChannel[1].size(), 1u);
    EXPECT_EQ(m_lines.perChannel[1].begin()->second.line,
              R"(      <repack type="drqcopy" input0="Docs\keep.txt" size="7" />)");
    EXPECT_TRUE(m_lines.perChannel[2].empty());
    EXPECT_TRUE(m_items.empty());
    EXPECT_EQ(Remaining(), (std::vector<std::string>{"Interface\\b.blp|enUS"}));
}

// A universal patch writes no disk comments: its loose files without a located version are copy
// patches (in map order: extension first); with "IgnoreBackupDrq" nothing comes from the backups and no line
// is kept for them.
TEST_F(FilesOnDisk, UniversalAndIgnoredBackups)
{
    s_patcher->backupArchiveCache["enUS"] = {{"Readme.txt", 100}};
    AddHDFile(m_hdFiles, "Readme.txt", "enUS", 100, 1);
    AddEntry(m_files, "Readme.txt", {.channel = "enUS", .patchFile = "Readme.new", .size = 11, .hd = 1});
    AddEntry(m_files, "Uninstall.exe",
             {.patchFile = "Uninstall.new", .size = 4, .hd = 1, .inUninstallFolder = 1});
    AddEntry(m_files, "Old.txt", {.channel = "frFR", .patchFile = "Old.new", .size = 2, .hd = 1});
    const PatchFileMap files = m_files;
    m_commands.universal = 1;
    s_patcher->ignoreBackupDrq = 1;
    s_patcher->uninstallFolder = m_out.Game() + "Uninstaller\\";

    EXPECT_EQ(Write(), R"(
   <!-- ======================================================================== -->
   <!-- Patching to files on disk -->
   <!-- ======================================================================== -->
   <target location="root">
    <!-- copy patching HD files -->
	  <repack_into type="file" conflict="replace">
			<repack type="copypatch" input0_channel1="Uninstall.new" to="{GAME}Uninstaller\Uninstall.exe" size="4?" />
			<repack type="copypatch" input0_channel1="Readme.new" to="{GAME}Readme.txt" size="11?" />
	  </repack_into>
   </target>
)");
    EXPECT_TRUE(m_lines.backupPatchLines.empty());
    EXPECT_TRUE(m_lines.diskPatchLines.empty());
    EXPECT_EQ(Remaining(), (std::vector<std::string>{"Old.txt|frFR"}));

    // Not universal: the same files come from the disk, still with no backup lines kept.
    m_files = files;
    m_commands.universal = 0;
    const std::string text = Write();
    EXPECT_NE(
        text.find("<!-- patching HD files for enUS from the hard drive -->\n    <repack_into type=\"file\" "
                  "conflict=\"replace\"><repack type=\"patch\" input0=\"{GAME}Readme.txt\""),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("backup-enUS"), std::string::npos) << text;
    EXPECT_TRUE(m_lines.diskPatchLines.empty());
    // A file of a channel the game lacks is left out of the copy patches, but the element stays.
    EXPECT_NE(text.find("\t  <repack_into type=\"file\" conflict=\"replace\">\n\t  </repack_into>"),
              std::string::npos)
        << text;
}

// Revert patches need every installed locale's base archive: a missing one stops the section with
// its relative path, before any of its lines.
TEST_F(FilesOnDisk, MissingBaseArchiveStops)
{
    AddEntry(m_files, "a.dll", {.channel = "enUS", .patchFile = "a.ptc", .hd = 1, .revert = 1});
    MakeBaseArchives({"enUS"});
    InstallerStatus status;
    const std::string text = Write(status);
    EXPECT_EQ(status,
              InstallerStatus(k_severityError, "File not found: Data\\deDE\\base-deDE.DRQ. Ask for help."));
    const std::string enUS =
        "    <archive origin=\"root\" channel=\"0\" path=\"{GAME}Data\\enUS\\base-enUS.DRQ\">\n"
        "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" "
        "input0=\"a.dll\" input1=\"a.ptc\" to=\"{GAME}a.dll\" size=\"0?\" /></repack_into>\n"
        "    </archive>\n";
    ASSERT_GE(text.size(), enUS.size());
    EXPECT_EQ(text.substr(text.size() - enUS.size()), enUS);
    EXPECT_EQ(text.find("base-deDE"), std::string::npos);
    EXPECT_EQ(text.find("</target>"), std::string::npos);
}

} // namespace
