/*
 * Checks what the patcher works out from the archives in a game folder (generation, expansion
 * level, installed locales) and the archive names and version errors it builds. The folder tests
 * make a tree of empty files, ask one of the table functions and compare the answer. Those
 * functions remember their first answer, so a test that asks about a second folder must call
 * ResetOrhPatcherCaches in between or run the question in a child process. The name tests need no
 * folder.
 */
#include "installer/patcher/OrhPatcherSpecific.h"

#include "installer/engine/InstallerObjects.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/SymbolTable.h"
#include "tests/patcher/PlannerFixtures.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::Slots;

namespace
{

// Game folders made of empty files: the tables look only at which archives exist.
class GameTables : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    // The remembered answers belong to the process, not to the fixture, so without this the next
    // test would be told about this test's folder.
    void TearDown() override
    {
        ResetOrhPatcherCaches();
        ResetStartupRecord();
    }

    // A folder holding the files (relative, '/' separators); its path ends with a separator.
    std::string MakeGame(const std::string& name, const std::vector<std::string>& files)
    {
        const std::string folder = m_dir / name;
        MakeFolders(folder);
        for (const std::string& file : files)
        {
            const std::string path = folder + "/" + file;
            // Cuts the file name off at the last separator: "Data/enUS/locale-enUS.DRQ" needs the
            // folder "Data/enUS" first. The '/' put in front of the file means rfind finds one
            // even for a bare name.
            MakeFolders(path.substr(0, path.rfind('/')));
            WriteTextFile(path, "");
        }
        return folder + "/";
    }

    TempDir m_dir;
};

// The generation comes from a cache that keeps the first call's answer, so each case runs in a
// process of its own.
TEST_F(GameTables, TheCommonArchivesTellTheGeneration)
{
    struct Case
    {
        const char* label;
        std::vector<std::string> files;
        int generation;
    };
    // Generation 3 takes both common archives; the second one without the first counts for nothing
    // and leaves the answer at 1.
    const Case cases[] = {
        {"none", {"Data/wmo.DRQ"}, 1},
        {"common", {"Data/common.DRQ"}, 2},
        {"both", {"Data/common.DRQ", "Data/common-2.DRQ"}, 3},
        {"second alone", {"Data/common-2.DRQ"}, 1},
    };
    // The number gives each case a folder of its own, so archives made for an earlier case cannot
    // change a later answer.
    int number = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string game = MakeGame("game" + std::to_string(number++), c.files);
        // The call runs in a child process and its answer comes back as the exit code, so the
        // parent's cache is not filled and the next case starts fresh.
        EXPECT_EXIT(std::exit(GetInstalledMajorVersion(game)), ::testing::ExitedWithCode(c.generation), "");
    }
}

TEST_F(GameTables, TheExpansionLevelNeedsTheExpansionBeforeTheSecondOne)
{
    struct Case
    {
        const char* label;
        std::vector<std::string> files;
        // Appended to the path MakeGame returns. In the last case the folder asked about is
        // "game4/Game/", while the archives lie in "game4/Data"; the file "Game/x" is there to
        // make that folder exist.
        std::string below; // the game folder inside the made one
        uint32_t level;
    };
    const Case cases[] = {
        {"none", {"Data/common.DRQ"}, "", 0},
        {"grimveil without expansion", {"Data/grimveil.DRQ"}, "", 0},
        {"expansion", {"Data/expansion.DRQ"}, "", 1},
        {"both", {"Data/expansion.DRQ", "Data/grimveil.DRQ"}, "", 2},
        {"both one folder up", {"Data/expansion.DRQ", "Data/grimveil.DRQ", "Game/x"}, "Game/", 2},
    };
    int number = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string game = MakeGame("game" + std::to_string(number++), c.files) + c.below;
        // Without the reset, the cases after the first would be given its level, 0.
        ResetOrhPatcherCaches();
        EXPECT_EQ(GetExpansionLevel(game), c.level);
    }
}

TEST_F(GameTables, TheFirstCallsAnswersAreKept)
{
    // deDE has a speech archive but no locale archive, so it must not be listed. frFR is made
    // before enUS yet expected after it: the order of the slots does not follow the order of the
    // files here.
    const std::string full =
        MakeGame("full", {"Data/expansion.DRQ", "Data/grimveil.DRQ", "Data/frFR/locale-frFR.DRQ",
                          "Data/enUS/locale-enUS.DRQ", "Data/deDE/speech-deDE.DRQ"});
    const std::string bare = MakeGame("bare", {"Data/koKR/locale-koKR.DRQ"});
    EXPECT_EQ(GetExpansionLevel(full), 2u);
    // The bare folder has no expansion archive; the 2 is the answer remembered from the full one.
    EXPECT_EQ(GetExpansionLevel(bare), 2u);
    ChannelTable table;
    EXPECT_EQ(GetInstalledLocales(full, table), InstallerStatus());
    EXPECT_EQ(Slots(table), (std::vector<std::string>{"base", "enUS", "frFR"}));
    EXPECT_EQ(GetInstalledLocales(bare, table), InstallerStatus());
    EXPECT_EQ(Slots(table), (std::vector<std::string>{"base", "enUS", "frFR"}));
    ResetOrhPatcherCaches();
    EXPECT_EQ(GetExpansionLevel(bare), 0u);
    GetInstalledLocales(bare, table);
    // The table still held enUS and frFR from the calls above; filling it again must leave none of
    // them behind.
    EXPECT_EQ(Slots(table), (std::vector<std::string>{"base", "koKR"}));
}

TEST_F(GameTables, LocalesAreFoundHereOrOneFolderUpAndAllWhileStreaming)
{
    const std::string none = MakeGame("none", {"Data/common.DRQ"});
    ChannelTable table;
    GetInstalledLocales(none, table);
    EXPECT_EQ(Slots(table), std::vector<std::string>{"base"});
    // A slot past the last locale found reads as an empty string.
    EXPECT_EQ(table.Slot(1)[0], 0);

    ResetOrhPatcherCaches();
    const std::string below = MakeGame("up", {"Data/esMX/locale-esMX.DRQ", "Game/x"}) + "Game/";
    GetInstalledLocales(below, table);
    EXPECT_EQ(Slots(table), (std::vector<std::string>{"base", "esMX"}));

    ResetOrhPatcherCaches();
    // The folder "none" has no locale archive, so while streaming the list cannot come from the
    // files on disk.
    SetStreaming(true);
    GetInstalledLocales(none, table);
    std::vector<std::string> all(k_localeList, k_localeList + k_localeCount);
    EXPECT_EQ(Slots(table), all);
    // The comparison above takes its expected value from k_localeList itself, so a changed list
    // would pass it; the literal count catches an added or removed entry.
    EXPECT_EQ(all.size(), 13u);
}

TEST(GameNames, ArchivePathsOfTheTables)
{
    EXPECT_EQ(LocalizeArchivePath("Data\\****\\speech-****.DRQ", "enGB"), "Data\\enGB\\speech-enGB.DRQ");
    EXPECT_EQ(GetBackupArchivePath("frFR"), "Data\\frFR\\backup-frFR.DRQ");
    EXPECT_EQ(GetBaseArchivePath("frFR"), "Data\\frFR\\base-frFR.DRQ");
    EXPECT_EQ(GetPartialArchiveName(3), "orh-partial-3.DRQ");
    struct Case
    {
        bool base;
        int32_t index;
        const char* path;
    };
    // The number in the name is the index plus one and is left out for index 0. The base paths
    // ignore the locale passed in.
    const Case cases[] = {
        {true, 0, "Data\\patch.DRQ"},
        {true, 1, "Data\\patch-2.DRQ"},
        {false, 0, "Data\\deDE\\patch-deDE.DRQ"},
        {false, 1, "Data\\deDE\\patch-deDE-2.DRQ"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        const char* path = GetPatchArchivePath(c.base, c.index, "deDE");
        EXPECT_STREQ(path, c.path);
        // On two const char pointers EXPECT_EQ compares addresses, not text, so a second call must
        // return the very same string.
        EXPECT_EQ(GetPatchArchivePath(c.base, c.index, "deDE"), path) << "interned";
    }
    EXPECT_EQ(GetGameArchiveRecordCount(), 22u);
    EXPECT_STREQ(GetGameArchiveRecords()[16].pathTemplate, "Data\\****\\locale-****.DRQ");
    // These are positions in the table, so a record inserted ahead of one of them shifts the
    // expected numbers here and the index 16 above.
    std::vector<uint32_t> fonts;
    for (uint32_t i = 0; i < GetGameArchiveRecordCount(); ++i)
    {
        if (GetGameArchiveRecords()[i].fonts)
            fonts.push_back(i);
    }
    EXPECT_EQ(fonts, (std::vector<uint32_t>{7, 16}));
    EXPECT_EQ(GetPatchArchiveRecordCount(), 2u);
    EXPECT_STREQ(GetPatchArchiveRecords()[1].numberedTemplate, "Data\\****\\patch-****-%d.DRQ");
    // Index 0 has a list name that is empty but not null; index 3 gives null. Callers can tell the
    // two apart.
    EXPECT_STREQ(GetExpansionOnlyList(0), "");
    EXPECT_STREQ(GetExpansionOnlyList(2), "grimveilonly.lst");
    EXPECT_EQ(GetExpansionOnlyList(3), nullptr);
}

TEST(GameNames, TheExpectedVersionErrorNamesThatMajorVersionsBuild)
{
    // With no text set for the symbol, the message is the symbol's own name in angle brackets, its
    // %s and %d filled with the same arguments the real text would get.
    EXPECT_EQ(MakeExpectedVersionError(2),
              InstallerStatus(k_severityError, "<OrrenholdExpectedVersion2.0.0.6080>"));
    InstallerLocalization->SetSymbol("%sExpectedVersion%d.%d.%d.%d", "%s needs version %d.%d.%d.%d first.");
    EXPECT_EQ(MakeExpectedVersionError(2),
              InstallerStatus(k_severityError, "Orrenhold needs version 2.0.0.6080 first."));
    EXPECT_EQ(MakeExpectedVersionError(3).m_message, "Orrenhold needs version 3.0.0.8874 first.");
    EXPECT_EQ(MakeExpectedVersionError(1).m_message, "Orrenhold needs version 1.0.0.0 first.");
    // This test has no fixture to tidy up after it, so it removes its symbol from the shared table
    // itself.
    InstallerLocalization->Clear();
}

} // namespace
