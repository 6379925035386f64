/*
 * Feeds command files to ReadPatchCommands for a small game and checks the status, the
 * PatchCommands it fills and the fields it sets in s_patcher. Most tests go through Read, which
 * writes the text to one file and names it by option, while the last leaves the option out so that
 * the file comes from an open archive. Apart from tools patches and streaming, a file needs a
 * TargetVersion that suits the game, so most texts begin with one. State in s_patcher carries over
 * between reads, and the large table test resets it before each case.
 */
#include "installer/patcher/PatchCommandsInternal.h"

#include "archive/KFile.h"
#include "core/System.h"
#include "tests/patcher/PlannerFixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::Native;

namespace
{

// A generation-2 game whose bundle says 2.0.5.6080, and a command file written byte for byte.
class PatchCommandFile : public Velmoran::Testing::PlannerTest
{
protected:
    void SetUp() override
    {
        PlannerTest::SetUp();
        m_game = MakeGame("Game", {"Data/common.DRQ"});
        WritePlist("Game/Orrenhold.app", "2.0.5.6080");
        m_commandFile = m_dir / "patch.cmd";
    }

    // The bundle name is relative to the test folder. The version under the VelmoranFileVersion
    // key is what the version conditions compare with.
    void WritePlist(const std::string& bundle, const std::string& version)
    {
        Velmoran::Testing::MakeFolders(m_dir / (bundle + "/Contents"));
        WriteTextFile(m_dir / (bundle + "/Contents/Info.plist"),
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                      "<key>VelmoranFileVersion</key><string>" +
                          version + "</string></dict></plist>\n");
    }

    // Reads the text through the "externalpatchcmd" option, with further options.
    InstallerStatus Read(const std::string& text, const std::vector<std::string>& options = {})
    {
        // The same file is overwritten at each call, so a test can read many texts in turn, and
        // messages always name it as patch.cmd.
        WriteTextFile(m_commandFile, text);
        std::vector<std::string> words = {"--externalpatchcmd", m_commandFile};
        words.insert(words.end(), options.begin(), options.end());
        SetOptions(words);
        return ReadPatchCommands(m_game, m_commands);
    }

    // The expected text with $GAME as the game folder in native form.
    std::string Expected(std::string text) const
    {
        // The search restarts from the beginning after each replacement, so the loop ends only
        // because the game folder's own path does not contain "$GAME".
        for (size_t at = text.find("$GAME"); at != std::string::npos; at = text.find("$GAME"))
            text.replace(at, 5, Native(m_game));
        return text;
    }

    std::string m_game;
    std::string m_commandFile;
    PatchCommands m_commands;
};

// Replaces each "\n" by the given end, which may be two characters long: "a\nb" with a CR LF end
// becomes "a\r\nb". All other characters are copied as they are.
std::string WithLineEnds(const std::string& text, const std::string& end)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? end : std::string(1, c);
    return out;
}

// An index is written from 2 to 9 and stored one lower, so "PatchIndex 2" gives 1 and 9 gives 8,
// while 1 and 10 are refused. Universal sets the index to 0, but a PatchIndex after it still takes
// effect: 5 gives 4 with the universal flag kept. A launcher is stored relative to the game
// folder, without its quotes, and a name leading out of that folder is an error.
TEST_F(PatchCommandFile, EveryKeywordOverEveryLineEnd)
{
    struct Case
    {
        const char* label;
        std::string text; // "\n" stands for the line end under test
        int32_t severity;
        std::string message;            // "" success
        int32_t patchIndex = -1;        // -1: not checked
        int32_t universal = -1;         // -1: not checked
        const char* launcher = nullptr; // null: not checked
        // The installed version as the condition left it in s_patcher, after the mask was applied.
        // Null means it is not checked.
        const char* installed = nullptr;
    };
    const std::string target = "TargetVersion 2.0.5.6080\n";
    const std::string longPath(300, 'a');
    const Case cases[] = {
        {"index 1", target + "PatchIndex 1\n", 3, "Invalid PatchIndex \"1\". <ContactTechSupport>"},
        {"index 10", target + "PatchIndex 10\n", 3, "Invalid PatchIndex \"10\". <ContactTechSupport>"},
        {"index 2", target + "PatchIndex 2\n", 0, "", 1, 0},
        {"index 9 of the second keyword", target + "OrhPatchIndex 9\n", 0, "", 8},
        {"index beyond 32 bits", target + "PatchIndex 99999999999\n", 3,
         "Invalid PatchIndex \"99999999999\". <ContactTechSupport>"},
        {"universal after an index", target + "PatchIndex 5\nUniversal\n", 0, "", 0, 1},
        {"universal before an index", target + "Universal\nPatchIndex 5\n", 0, "", 4, 1},
        {"unknown keyword and empty line skipped", target + "Bogus 1\n\npatchindex 4\nPatchIndex 3\n", 0, "",
         2},
        {"launcher", target + "SetLauncher $(InstallPath)\\Orrenhold.app\n", 0, "", -1, -1, "Orrenhold.app"},
        {"launcher quoted", target + "SetLauncher \"$(InstallPath)\\Orrenhold.app\"\n", 0, "", -1, -1,
         "Orrenhold.app"},
        {"launcher quoted with a space", target + "SetLauncher \"$(InstallPath)\\Orrenhold Launcher.app\"\n",
         0, "", -1, -1, "Orrenhold Launcher.app"},
        {"launcher outside the game", target + "SetLauncher $(InstallPath)\\..\\..\\bin\\sh\n", 3,
         "The name \"..\\..\\bin\\sh\" in patch.cmd, line 2, leaves the game folder. <ContactTechSupport>"},
        {"launcher absolute", target + "\nSetLauncher /bin/sh\n", 3,
         "The name \"/bin/sh\" in patch.cmd, line 3, leaves the game folder. <ContactTechSupport>"},
        {"language", target + "Language enUS\n", 0, ""},
        {"language too short", target + "Language en\n", 3,
         "Locale code not recognized: \"en\". <ContactTechSupport> (SetLanguage)"},
        {"equal under a full mask",
         target + "FileVersionEqualTo Orrenhold.app 2.0.5.6080 4294967295.4294967295.4294967295.4294967295\n",
         0, "", -1, -1, nullptr, "2.0.5.6080"},
        {"a zero mask part clears the part",
         target + "FileVersionEqualTo $(InstallPath)\\Orrenhold.app 2.0.0.6080 255.255.0.65535\n", 0, "", -1,
         -1, nullptr, "2.0.0.6080"},
        {"hexadecimal and octal parts",
         target + "ProductVersionEqualTo \"Orrenhold.app\" 0x2.00.05.0x17C0 0xff.0.010.0\n", 3,
         "<Orrenhold.appExpectedVersion2.0.5.6080ExactlyButYouHaveOlder2.0.0.0>", -1, -1, nullptr, "2.0.0.0"},
        {"equal fails less-than", target + "FileVersionLessThan Orrenhold.app 2.0.5.6080 255.255.255.65535\n",
         3, "<Orrenhold.appExpectedVersion2.0.5.6080OrOlderButYouHave2.0.5.6080>"},
        {"older fails equal", target + "FileVersionEqualTo Orrenhold.app 2.0.5.6081 255.255.255.65535\n", 3,
         "<Orrenhold.appExpectedVersion2.0.5.6081ExactlyButYouHaveOlder2.0.5.6080>"},
        {"not-equal", target + "ProductVersionNotEqualTo Orrenhold.app 2.0.5.6080 255.255.255.65535\n", 3,
         "<Orrenhold.appNotExpectingVersion2.0.5.6080>"},
        {"less-than passes", target + "FileVersionLessThan Orrenhold.app 3.0.0.0 255.255.255.65535\n", 0, ""},
        {"no bundle there", target + "FileVersionEqualTo Missing.app 1.0.0.0 1.1.1.1\n", 3,
         "<ErrorReading$GAMEMissing.app> <ContactTechSupport> (CompareVersion)"},
        {"a part beyond 32 bits", target + "FileVersionEqualTo Orrenhold.app 4294967296.0.0.0 1.1.1.1\n", 3,
         "Unrecognized version parameters: \"Orrenhold.app 4294967296.0.0.0 1.1.1.1\". <ContactTechSupport>"},
        {"a missing mask", target + "FileVersionEqualTo Orrenhold.app 2.0.5.6080\n", 3,
         "Unrecognized version parameters: \"Orrenhold.app 2.0.5.6080\". <ContactTechSupport>"},
        {"a quoted path of 300 characters",
         target + "FileVersionEqualTo \"" + longPath + "\" 1.0.0.0 1.1.1.1\n", 3,
         "Unrecognized version parameters: \"\"" + longPath + "\" 1.0.0.0 1.1.1.1\". <ContactTechSupport>"},
        {"a path out of the game",
         target + "FileVersionEqualTo $(InstallPath)\\..\\Other.app 1.0.0.0 1.1.1.1\n", 3,
         "The name \"..\\Other.app\" in patch.cmd, line 2, leaves the game folder. <ContactTechSupport>"},
        {"product code of five characters", target + "ProductCode OrhTX\n", 3,
         "<InvalidProductCode> <ContactTechSupport>"},
        {"product code of four characters", target + "ProductCode OrhT\n", 0, ""},
        {"no target version", "PatchIndex 2\n", 3, "<OrrenholdExpectedVersion2.0.0.6080>"},
        {"another major version", "TargetVersion 3.0.0.1\n", 3, "<OrrenholdExpectedVersion2.0.0.6080>"},
        {"target major 0 passes", "TargetVersion 0.1.0.0\n", 0, ""},
        {"tools patches skip the target check", "ToolsPatch\n", 0, ""},
        {"reading stops at the first error", target + "PatchIndex 1\nPatchIndex 10\n", 3,
         "Invalid PatchIndex \"1\". <ContactTechSupport>"},
    };
    // The whole table runs once for each line end, because results and line numbers must not
    // depend on how lines are ended.
    for (const char* end : {"\r", "\n", "\r\n"})
    {
        for (const Case& c : cases)
        {
            // A lone CR is told from CR LF by its second character, which is the terminating zero
            // of the string.
            SCOPED_TRACE(std::string(c.label) + (end[0] == '\n' ? " LF" : end[1] ? " CR LF" : " CR"));
            // Without this, the tools flag set by the ToolsPatch case would still be on in the
            // next round, and the case without a target version would pass when it must fail.
            ResetPatcherStatics();
            const InstallerStatus status = Read(WithLineEnds(c.text, end));
            EXPECT_EQ(status.m_severity, c.severity);
            EXPECT_EQ(status.m_message, Expected(c.message));
            if (c.patchIndex >= 0)
            {
                EXPECT_EQ(m_commands.patchIndex, c.patchIndex);
            }
            if (c.universal >= 0)
            {
                EXPECT_EQ(m_commands.universal, c.universal);
            }
            if (c.launcher)
            {
                EXPECT_EQ(m_commands.launcher, c.launcher);
            }
            if (c.installed)
            {
                EXPECT_EQ(s_patcher->installedVersion, c.installed);
            }
        }
    }
}

// Text values run to the end of the line: the space after "more" is kept, and "<b>" stays in the
// target version without upsetting the target check. The final Universal has no line end and must
// still be read. The text has no ToolsPatch line, yet toolsPatch is expected to be set by one of
// the others.
TEST_F(PatchCommandFile, TextsFlagsAndTheLastLineWithoutAnEnd)
{
    const InstallerStatus status =
        Read("TargetVersion 2.0.5.6080 <b>\nPatchVersion 2.0.6 & more \nComponent Game\nBaseBuild 6080\n"
             "InstallBuild 6180\nComponentPatch\nClosedBetaHack\nIgnoreBackupDrq\nFixFonts\nTest\n"
             "Repairlist /tmp/repair.lst\nUniversal");
    ASSERT_EQ(status.m_severity, 0) << status;
    EXPECT_EQ(s_patcher->targetVersion, "2.0.5.6080 <b>");
    EXPECT_EQ(m_commands.patchVersion, "2.0.6 & more ");
    EXPECT_EQ(m_commands.component, "Game");
    EXPECT_EQ(m_commands.baseBuild, "6080");
    EXPECT_EQ(m_commands.installBuild, "6180");
    EXPECT_EQ(m_commands.shortcutName, "");
    EXPECT_EQ(m_commands.universal, 1);
    // A universal patch puts this word in place of a version number.
    EXPECT_EQ(s_patcher->installedVersion, "Universal");
    EXPECT_EQ(s_patcher->componentPatch, 1u);
    EXPECT_EQ(s_patcher->toolsPatch, 1u);
    EXPECT_EQ(s_patcher->ignoreBackupDrq, 1u);
    EXPECT_EQ(s_patcher->fixFonts, 1u);
    EXPECT_STREQ(Velmoran::GetRepairListPath(), "/tmp/repair.lst");
}

// With the option on, a stored index of 0 or 1 becomes 2 and higher ones stay. PatchIndex 2 is
// stored as 1 and raised to 2, Universal and a file without an index start from 0 and are raised
// as well, while PatchIndex 4 is stored as 3 and left alone.
TEST_F(PatchCommandFile, ForceIncrementalRaisesTheFirstTwoIndexes)
{
    struct Case
    {
        const char* text;
        int32_t patchIndex;
    };
    const Case cases[] = {
        {"PatchIndex 2\n", 2},
        {"Universal\n", 2},
        {"\n", 2},
        {"PatchIndex 4\n", 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        ResetStartupRecord();
        ASSERT_EQ(
            Read(std::string("TargetVersion 2.0.5.6080\n") + c.text, {"--forceincremental", "1"}).m_severity,
            0);
        EXPECT_EQ(m_commands.patchIndex, c.patchIndex);
    }
}

// The same text without streaming is refused for its missing target version, so success here comes
// from the streaming setting alone.
TEST_F(PatchCommandFile, StreamingSkipsTheTargetCheck)
{
    SetStreaming(true);
    EXPECT_EQ(Read("PatchIndex 2\n").m_severity, 0);
}

TEST_F(PatchCommandFile, ComponentConditionsFindTheGameThroughItsFolderFromAnyWorkingDirectory)
{
    // Describes a component with product Tool, name Mac and version 3, to which the conditions
    // below refer as Tool.Mac.
    Archive(m_dir / "Game/Data/tools.DRQ",
            {{"VelmoranComponent.xml",
              "<component><product>Tool</product><name>Mac</name><version>3</version></component>"}});
    // From the root folder a path relative to the game would lead nowhere, so the conditions can
    // pass only if the archive is reached through the game folder.
    ASSERT_TRUE(Velmoran::File::SetWorkingDirectory("/"));
    struct Case
    {
        std::string line;
        int32_t severity;
        std::string message;
    };
    // {Platform} stands for Mac, so Tool.{Platform} finds the component in tools.DRQ. No archive
    // here describes Orh.Mac, which counts as version 0: it equals 0 and is older than 1. The text
    // 1.2.3 equals the installed version 3, so its last part decides. Comparison messages carry
    // the game path in internal form, while the read error has it in native form, which is why
    // only that one uses $GAME.
    const Case cases[] = {
        {"ComponentVersionEqualTo Orh.{Platform} 0", 0, ""},
        {"ComponentVersionEqualTo \"Orh.{Platform}\" 1", 3,
         "<" + m_game + "ExpectedVersion1.0.0.0ExactlyButYouHaveOlder0.0.0.0>"},
        {"ComponentVersionEqualTo Tool.{Platform} 1.2.3", 0, ""},
        {"ComponentVersionLessThan \"Tool.{Platform}\" 3", 3,
         "<" + m_game + "ExpectedVersion3.0.0.0OrOlderButYouHave3.0.0.0>"},
        {"ComponentVersionNotEqualTo Tool.Mac 2", 0, ""},
        {"ComponentVersionNotEqualTo Tool.Mac 3", 3, "<" + m_game + "NotExpectingVersion3.0.0.0>"},
        {"ComponentVersionLessThan Prln.{Platform} 99999999999", 3,
         "<ErrorReading$GAME> <ContactTechSupport> (CompareVersion)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        const InstallerStatus status = Read("TargetVersion 2.0.5.6080\n" + c.line + "\n");
        EXPECT_EQ(status.m_severity, c.severity);
        EXPECT_EQ(status.m_message, Expected(c.message));
    }
}

TEST_F(PatchCommandFile, TheCommandFileComesFromTheOpenArchivesWithoutTheOption)
{
    const std::string archive = m_dir / "installer.DRQ";
    // Only the name patch.cmd inside the archive leads the reader to this file, since no option is
    // set yet.
    Archive(archive, {{"patch.cmd", "TargetVersion 2.0.5.6080\r\nPatchIndex 3\r\n"}});
    KFileArchiveHandle handle = nullptr;
    ASSERT_TRUE(KFileOpenArchive(archive.c_str(), 1000, 0, &handle));
    InstallerStatus status = ReadPatchCommands(m_game, m_commands);
    EXPECT_EQ(status.m_severity, 0) << status;
    EXPECT_EQ(m_commands.patchIndex, 2);
    // With the archive closed and no option given, there is no source left for the next read,
    // which must fail instead of reusing what was read before.
    KFileCloseArchiveQuietly(handle);

    status = ReadPatchCommands(m_game, m_commands);
    EXPECT_EQ(status.m_severity, 3);
    EXPECT_NE(status.m_message.find("(DRQFile::OpenFromArchive)"), std::string::npos) << status;
    // The earlier read left 2 here, so the 0 shows that a failed read clears old results as well.
    EXPECT_EQ(m_commands.patchIndex, 0);

    // A file named by the option that does not exist is an error too.
    SetOptions({"--externalpatchcmd", m_dir / "missing.cmd"});
    EXPECT_EQ(ReadPatchCommands(m_game, m_commands).m_severity, 3);
}

} // namespace
