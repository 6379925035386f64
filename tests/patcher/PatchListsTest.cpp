/*
 * Checks how the lists inside a patch archive become the maps of targets, loose files and
 * uninstall names. A test gives list texts to the fixture, which packs them into an archive and
 * opens it; Read then runs ReadPatchArchiveLists on it, and the test looks at the fixture's maps
 * or at the returned status. The maps are shared by the reads of a test and build up from one to
 * the next, so tests that loop over independent archives clear the target map first. The lookup of
 * an entry by location is also tried directly, on a map filled by hand.
 */
#include "installer/patcher/PatchListsInternal.h"

#include "archive/KFile.h"
#include "tests/patcher/PlannerFixtures.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

using Velmoran::Testing::ArchivedFile;

namespace
{

// Patch archives made by drqtool from list texts, opened at the generator's priority and closed
// after the test.
class PatchListFiles : public Velmoran::Testing::PlannerTest
{
protected:
    // Runs over the handles in the order of opening, before the base class takes down its own
    // state. A handle is stored even when its open failed, so the loop can meet such a handle too.
    void TearDown() override
    {
        for (KFileArchiveHandle handle : m_archives)
            KFileCloseArchiveQuietly(handle);
        PlannerTest::TearDown();
    }

    // The archive holds the lists (name to text, "\n" line ends made CR LF) and the other files;
    // the three needed lists are added empty unless given (a null text leaves the list out).
    KFileArchiveHandle* OpenPatchArchive(std::map<std::string, const char*> lists,
                                         const std::vector<ArchivedFile>& files = {})
    {
        // emplace leaves a key alone that is already there, so a text or a null given by the test
        // wins over this empty default.
        for (const char* needed : {k_patchList, k_revertList, k_hdFilesList})
            lists.emplace(needed, "");
        std::vector<ArchivedFile> contents = files;
        for (const auto& [name, text] : lists)
        {
            // The null entry has done its work by now: its key kept the loop above from adding an
            // empty list. Skipping it leaves the archive without that list.
            if (!text)
                continue;
            std::string crlf;
            for (const char* c = text; *c; ++c)
                crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
            contents.push_back({name, crlf});
        }
        // The count of archives opened so far makes the name unique (patch0.DRQ, patch1.DRQ),
        // which matters because earlier archives of the same test are still open.
        const std::string path = m_dir / ("patch" + std::to_string(m_archives.size()) + ".DRQ");
        Archive(path, contents);
        KFileArchiveHandle handle = nullptr;
        // EXPECT rather than ASSERT, since the fatal form returns without a value and this
        // function has to return one.
        EXPECT_TRUE(KFileOpenArchive(path.c_str(), 1000, 0, &handle));
        m_archives.push_back(handle);
        // The address is that of the stored handle, not of the local variable, so a test can
        // compare it with the patchArchive of an entry.
        return &m_archives.back();
    }

    // Level 2 is the default because it keeps the targets of both expansion lists, so tests that
    // are not about expansions lose none. Entries are added to what earlier reads left in the
    // maps.
    InstallerStatus Read(KFileArchiveHandle* archive, uint32_t expansionLevel = 2)
    {
        return ReadPatchArchiveLists(archive, expansionLevel, m_map, m_hdFiles, m_uninstallNames);
    }

    // Gives one key per entry in map order, so a comparison checks the sorting, the kept spelling
    // and the number of entries for equal targets at once.
    std::vector<std::string> Keys() const
    {
        std::vector<std::string> keys;
        for (const auto& [target, entry] : m_map)
            keys.push_back(target);
        return keys;
    }

    // Fails the test unless the target has exactly one entry, counted by the map's own comparison.
    const PatchFileEntry& Only(const std::string& target)
    {
        EXPECT_EQ(m_map.count(target), 1u) << target;
        // Stands in for a missing entry, so that the caller's checks fail normally instead of
        // reading through end(). It is static because the function returns a reference.
        static const PatchFileEntry s_none;
        const auto it = m_map.find(target);
        return it == m_map.end() ? s_none : it->second;
    }

    // Stable addresses: entries remember where their archive's handle is kept.
    std::deque<KFileArchiveHandle> m_archives;
    PatchFileMap m_map;
    HDFileMap m_hdFiles;
    UninstallFolderNames m_uninstallNames;
};

// The order is blp, ktf, wav, and by path within blp. Targets equal but for case stay in the order
// of their lines, so a.BLP comes before A.blp. Nine lines give seven entries: the line "x" and the
// line starting with "X:" add nothing and are no error.
TEST_F(PatchListFiles, PatchLinesSortByExtensionThenPathAndKeepEveryEntry)
{
    KFileArchiveHandle* archive = OpenPatchArchive(
        {{k_patchList, "Interface\\a.blp;a.ptc;base\nSound\\b.wav;b.ptc;base\nData\\c.blp;c.ptc;base\n"
                       "a.BLP;x.ptc;base\nA.blp;y.ptc;enUS\\Data\\enUS\\patch-enUS.DRQ\n"
                       "x\nD:Interface\\old.blp;enUS\nX:Interface\\kept.blp;base\n"
                       "ktf\\runonce.KTF;r.ptc;base\n"}},
        {{"a.ptc", "12345"}, {"x.ptc", "1"}});
    ASSERT_EQ(Read(archive).m_severity, 0);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"a.BLP", "A.blp", "Data\\c.blp", "Interface\\a.blp",
                                                "Interface\\old.blp", "ktf\\runonce.KTF", "Sound\\b.wav"}));
    EXPECT_EQ(m_map.count("a.blp"), 2u);

    // The size is that of the patch data in the archive: a.ptc holds "12345", hence 5. Where the
    // archive lacks the data, as with c.ptc below, the size is 0 and reading still succeeds.
    const PatchFileEntry& a = Only("Interface\\a.blp");
    EXPECT_EQ(a.patchFile, "a.ptc");
    EXPECT_EQ(a.size, 5u);
    EXPECT_STREQ(a.channel, "base");
    EXPECT_EQ(a.container, "");
    EXPECT_EQ(a.hasSource, 0u);
    EXPECT_EQ(a.patchArchive, archive);
    EXPECT_EQ(Only("Data\\c.blp").size, 0u); // no such patch data

    // equal_range starts at the entry from x.ptc, so one step leads to the one from y.ptc. Its
    // location is split at the first separator: "enUS" becomes the channel, and the rest becomes
    // the container, with a backslash added at its end.
    auto second = m_map.equal_range("a.blp").first;
    ++second;
    EXPECT_EQ(second->second.patchFile, "y.ptc");
    EXPECT_STREQ(second->second.channel, "enUS");
    EXPECT_EQ(second->second.container, "Data\\enUS\\patch-enUS.DRQ\\");

    // A "D:" line names no patch data, so its entry has neither patch file nor archive and is
    // marked as deleted, with hasSource set.
    const PatchFileEntry& deleted = Only("Interface\\old.blp");
    EXPECT_EQ(deleted.isDeleted, 1u);
    EXPECT_EQ(deleted.hasSource, 1u);
    EXPECT_EQ(deleted.patchFile, "");
    EXPECT_EQ(deleted.patchArchive, nullptr);
    EXPECT_STREQ(deleted.channel, "enUS");
    EXPECT_EQ(Only("ktf\\runonce.KTF").isRunOnce, 1u);
    EXPECT_EQ(Only("Sound\\b.wav").isRunOnce, 0u);
}

// A second archive adds its entry behind the first one and does not replace it, although the two
// spell the target differently. Each entry points to the handle of the archive it came from.
TEST_F(PatchListFiles, TwoArchivesListingOneTargetGiveTwoEntries)
{
    KFileArchiveHandle* first = OpenPatchArchive({{k_patchList, "Interface\\a.blp;a.ptc;base\n"}});
    KFileArchiveHandle* second = OpenPatchArchive({{k_patchList, "interface\\A.BLP;b.ptc;base\n"}});
    ASSERT_EQ(Read(first).m_severity, 0);
    ASSERT_EQ(Read(second).m_severity, 0);
    ASSERT_EQ(m_map.count("Interface\\a.blp"), 2u);
    auto it = m_map.find("Interface\\a.blp");
    EXPECT_EQ(it->second.patchArchive, first);
    EXPECT_EQ((++it)->second.patchArchive, second);
}

TEST_F(PatchListFiles, RevertLocationsMatchAcrossSeparatorsAndCase)
{
    PatchFileMap map;
    map.emplace("x.blp",
                PatchFileEntry("x.ptc", nullptr, 0, 0, 0, 0, nullptr, "enUS\\Data\\enUS\\patch-enUS.DRQ"));
    map.emplace("y.blp", PatchFileEntry("y.ptc", nullptr, 0, 0, 0, 0, nullptr, "enUS"));
    map.emplace("z.blp",
                PatchFileEntry("z.ptc", nullptr, 0, 0, 0, 0, nullptr, "enUS/Data/enUS/locale-enUS.DRQ"));
    struct Case
    {
        const char* target;
        const char* location;
        bool found;
    };
    // An entry with a container needs channel and container to match, whatever the case, the
    // separators or a trailing backslash. An entry with a channel alone, like y.blp, matches any
    // container in that channel. The channel must match as a whole: "en" does not find "enUS".
    const Case cases[] = {
        {"x.blp", "enUS/Data/enUS/patch-enUS.DRQ", true},
        {"X.BLP", "ENUS\\data\\ENUS\\Patch-enUS.drq\\", true},
        {"x.blp", "enUS", false},
        {"x.blp", "deDE/Data/enUS/patch-enUS.DRQ", false},
        {"y.blp", "enUS", true},
        {"y.blp", "enus/Data/anything.DRQ", true},
        {"y.blp", "deDE", false},
        {"z.blp", "enUS/Data/enUS/patch-enUS.DRQ", false},
        {"w.blp", "enUS", false},
        {"y.blp", "en", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.target) + " " + c.location);
        EXPECT_EQ(FindEntryForLocation(map, c.target, c.location) != map.end(), c.found);
    }

    // The same matching, now through the lists. The line for y.blp names another channel and marks
    // nothing, and q.blp has no patch entry at all, yet neither makes the read fail.
    KFileArchiveHandle* archive =
        OpenPatchArchive({{k_patchList, "x.blp;x.ptc;enUS\\Data\\enUS\\patch-enUS.DRQ\ny.blp;y.ptc;enUS\n"},
                          {k_revertList, "x.blp;enUS/data/enUS/patch-enUS.DRQ\ny.blp;deDE\nq.blp;base\n"}});
    ASSERT_EQ(Read(archive).m_severity, 0);
    EXPECT_EQ(Only("x.blp").isRevertPatch, 1u);
    EXPECT_EQ(Only("y.blp").isRevertPatch, 0u);
}

TEST_F(PatchListFiles, ExpansionOnlyTargetsGoWhenTheExpansionIsNotInstalled)
{
    struct Case
    {
        uint32_t level;
        std::vector<std::string> keys;
    };
    // Level 0 drops the targets of both lists, level 1 those of grimveilonly.lst, and level 2
    // none. Names are compared without case and in all channels, so the single line "e2.blp"
    // removes both e2.blp and E2.BLP.
    const Case cases[] = {
        {0, {"other.blp"}},
        {1, {"e1.blp", "other.blp"}},
        {2, {"e1.blp", "e2.blp", "E2.BLP", "other.blp"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.level);
        m_map.clear();
        KFileArchiveHandle* archive = OpenPatchArchive(
            {{k_patchList, "e1.blp;1.ptc;base\ne2.blp;2.ptc;base\nE2.BLP;2.ptc;enUS\nother.blp;o.ptc;base\n"},
             {"expansiononly.lst", "E1.blp\n"},
             {"grimveilonly.lst", "e2.blp\n"}});
        ASSERT_EQ(Read(archive, c.level).m_severity, 0);
        EXPECT_EQ(Keys(), c.keys);
    }
}

// A loose file is matched by target and channel: the base entry of Uninstall.exe is marked and the
// enUS one is not. Interface\a.blp stands in the optional list but not among the loose files, and
// it stays unmarked.
TEST_F(PatchListFiles, LooseFilesAndTheUninstallFolder)
{
    KFileArchiveHandle* archive = OpenPatchArchive(
        {{k_patchList, "Uninstall.exe;u.ptc;base\nuninstall.exe;u2.ptc;enUS\nInterface\\a.blp;a.ptc;base\n"
                       "Orrenhold.app\\Contents\\Info.plist;i.ptc;base\n"},
         {k_hdFilesList, "Uninstall.exe;base\nOrrenhold.app\\Contents\\Info.plist;base\nNew.txt;deDE\n"},
         {k_optionalList, "Orrenhold.app\\Contents\\Info.plist\nInterface\\a.blp\n"}});
    ASSERT_EQ(Read(archive).m_severity, 0);
    auto uninstall = m_map.find("Uninstall.exe");
    ASSERT_NE(uninstall, m_map.end());
    EXPECT_STREQ(uninstall->second.channel, "base");
    EXPECT_EQ(uninstall->second.isHDFile, 1u);
    EXPECT_EQ(uninstall->second.isInUninstallFolder, 1u);
    EXPECT_EQ(uninstall->second.isOptional, 0u);
    ++uninstall;
    EXPECT_STREQ(uninstall->second.channel, "enUS");
    EXPECT_EQ(uninstall->second.isHDFile, 0u);
    EXPECT_EQ(uninstall->second.isInUninstallFolder, 0u);
    const PatchFileEntry& plist = Only("Orrenhold.app\\Contents\\Info.plist");
    EXPECT_EQ(plist.isHDFile, 1u);
    EXPECT_EQ(plist.isInUninstallFolder, 0u);
    EXPECT_EQ(plist.isOptional, 1u);
    EXPECT_EQ(Only("Interface\\a.blp").isOptional, 0u);

    // Each of the three lines is kept here, even New.txt, for which the patch list has no entry.
    // Lookup ignores case.
    ASSERT_EQ(m_hdFiles.size(), 3u);
    const HDFileInfo& loose = m_hdFiles.find("new.TXT")->second;
    EXPECT_STREQ(loose.channel, "deDE");
    EXPECT_EQ(loose.inBackup, 0u);
    EXPECT_EQ(loose.size, 0u);
    // One name comes from the loose files; the XML name is there although none of the lists
    // mentions it.
    EXPECT_EQ(m_uninstallNames.size(), 2u);
    EXPECT_TRUE(m_uninstallNames.contains("UNINSTALL.EXE"));
    EXPECT_TRUE(m_uninstallNames.contains("uninstallLOCALIZATION.xml"));
}

TEST_F(PatchListFiles, MissingListsAndFaultyLines)
{
    struct Case
    {
        const char* label;
        std::map<std::string, const char*> lists;
        int32_t severity;
        std::string message;
    };
    const Case cases[] = {
        {"no patch.lst", {{k_patchList, nullptr}}, 3, "patch.lst"},
        {"no revert.lst", {{k_revertList, nullptr}}, 3, "revert.lst"},
        {"no hdfiles.lst", {{k_hdFilesList, nullptr}}, 3, "hdfiles.lst"},
        {"no optional.lst", {{k_optionalList, nullptr}}, 0, ""},
        {"a location of three characters",
         {{k_patchList, "a.blp;a.ptc;base\nb.blp;b.ptc;enU\n"}},
         3,
         "Invalid location \"enU\" in patch.lst, line 2. <ContactTechSupport>"},
        {"a delete line without its location",
         {{k_patchList, "D:a.blp\n"}},
         3,
         "Invalid location \"\" in patch.lst, line 1. <ContactTechSupport>"},
        {"a patch line without its location",
         {{k_patchList, "\na.blp;a.ptc\n"}},
         3,
         "Incomplete line \"a.blp;a.ptc\" in patch.lst, line 2. <ContactTechSupport>"},
        {"a target out of the game",
         {{k_patchList, "..\\..\\x.blp;a.ptc;base\n"}},
         3,
         "The name \"..\\..\\x.blp\" in patch.lst, line 1, leaves the game folder. <ContactTechSupport>"},
        {"an absolute delete",
         {{k_patchList, "D:/etc/passwd;base\n"}},
         3,
         "The name \"/etc/passwd\" in patch.lst, line 1, leaves the game folder. <ContactTechSupport>"},
        {"patch data out of the archive",
         {{k_patchList, "a.blp;../a.ptc;base\n"}},
         3,
         "The name \"../a.ptc\" in patch.lst, line 1, leaves the game folder. <ContactTechSupport>"},
        {"a container out of the game",
         {{k_patchList, "a.blp;a.ptc;base\\..\\..\\Data\\x.DRQ\n"}},
         3,
         "The name \"..\\..\\Data\\x.DRQ\" in patch.lst, line 1, leaves the game folder. "
         "<ContactTechSupport>"},
        {"an empty container",
         {{k_patchList, "a.blp;a.ptc;base/\n"}},
         3,
         "The name \"\" in patch.lst, line 1, leaves the game folder. <ContactTechSupport>"},
        {"a target that is not UTF-8",
         {{k_patchList, "a.blp;a.ptc;base\nInterface\\Caf\xE9.blp;b.ptc;base\n"}},
         3,
         "The name \"Interface\\Caf\\xE9.blp\" in patch.lst, line 2, is not valid UTF-8. <ContactTechSupport>"},
        {"a delete that is not UTF-8",
         {{k_patchList, "D:a\xF5\x80\x80\x80.blp;base\n"}},
         3,
         "The name \"a\\xF5\\x80\\x80\\x80.blp\" in patch.lst, line 1, is not valid UTF-8. <ContactTechSupport>"},
        {"a container that is not UTF-8",
         {{k_patchList, "a.blp;a.ptc;base\\Data\\\xC3(.DRQ\n"}},
         3,
         "The name \"Data\\\\xC3(.DRQ\" in patch.lst, line 1, is not valid UTF-8. <ContactTechSupport>"},
        {"a revert location of two characters",
         {{k_revertList, "a.blp;en\n"}},
         3,
         "Invalid location \"en\" in revert.lst, line 1. <ContactTechSupport>"},
        {"a loose file out of the game",
         {{k_hdFilesList, "a.txt;base\n/tmp/x;base\n"}},
         3,
         "The name \"/tmp/x\" in hdfiles.lst, line 2, leaves the game folder. <ContactTechSupport>"},
        {"a loose file without its channel",
         {{k_hdFilesList, "a.txt\n"}},
         3,
         "Invalid location \"\" in hdfiles.lst, line 1. <ContactTechSupport>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Cleared so that entries from one case cannot reach the next; the other two maps may keep
        // theirs, as only the status is checked.
        m_map.clear();
        const InstallerStatus status = Read(OpenPatchArchive(c.lists));
        EXPECT_EQ(status.m_severity, c.severity);
        // A message without a space is just a list name, looked for inside a longer text:
        // "patch.lst" must appear as "Openingpatch.lstInArchive". The others are compared whole.
        if (c.severity == 3 && c.message.find(' ') == std::string::npos)
            EXPECT_NE(status.m_message.find("Opening" + c.message + "InArchive"), std::string::npos)
                << status;
        else
            EXPECT_EQ(status.m_message, c.message);
    }
}

} // namespace
