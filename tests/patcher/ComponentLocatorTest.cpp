/*
 * Checks how an installed component is found: a blueprint names a product and a component and
 * holds an ordered list of locators, each giving a path and a way to decode it, and FindComponent
 * fills a record from the first locator that yields a matching description. Where the game lies
 * comes from a saved install path, a fallback folder or the working directory, which the lookup
 * tests set before asking for blueprints. These settings and the cached component database are
 * process-wide, so the fixture, and the tests that loop over cases, undo them before the next use.
 */
#include "installer/patcher/ComponentLocatorInternal.h"

#include "core/File.h"
#include "installer/patcher/OrhPatcherSpecificInternal.h"
#include "installer/services/KRegCompat.h"
#include "platform/AliasRecord.h"
#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace Velmoran;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::MakeArchive;

namespace
{

// The values go in unescaped, so they must not contain markup characters.
std::string ComponentXML(const char* product, const char* name, const char* version)
{
    return std::string("<component><product>") + product + "</product><name>" + name + "</name><version>" +
           version + "</version></component>";
}

// A game folder, the registry-compatibility store in a folder of its own, and the working
// directory and fallback folder put back after each test.
class ComponentLocators : public ::testing::Test
{
protected:
    // The two XDG variables are set before anything is saved, so that the store is kept in the
    // temporary folder. The game bundle made here, version 2.0.0.6080, is what most lookups find;
    // the locale folder starts empty and is filled by the test that needs archives.
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        char working[1024];
        ASSERT_TRUE(File::GetWorkingDirectory(working, sizeof working));
        m_working = working;
        m_game = m_dir / "Games/Orrenhold";
        MakeFolders(m_game + "/Orrenhold.app/Contents/Resources");
        WriteTextFile(m_game + "/Orrenhold.app/Contents/Resources/VelmoranComponent.xml",
                      ComponentXML("Orh", "Game", "2.0.0.6080"));
        MakeFolders(m_game + "/Data/enUS");
    }

    // The store is flushed while the XDG variables still point into the temporary folder;
    // unsetting them first could send pending values to the user's own store. The working
    // directory is put back before the members are destroyed, so the process is not left standing
    // in a deleted folder.
    void TearDown() override
    {
        ReleaseComponentDatabase();
        SetComponentFallbackFolder("");
        EXPECT_TRUE(File::SetWorkingDirectory(m_working.c_str()));
        KRegFlush();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }

    // The folder is stored as the bytes of an alias record, not as path text, and saving reports
    // success as 1. A failed assertion ends only this helper: the calling test carries on with the
    // failure recorded.
    void SaveInstallPath(uint32_t rootFlags, const std::string& folder)
    {
        std::vector<uint8_t> record;
        ASSERT_TRUE(Platform::MakeAliasRecord(folder.c_str(), record));
        ASSERT_EQ(KRegSaveData("Orrenhold", "InstallPath", rootFlags, record.data(),
                               static_cast<uint32_t>(record.size()), 0),
                  1);
    }

    // Both codes must match, since the three products use the same component names. When nothing
    // matches, the failure is recorded and a blueprint without locators is returned, so the
    // caller's lookup finds nothing instead of working on an invalid object.
    static Version::ComponentBlueprint Blueprint(const char* product, const char* name)
    {
        for (const Version::ComponentBlueprint& blueprint : GetGameBlueprints())
        {
            if (blueprint.Product() == ComponentCode::FromString(product) &&
                blueprint.Name() == ComponentCode::FromString(name))
                return blueprint;
        }
        ADD_FAILURE() << "no blueprint " << product << " " << name;
        return Version::ComponentBlueprint(ComponentCode(), ComponentCode(), {});
    }

    TempDir m_dir;
    std::string m_working;
    std::string m_game;
};

// A value saved under either root is enough on its own. With no value the fallback folder decides,
// and the working directory counts only while the fallback is empty: in the fifth case the working
// directory holds the game, but the fallback names an empty folder, so nothing is found.
TEST_F(ComponentLocators, TheGameIsFoundThroughEitherRootOrTheFallbackFolder)
{
    const std::string elsewhere = m_dir / "Elsewhere";
    MakeFolders(elsewhere);
    struct Case
    {
        const char* label;
        uint32_t rootFlags; // 0: no value
        std::string working;
        std::string fallback;
        bool found;
    };
    const Case cases[] = {
        {"current user", k_regRootUser, "/", "", true},
        {"local machine only", k_regRootLocalMachine, "/", "", true},
        {"nowhere, beside the working directory", 0, m_game, "", true},
        {"nowhere, the fallback folder", 0, "/", m_game, true},
        {"nowhere, the fallback folder wins over the working directory", 0, m_game, elsewhere, false},
        {"nowhere and nothing beside", 0, "/", "", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // A case with 0 saves nothing, which leaves the lookup to the two folders.
        if (c.rootFlags)
            SaveInstallPath(c.rootFlags, m_game);
        ASSERT_TRUE(File::SetWorkingDirectory(c.working.c_str()));
        SetComponentFallbackFolder(c.fallback);
        ComponentRecord record;
        EXPECT_EQ(FindComponent(Blueprint("Orh", "Game"), record), c.found);
        if (c.found)
        {
            EXPECT_EQ(record.version, "2.0.0.6080");
            EXPECT_EQ(record.path, m_game + "/Orrenhold.app/Contents/Resources/VelmoranComponent.xml");
        }
        // The cases share one fixture. Without dropping both roots here, the value saved by the
        // first case would let the "nowhere" cases succeed for the wrong reason.
        KRegDeleteKey("Orrenhold", k_regRootUser);
        KRegDeleteKey("Orrenhold", k_regRootLocalMachine);
        ReleaseComponentDatabase();
    }
}

// An archive that is missing, has no description or describes another component is passed over,
// and the search goes on to the next older one. In the third case the newest archive describes
// deDE and the second has no description, so the locale archive answers.
TEST_F(ComponentLocators, ALocaleFallsThroughItsArchivesNewestFirst)
{
    SaveInstallPath(k_regRootUser, m_game);
    const std::string data = m_game + "/Data/enUS/";
    struct Case
    {
        const char* label;
        std::vector<std::pair<std::string, std::string>> archives; // name, description ("" none)
        std::string foundIn;                                       // "" nothing
    };
    const Case cases[] = {
        {"all three",
         {{"patch-enUS-2.DRQ", ComponentXML("Orh", "enUS", "3")},
          {"patch-enUS.DRQ", ComponentXML("Orh", "enUS", "2")},
          {"locale-enUS.DRQ", ComponentXML("Orh", "enUS", "1")}},
         "patch-enUS-2.DRQ"},
        {"newest without a description",
         {{"patch-enUS-2.DRQ", ""},
          {"patch-enUS.DRQ", ComponentXML("Orh", "enUS", "2")},
          {"locale-enUS.DRQ", ComponentXML("Orh", "enUS", "1")}},
         "patch-enUS.DRQ"},
        {"another component's description, then none",
         {{"patch-enUS-2.DRQ", ComponentXML("Orh", "deDE", "9")},
          {"patch-enUS.DRQ", ""},
          {"locale-enUS.DRQ", ComponentXML("Orh", "enUS", "1")}},
         "locale-enUS.DRQ"},
        {"only the locale archive",
         {{"locale-enUS.DRQ", ComponentXML("Orh", "enUS", "1")}},
         "locale-enUS.DRQ"},
        {"no match anywhere",
         {{"patch-enUS.DRQ", ComponentXML("OrhT", "enUS", "2")},
          {"locale-enUS.DRQ", ComponentXML("Orh", "enGB", "1")}},
         ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        // An archive left by an earlier case could answer for this one. The result is ignored
        // because some of the files may not exist.
        for (const char* name : {"patch-enUS-2.DRQ", "patch-enUS.DRQ", "locale-enUS.DRQ"})
            std::remove((data + name).c_str());
        for (const auto& [name, xml] : c.archives)
        {
            // The archive is still made, with an unrelated file inside, so the case covers an
            // archive that opens but has no description and not merely an absent one.
            if (xml.empty())
                MakeArchive(data + name, {{"other.txt", "x"}});
            else
                MakeArchive(data + name, {{"VelmoranComponent.xml", xml}});
        }
        ComponentRecord record;
        const bool found = FindComponent(Blueprint("Orh", "enUS"), record);
        EXPECT_EQ(found, !c.foundIn.empty());
        if (found)
        {
            // For an archive the record's path is the archive itself, while for a bundle it is the
            // description file inside it.
            EXPECT_EQ(record.path, data + c.foundIn);
            EXPECT_EQ(record.name.ToString(), "enUS");
        }
    }
}

// The products share one bundle path, so a lookup has to pick by product and name rather than take
// the first record. Orh Game is the third entry and must give version 3, while OrhT Game gives 1
// from the same file.
TEST_F(ComponentLocators, AFileListingSeveralComponentsAnswersEachBlueprintWithItsOwn)
{
    SaveInstallPath(k_regRootUser, m_game);
    WriteTextFile(m_game + "/Orrenhold.app/Contents/Resources/VelmoranComponent.xml",
                  "<all>" + ComponentXML("OrhT", "Game", "1") + ComponentXML("Orh", "Tool", "2") +
                      ComponentXML("Orh", "Game", "3") + "</all>");
    ComponentRecord record;
    ASSERT_TRUE(FindComponent(Blueprint("Orh", "Game"), record));
    EXPECT_EQ(record.version, "3");
    ASSERT_TRUE(FindComponent(Blueprint("OrhT", "Game"), record));
    EXPECT_EQ(record.version, "1");
    // OrhB is not listed in the file; a failed lookup must leave the caller's record as it was.
    ComponentRecord untouched;
    untouched.version = "kept";
    EXPECT_FALSE(FindComponent(Blueprint("OrhB", "Game"), untouched));
    EXPECT_EQ(untouched.version, "kept");
}

// The count is three products with one game and ten locale blueprints each, 33 in all, plus two
// for the tools and the bundle. The products therefore start at indexes 0, 11 and 22, and the last
// two entries are 33 and 34.
TEST_F(ComponentLocators, TheGameTableHasItsThirtyFiveBlueprintsInOrder)
{
    SetComponentFallbackFolder("/g");
    const std::vector<Version::ComponentBlueprint> blueprints = GetGameBlueprints();
    // Stops the test on a wrong size, since the indexing below relies on 35 entries.
    ASSERT_EQ(blueprints.size(), 35u);
    const char* const locales[] = {"enUS", "enGB", "esMX", "esES", "frFR",
                                   "deDE", "ruRU", "koKR", "zhCN", "zhTW"};
    // Joins each path with the number of its decode type, so that one comparison covers the order,
    // the place and the decoding of all locators of a blueprint.
    auto paths = [](const Version::ComponentBlueprint& blueprint)
    {
        std::vector<std::string> list;
        for (const auto& locator : blueprint.Locators())
        {
            std::string path;
            EXPECT_TRUE(locator->GetPath(path));
            list.push_back(path + " " + std::to_string(locator->GetDecodeType()));
        }
        return list;
    };
    size_t index = 0;
    for (const char* product : {"Orh", "OrhT", "OrhB"})
    {
        SCOPED_TRACE(product);
        EXPECT_EQ(blueprints[index].Product().ToString(), product);
        EXPECT_EQ(blueprints[index].Name().ToString(), "Game");
        EXPECT_EQ(paths(blueprints[index]), std::vector<std::string>{"/g/Orrenhold.app 3"});
        ++index;
        for (const char* locale : locales)
        {
            SCOPED_TRACE(locale);
            const std::string l = locale;
            EXPECT_EQ(blueprints[index].Product().ToString(), product);
            EXPECT_EQ(blueprints[index].Name().ToString(), l);
            // The newest patch comes first, because a lookup takes the first archive that matches.
            EXPECT_EQ(paths(blueprints[index]),
                      (std::vector<std::string>{"/g/Data/" + l + "/patch-" + l + "-2.DRQ 4",
                                                "/g/Data/" + l + "/patch-" + l + ".DRQ 4",
                                                "/g/Data/" + l + "/locale-" + l + ".DRQ 4"}));
            ++index;
        }
    }
    EXPECT_EQ(blueprints[33].Product().ToString(), "Tool");
    EXPECT_EQ(blueprints[33].Name().ToString(), "Mac");
    EXPECT_EQ(paths(blueprints[33]),
              (std::vector<std::string>{"/g/Data/tools.DRQ 4", "/g/Orrenhold Launcher.app 3"}));
    EXPECT_EQ(blueprints[34].Product().ToString(), "Prln");
    EXPECT_EQ(paths(blueprints[34]),
              std::vector<std::string>{"/g/Orrenhold.app/Contents/Frameworks/Parlorin.bundle 6"});
}

// While a database exists, the product index passed in is ignored: asking for the second product
// returns the first one's object. Only a release lets the next call build for another product, and
// references taken earlier are not used after it.
TEST_F(ComponentLocators, TheDatabaseIsRebuiltOnlyAfterARelease)
{
    ComponentDatabase& first = GetComponentDatabase(k_productGame);
    EXPECT_EQ(&GetComponentDatabase(k_productSecond), &first);
    EXPECT_EQ(first.GetProductIndex(), k_productGame);
    EXPECT_EQ(first.CopyBlueprints().size(), 35u);
    // Serves as a marker: 36 blueprints show that the same database is still in use, and the 35 at
    // the end show that the rebuilt one does not carry the addition over.
    first.AddBlueprint(
        Version::ComponentBlueprint(ComponentCode::FromString("X"), ComponentCode::FromString("Y"), {}));
    EXPECT_EQ(GetComponentDatabase(k_productGame).CopyBlueprints().size(), 36u);
    ReleaseComponentDatabase();
    ComponentDatabase& second = GetComponentDatabase(k_productSecond);
    EXPECT_EQ(second.GetProductIndex(), k_productSecond);
    // The second product's table with its modules unnamed: each product's (empty) module and bundle
    // blueprints, then the service's and the tools'.
    EXPECT_EQ(second.CopyBlueprints().size(), 7u);
    ReleaseComponentDatabase();
    EXPECT_EQ(GetComponentDatabase(k_productGame).CopyBlueprints().size(), 35u);
}

TEST_F(ComponentLocators, LocatorsWithNothingToDecode)
{
    ComponentRecordList records = {ComponentRecord()};
    for (DecodeType type :
         {k_decodeNone, k_decodeExecutableVersion, k_decodeExecutableVersion2, k_decodeXMLAtOffset})
    {
        SCOPED_TRACE(type);
        // A stale record is put in each time, so an empty list afterwards proves that Decode
        // clears it even when it has nothing to read. The path is that of the real bundle, so the
        // refusal is due to the type.
        records.assign(1, ComponentRecord());
        EXPECT_FALSE(Version::AbsolutePathLocator(m_game + "/Orrenhold.app", type).Decode(records));
        EXPECT_TRUE(records.empty());
    }
    std::vector<std::unique_ptr<Version::ComponentLocator>> locators;
    locators.push_back(std::make_unique<Version::AbsolutePathLocator>("/a", k_decodeNone));
    locators.push_back(nullptr);
    locators.push_back(
        std::make_unique<Version::AbsolutePathLocator>(m_game + "/Orrenhold.app", k_decodeBundleXML));
    const Version::ComponentBlueprint blueprint(ComponentCode::FromString("Orh"),
                                                ComponentCode::FromString("Game"), std::move(locators));
    // Of the three locators, the one without a decode type and the null one are dropped when the
    // blueprint is built, so code that walks the list needs no null check.
    ASSERT_EQ(blueprint.Locators().size(), 1u);
    // The locators were handed over as unique pointers, yet a copy must still find the game;
    // Blueprint() depends on this when it returns one by value.
    const Version::ComponentBlueprint copy = blueprint;
    ComponentRecord record;
    EXPECT_TRUE(FindComponent(copy, record));
    EXPECT_EQ(record.version, "2.0.0.6080");
}

// These types end the process instead of returning false, so each is tried in a child process
// whose error output is matched against the text.
TEST(ComponentLocatorDeathTest, UndefinedDecodeTypesAreBrokenInvariants)
{
    ComponentRecordList records;
    EXPECT_DEATH(Version::AbsolutePathLocator("/x", k_decodeInvalid).Decode(records),
                 "Attempting to decode invalid locator");
    // The cast produces a number outside the defined types; the message must name both the number
    // and the path.
    EXPECT_DEATH(Version::AbsolutePathLocator("/x", static_cast<DecodeType>(9)).Decode(records),
                 "Unrecognized decode type '9' for '/x'");
}

} // namespace
