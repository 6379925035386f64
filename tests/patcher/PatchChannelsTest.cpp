/*
 * Checks how a patch's entries are matched to the channels and archives of an installed game. Each
 * test builds a small game on disk, lists patch entries in a map, runs the channel check, the
 * archive scan or the backup reader, and compares the table, map or records left behind. The scan
 * writes its findings into the map it is given, so expectations are read from that same map.
 * Patcher flags and the channel result outlive a call until ResetPatcherStatics, so flags are set
 * after a reset and before the call.
 */
#include "installer/patcher/PatchChannels.h"

#include "archive/KFile.h"
#include "installer/patcher/PatchLists.h"
#include "tests/patcher/PlannerFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using Velmoran::Testing::RunProgram;
using VelmoranTest::ArchivedFile;
using VelmoranTest::Slots;

namespace
{

// Every game here is of the second generation (Data\common.DRQ), since the generation is fixed
// for the run by its first reading.
class ChannelScan : public VelmoranTest::PlannerTest
{
protected:
    // Base archives, and for each locale its locale and speech archives (speech left out when
    // `withSpeech` is false); the files are those of the game's base archive unless given.
    std::string MakeGame(const std::vector<std::string>& locales, bool withSpeech = true,
                         const std::vector<ArchivedFile>& common = {{"Interface\\a.blp", "common a"},
                                                                    {"Interface\\r.blp", "common r"}})
    {
        // A new number for each call keeps a second game in the same test from mixing with the
        // archives of the first.
        m_root = m_dir / ("Game" + std::to_string(m_games++));
        Velmoran::Testing::MakeFolders(m_root + "/Orrenhold.app");
        Archive(m_root + "/Data/common.DRQ", common);
        for (const std::string& locale : locales)
        {
            Archive(m_root + "/Data/" + locale + "/locale-" + locale + ".DRQ",
                    {{"Interface\\FrameXML\\" + locale + ".lua", "locale " + locale}});
            if (withSpeech)
                Archive(m_root + "/Data/" + locale + "/speech-" + locale + ".DRQ",
                        {{"Sound\\speech.wav", "speech of " + locale}});
        }
        // The result ends in a separator because tests append relative archive paths straight to
        // it, while m_root stays in native form without one for the file calls.
        return ToInternalPath(m_root + "/");
    }

    // A location is a channel, optionally followed by a separator and the container expected to
    // hold the current version. A size of 0 lets the scan fill in the size it finds, while a given
    // size is kept. The map holds several entries with the same target, which tests use to list
    // one file for more than one channel.
    void Add(const std::string& target, const std::string& location, uint32_t size = 0, uint32_t revert = 0)
    {
        PatchFileEntry entry("p.ptc", nullptr, 0, 0, size, 0, nullptr, location);
        entry.isRevertPatch = revert;
        m_map.emplace(target, entry);
    }

    // The entries, as "target channel kind source size" lines.
    std::vector<std::string> Entries() const
    {
        // Lines follow the map's own order, by extension and then name, so expected lists put .blp
        // before .lua before .wav.
        std::vector<std::string> lines;
        for (const auto& [target, entry] : m_map)
        {
            // A delete marker is reported ahead of the migrate flag, so an entry with both set
            // reads as a delete.
            const char* kind = entry.isDeleted ? "delete" : entry.isMigrated ? "migrate" : "patch";
            // A null container means that no current version was located, and is printed as "-".
            lines.push_back(target + " " + entry.channel + " " + kind + " " +
                            (entry.sourceContainer ? entry.sourceContainer : "-") + " " +
                            std::to_string(entry.size));
        }
        return lines;
    }

    // Native folder of the game made last, which tests use to add, replace or remove archives
    // after MakeGame.
    std::string m_root;
    int m_games = 0;
    PatchFileMap m_map;
    PatchCommands m_commands;
};

// The game has base, enUS and deDE. An ordinary patch must list either base alone or all three,
// and then the table holds every installed channel. A component patch is let off the check and
// still gets all three, while a tools patch gets only the channels it lists. A failed check leaves
// the table empty.
TEST_F(ChannelScan, ThePatchMustCoverEveryInstalledChannelUnlessItIsBaseOnlyComponentOrTools)
{
    struct Case
    {
        const char* label;
        std::vector<std::string> entryChannels;
        bool component;
        bool tools;
        int32_t severity;
        std::string message;
        std::vector<std::string> slots;
    };
    const Case cases[] = {
        {"base only", {"base"}, false, false, 0, "", {"base", "enUS", "deDE"}},
        {"every channel", {"base", "enUS", "deDE"}, false, false, 0, "", {"base", "enUS", "deDE"}},
        {"one locale missing",
         {"base", "enUS"},
         false,
         false,
         3,
         "<PatchMissingDatadeDE> <ContactTechSupport> (SetLanguage)",
         {}},
        {"base missing",
         {"enUS", "deDE"},
         false,
         false,
         3,
         "<PatchMissingDatabase> <ContactTechSupport> (SetLanguage)",
         {}},
        {"a component patch", {"enUS"}, true, false, 0, "", {"base", "enUS", "deDE"}},
        {"a tools patch covers its own", {"base", "deDE"}, false, true, 0, "", {"base", "deDE"}},
        {"a tools patch of one locale", {"enUS"}, false, true, 0, "", {"enUS"}},
    };
    const std::string game = MakeGame({"enUS", "deDE"});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The channel result is kept after its first computation, so without this reset each case
        // would see the answer of the first one. It also clears the flags, which is why they are
        // set further down.
        ResetPatcherStatics();
        m_map.clear();
        for (const std::string& channel : c.entryChannels)
            Add("Interface\\a.blp", channel);
        s_patcher->componentPatch = c.component;
        s_patcher->toolsPatch = c.tools;
        ChannelTable table;
        const InstallerStatus status = GetPatchChannels(game, m_map, table);
        EXPECT_EQ(status.m_severity, c.severity);
        EXPECT_EQ(status.m_message, c.message);
        EXPECT_EQ(Slots(table), c.slots);
        // Computed once: a later request with another map answers the same.
        m_map.clear();
        Add("Interface\\a.blp", "base");
        ChannelTable again;
        // In the "one locale missing" case the map now lists base alone, which would pass if
        // computed afresh, yet severity 3 and the empty table must come back. Errors are therefore
        // kept just as successes are.
        EXPECT_EQ(GetPatchChannels(game, m_map, again), status);
        EXPECT_EQ(Slots(again), c.slots);
    }
}

TEST_F(ChannelScan, AToolsPatchScansOnlyItsChannels)
{
    // deDE lacks its speech archive: scanning it would fail.
    const std::string game = MakeGame({"enUS", "deDE"}, true);
    std::remove((m_root + "/Data/deDE/speech-deDE.DRQ").c_str());
    s_patcher->toolsPatch = 1;
    Add("Interface\\a.blp", "base");
    Add("Sound\\speech.wav", "enUS");
    // Success shows that deDE was left alone. The sizes are those of the stored texts: "common a"
    // has 8 bytes and "speech of enUS" has 14.
    ASSERT_EQ(ScanGameArchives(game, m_map, m_commands).m_severity, 0);
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"Interface\\a.blp base patch Data\\common.DRQ 8",
                                        "Sound\\speech.wav enUS patch Data\\enUS\\speech-enUS.DRQ 14"}));

    // With the tools flag cleared, the entries for base and enUS no longer cover the installed
    // deDE, so the scan stops at the channel check before it can meet the missing speech archive.
    ResetPatcherStatics();
    ResetOrhPatcherCaches();
    const InstallerStatus status = ScanGameArchives(game, m_map, m_commands);
    EXPECT_EQ(status.m_severity, 3);
    EXPECT_EQ(status.m_message, "<PatchMissingDatadeDE> <ContactTechSupport> (SetLanguage)");

    // An entry for deDE completes the coverage, so this scan gets past the channel check and fails
    // on the absent archive instead. The reset is needed because the earlier refusal would
    // otherwise be repeated.
    ResetPatcherStatics();
    Add("Sound\\speech.wav", "deDE");
    const InstallerStatus missing = ScanGameArchives(game, m_map, m_commands);
    EXPECT_EQ(missing.m_severity, 3);
    EXPECT_EQ(missing.m_message, "<CouldntOpenFilespeech-****.DRQ> <ContactTechSupport>");
}

// An entry that names no container is searched for among the channel's archives. A named container
// that is not open falls back to that search, so enUS.lua is found in locale-enUS.DRQ with 11
// bytes. A named container that is open but lacks the file ends the search, so the second
// speech.wav stays without a source although speech-enUS.DRQ holds it.
TEST_F(ChannelScan, CurrentVersionsAreFoundInTheirContainerOrAnywhere)
{
    const std::string game = MakeGame({"enUS"});
    // The stored file has only 8 bytes, so the 100 in the result proves that a given size is not
    // overwritten.
    Add("Interface\\a.blp", "base", 100);
    Add("Interface\\new.blp", "base");
    Add("Sound\\speech.wav", "enUS\\Data\\enUS\\speech-enUS.DRQ");
    Add("Interface\\FrameXML\\enUS.lua", "enUS/Data/enUS/not-open.DRQ");
    Add("Sound\\speech.wav", "enUS\\Data\\enUS\\locale-enUS.DRQ"); // the container lacks it
    ASSERT_EQ(ScanGameArchives(game, m_map, m_commands).m_severity, 0);
    EXPECT_EQ(Entries(), (std::vector<std::string>{
                             "Interface\\a.blp base patch Data\\common.DRQ 100",
                             "Interface\\new.blp base patch - 0",
                             "Interface\\FrameXML\\enUS.lua enUS patch Data\\enUS\\locale-enUS.DRQ 11",
                             "Sound\\speech.wav enUS patch Data\\enUS\\speech-enUS.DRQ 14",
                             "Sound\\speech.wav enUS patch - 0",
                         }));
}

// Earlier patch archives of the base channel: Data\patch.DRQ and Data\patch-2.DRQ, each with a
// file the patch lists, files it does not and delete markers.
class EarlierPatches : public ChannelScan
{
protected:
    std::string MakeGameWithPatches()
    {
        // No locales are installed, so base is the only channel and the entries below cover it.
        const std::string game = MakeGame({});
        Archive(m_root + "/Data/patch.DRQ",
                {{"Interface\\a.blp", "patch a"},
                 {"Interface\\r.blp", "patched r"},
                 {"Interface\\ronly.blp", "patched only"},
                 {"Interface\\old1.blp", "o1"}},
                {"Interface\\gone1.blp"});
        Archive(m_root + "/Data/patch-2.DRQ",
                {{"Interface\\p.blp", "patch-2 p"}, {"Sound\\old2.wav", "old 2"}}, {"Interface\\gone2.blp"});
        Add("Interface\\a.blp", "base");
        // The game's own copy in common.DRQ has 8 bytes and the one in patch.DRQ has 10, so the
        // reported size also tells which of them was chosen.
        Add("Interface\\r.blp", "base", 0, 1);
        Add("Interface\\ronly.blp", "base", 0, 1); // a revert patch is located in the game alone
        Add("Interface\\p.blp", "base");
        return game;
    }
};

// Patch archives count from 0, with patch.DRQ as 0 and patch-2.DRQ as 1, and those at or above the
// index are rebuilt. Their unlisted files are carried over as migrate entries and their delete
// markers as delete entries. Index 0 carries from both, index 1 from patch-2.DRQ alone, and 2 or
// more from neither. The sources of the listed files are the same for every index.
TEST_F(EarlierPatches, TheIndexChoosesWhichArchivesAreRebuilt)
{
    const std::vector<std::string> listed = {
        "Interface\\a.blp base patch Data\\patch.DRQ 7",
        "Interface\\p.blp base patch Data\\patch-2.DRQ 9",
        "Interface\\r.blp base patch Data\\common.DRQ 8",
        "Interface\\ronly.blp base patch - 0",
    };
    struct Case
    {
        int32_t patchIndex;
        std::vector<std::string> carried;
    };
    const Case cases[] = {
        {0,
         {"Interface\\gone1.blp base delete - 0", "Interface\\gone2.blp base delete - 0",
          "Interface\\old1.blp base migrate Data\\patch.DRQ 2",
          "Sound\\old2.wav base migrate Data\\patch-2.DRQ 5"}},
        {1, {"Interface\\gone2.blp base delete - 0", "Sound\\old2.wav base migrate Data\\patch-2.DRQ 5"}},
        {2, {}},
        {5, {}},
    };
    const std::string game = MakeGameWithPatches();
    // Taken before the first scan, because a scan fills in sources and adds carried entries.
    // Without the copy, entries carried for index 0 would still be there for index 1.
    const PatchFileMap listedMap = m_map;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.patchIndex);
        m_map = listedMap;
        m_commands.patchIndex = c.patchIndex;
        ASSERT_EQ(ScanGameArchives(game, m_map, m_commands).m_severity, 0);
        std::vector<std::string> expected = listed;
        expected.insert(expected.end(), c.carried.begin(), c.carried.end());
        // The carried lines belong between the listed ones in map order. Only the target, up to
        // the first space, is compared, so the targets used here must not contain spaces.
        std::sort(expected.begin(), expected.end(),
                  [](const std::string& a, const std::string& b)
                  { return ExtensionThenNameLess()(a.substr(0, a.find(' ')), b.substr(0, b.find(' '))); });
        EXPECT_EQ(Entries(), expected);
    }
}

// The file a.blp lies in both common.DRQ and patch.DRQ and still gets no source, and nothing is
// migrated or deleted.
TEST_F(EarlierPatches, AUniversalPatchOpensNoEarlierArchive)
{
    const std::string game = MakeGameWithPatches();
    m_commands.universal = 1;
    ASSERT_EQ(ScanGameArchives(game, m_map, m_commands).m_severity, 0);
    // Only revert patches are located for a universal patch.
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"Interface\\a.blp base patch - 0", "Interface\\p.blp base patch - 0",
                                        "Interface\\r.blp base patch Data\\common.DRQ 8",
                                        "Interface\\ronly.blp base patch - 0"}));
}

// Names match without regard to case, and the name already in the map is kept. Where a path has a
// record for the archive's channel as well as one for base, only the channel's own is filled, so
// the base LOCAL.txt stays at 0. With a base record alone, as for the readme, that one is filled.
// A file without any record gets a new one under enUS.
TEST_F(ChannelScan, BackupArchivesFillTheLooseFileRecords)
{
    const std::string game = MakeGame({"enUS"});
    Archive(m_root + "/Data/enUS/backup-enUS.DRQ", {{"Readme.txt", "abc"},
                                                    {"Orrenhold.app\\Contents\\Info.plist", "0123456789"},
                                                    {"Local.txt", "12345"}});
    HDFileMap hdFiles;
    HDFileInfo base;
    std::strcpy(base.channel, "base");
    hdFiles.emplace("readme.TXT", base);
    HDFileInfo enUS;
    std::strcpy(enUS.channel, "enUS");
    hdFiles.emplace("LOCAL.txt", base);
    hdFiles.emplace("Local.TXT", enUS);
    uint32_t flag = 0;
    ASSERT_EQ(
        AddBackupArchiveFiles(game, game + GetBackupArchivePath("enUS"), "enUS", flag, hdFiles).m_severity,
        0);
    EXPECT_EQ(flag, 1u);
    std::vector<std::string> records;
    for (const auto& [path, info] : hdFiles)
        records.push_back(path + " " + info.channel + " " + std::to_string(info.inBackup) + " " +
                          std::to_string(info.size));
    EXPECT_EQ(records, (std::vector<std::string>{"LOCAL.txt base 0 0", "Local.TXT enUS 1 5",
                                                 "Orrenhold.app\\Contents\\Info.plist enUS 1 10",
                                                 "readme.TXT base 1 3"}));

    // A locale without a backup archive is no error, and the flag must keep its 0 to tell the two
    // outcomes apart.
    uint32_t none = 0;
    EXPECT_EQ(
        AddBackupArchiveFiles(game, game + GetBackupArchivePath("deDE"), "deDE", none, hdFiles).m_severity,
        0);
    EXPECT_EQ(none, 0u);

    // The second name climbs out of the game folder. One such name fails the whole archive, so
    // neither the flag nor the cache entry may be set, even though Readme.txt before it is
    // acceptable.
    Archive(m_root + "/Data/frFR/backup-frFR.DRQ", {{"Readme.txt", "abc"}, {"..\\..\\escape.txt", "x"}});
    const InstallerStatus escape =
        AddBackupArchiveFiles(game, game + GetBackupArchivePath("frFR"), "frFR", none, hdFiles);
    EXPECT_EQ(escape.m_severity, 3);
    EXPECT_NE(escape.m_message.find("The name \"..\\..\\escape.txt\" in "), std::string::npos) << escape;
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(s_patcher->backupArchiveCache.count("frFR"), 0u);
}

// The fonts of the locale archive, which carries the fonts flag.
class FontArchives : public ChannelScan
{
protected:
    std::string MakeGameWithFonts()
    {
        const std::string game = MakeGame({"enUS"});
        std::vector<ArchivedFile> files = {{"Interface\\FrameXML\\enUS.lua", "locale enUS"}};
        for (const char* font : {"Fonts\\FZBWJW.TTF", "Fonts\\FZJZJW.TTF", "Fonts\\FZLBJW.TTF",
                                 "Fonts\\FZXHJW.TTF", "Fonts\\FZXHLJW.ttf"})
            files.push_back({font, std::string("glyphs of ") + font});
        // MakeGame has already written an archive under this name, so it is removed before one
        // with the fonts takes its place.
        std::remove((m_root + "/Data/enUS/locale-enUS.DRQ").c_str());
        // Storing without compression keeps the texts readable in the raw archive file, which
        // Holds relies on.
        MakeArchive(m_root + "/Data/enUS/locale-enUS.DRQ", files, {}, {"--method", "none"});
        s_patcher->fixFonts = 1;
        Add("Interface\\a.blp", "base");
        Add("Interface\\FrameXML\\enUS.lua", "enUS");
        return game;
    }

    std::string Checksums() const
    {
        // The folder is passed as $0, so its characters need no quoting inside the script. Sorting
        // fixes the order of the lines, which lets two outputs be compared as plain strings.
        return RunProgram(
                   {"sh", "-c", "cd \"$0\" && find Data -name '*.DRQ' | sort | xargs sha256sum", m_root})
            .output;
    }

    // Whether the archive file holds the text as it was stored (the archive stores it plain).
    bool Holds(const std::string& text) const
    {
        return Velmoran::Testing::ReadTextFile(m_root + "/Data/enUS/locale-enUS.DRQ").find(text) !=
               std::string::npos;
    }
};

TEST_F(FontArchives, ADestructiveScanBlanksTheFonts)
{
    const std::string game = MakeGameWithFonts();
    // Proves that the text can be found before the scan, since otherwise its absence afterwards
    // would show nothing.
    ASSERT_TRUE(Holds("glyphs of Fonts\\FZBWJW.TTF"));
    ASSERT_EQ(ScanGameArchives(game, m_map, m_commands).m_severity, 0);
    EXPECT_FALSE(Holds("glyphs of Fonts\\FZBWJW.TTF"));
    EXPECT_FALSE(Holds("glyphs of Fonts\\FZXHLJW.ttf"));
    // The ordinary file beside the fonts must survive the rewrite.
    EXPECT_TRUE(Holds("locale enUS"));
}

TEST_F(FontArchives, ANonDestructiveScanChangesNoGameArchive)
{
    const std::string game = MakeGameWithFonts();
    SetOptions({"--nondestructive", "1"});
    const std::string before = Checksums();
    // If the command had failed, two empty outputs would compare equal, so the list must first be
    // seen to name the archive at stake.
    ASSERT_NE(before.find("locale-enUS.DRQ"), std::string::npos);
    ASSERT_EQ(ScanGameArchives(game, m_map, m_commands).m_severity, 0);
    EXPECT_EQ(Checksums(), before);
    EXPECT_TRUE(Holds("glyphs of Fonts\\FZBWJW.TTF"));
}

} // namespace
