/*
 * Checks how component descriptions become records, first from plain text, then from the file in a
 * bundle's resources and from archives. Each source gives a success flag and a list of records,
 * which ExpectRecords compares in order. The path stored in a record depends on the source: the
 * one passed in for text, the description file for a bundle, and the path exactly as asked for,
 * including a folder after "#", for an archive.
 */
#include "installer/patcher/ComponentXMLInternal.h"

#include "tests/support/DrqArchives.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using Velmoran::Testing::MakeArchive;

namespace
{

struct Expected
{
    const char* product;
    const char* name;
    const char* version;
};

// All records of one call come from one source, so they share a single expected path. The size is
// asserted first, because the loop indexes both lists by the expected count.
void ExpectRecords(const ComponentRecordList& records, const std::vector<Expected>& expected,
                   const std::string& path)
{
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].product.ToString(), expected[i].product);
        EXPECT_EQ(records[i].name.ToString(), expected[i].name);
        EXPECT_EQ(records[i].version, expected[i].version);
        EXPECT_EQ(records[i].path, path);
    }
}

const char* const k_gameXML = "<component><product>Orh</product><name>Game</name><version>1.2.3.4</version>"
                              "</component>";

// A false result does not mean an empty list: in the "malformed after one" case the record
// completed before the error is kept. A value that is absent stays empty and is not taken from the
// component before, and a code keeps four letters, so "Parlo" becomes "Parl".
TEST(ParseComponentXML, EachComponentElementGivesOneRecordOfItsOwnValues)
{
    struct Case
    {
        const char* label;
        const char* text;
        bool parses;
        std::vector<Expected> records;
    };
    // In the entity case "&#50;" is the digit 2, so a parser may deliver the version in pieces
    // that have to be joined into 1.2.3.4. In the "own lines" case the line breaks and spaces
    // around a value are dropped.
    const Case cases[] = {
        {"one", k_gameXML, true, {{"Orh", "Game", "1.2.3.4"}}},
        {"two in order",
         "<components><component><product>Orh</product><name>Game</name><version>1</version></component>"
         "<component><product>OrhT</product><name>enUS</name><version>2</version></component></components>",
         true,
         {{"Orh", "Game", "1"}, {"OrhT", "enUS", "2"}}},
        {"nothing leaks into the next",
         "<c><component><product>Orh</product><name>Game</name><version>1</version></component>"
         "<component><name>Tool</name></component></c>",
         true,
         {{"Orh", "Game", "1"}, {"", "Tool", ""}}},
        {"five letters cut",
         "<component><product>Parlo</product><name>Mac</name></component>",
         true,
         {{"Parl", "Mac", ""}}},
        {"own lines",
         "<component>\n  <product>\n    Orh\n  </product>\n  <name>Game</name>\n  <version>\r\n    "
         "2.0.0.6080\r\n  "
         "</version>\n</component>\n",
         true,
         {{"Orh", "Game", "2.0.0.6080"}}},
        {"split by an entity",
         "<component><product>Orh</product><version>1.&#50;.3.4</version></component>",
         true,
         {{"Orh", "", "1.2.3.4"}}},
        {"attributes and other elements ignored",
         "<x a=\"1\"><component "
         "id=\"7\"><note>hi</note><product>Orh</product><name>Game</name></component></x>",
         true,
         {{"Orh", "Game", ""}}},
        {"malformed after one",
         "<c><component><product>Orh</product><name>Game</name></component><component>",
         false,
         {{"Orh", "Game", ""}}},
        {"not XML", "Orh Game 1.2.3.4", false, {}},
        {"empty", "", false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ComponentRecordList records;
        EXPECT_EQ(ParseComponentXML(records, "/where", c.text), c.parses);
        ExpectRecords(records, c.records, "/where");
    }
}

class ComponentFiles : public ::testing::Test
{
protected:
    // Returns the bundle's folder, which is what the reader takes, and not the path of the
    // description inside it.
    std::string MakeBundle(const std::string& name, const std::string& xml)
    {
        const std::string bundle = m_dir / name;
        MakeFolders(bundle + "/Contents/Resources");
        WriteTextFile(bundle + "/Contents/Resources/VelmoranComponent.xml", xml);
        return bundle;
    }

    TempDir m_dir;
};

TEST_F(ComponentFiles, ABundleDescribesItselfInItsResources)
{
    const std::string bundle = MakeBundle("Orrenhold.app", k_gameXML);
    ComponentRecordList records;
    ASSERT_TRUE(ReadBundleComponentXML(bundle, records));
    ExpectRecords(records, {{"Orh", "Game", "1.2.3.4"}},
                  bundle + "/Contents/Resources/VelmoranComponent.xml");

    const std::string readOnly = MakeBundle("ReadOnly.app", k_gameXML);
    const std::string file = readOnly + "/Contents/Resources/VelmoranComponent.xml";
    // With write permission taken from both the file and its folder, the description must still be
    // readable: the reader may not open it for writing or create anything beside it.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    ASSERT_EQ(chmod((readOnly + "/Contents/Resources").c_str(), 0555), 0);
    records.clear();
    EXPECT_TRUE(ReadBundleComponentXML(readOnly, records));
    ExpectRecords(records, {{"Orh", "Game", "1.2.3.4"}}, file);
    // Deleting a file needs write permission on its folder, so without this the temporary folder
    // could not be emptied at the end.
    chmod((readOnly + "/Contents/Resources").c_str(), 0755);
}

TEST_F(ComponentFiles, ABundleWithoutAReadableDescriptionGivesFalse)
{
    const std::string folderInPlace = m_dir / "Folder.app";
    // Makes a folder under the description's own name, so something exists at the path but cannot
    // be read as a file.
    MakeFolders(folderInPlace + "/Contents/Resources/VelmoranComponent.xml");
    const std::string empty = m_dir / "Empty.app";
    MakeFolders(empty + "/Contents/Resources");
    const std::string malformed = MakeBundle("Malformed.app", "<component><product>Orh</product>");
    // The description is valid and trailing spaces are allowed in XML, so the size, which the
    // padding alone brings above the limit, is the only ground for refusal.
    const std::string huge =
        MakeBundle("Huge.app", std::string(k_gameXML) + std::string(k_bundleFileLimit, ' '));
    for (const std::string& bundle : {folderInPlace, empty, malformed, huge, m_dir / "Missing.app"})
    {
        SCOPED_TRACE(bundle);
        ComponentRecordList records;
        EXPECT_FALSE(ReadBundleComponentXML(bundle, records));
    }
}

// The part after "#" names a folder inside the archive, with either kind of slash. Only that
// folder is looked at: "#Mods" finds nothing although Mods\Base below it has a description.
TEST_F(ComponentFiles, AnArchiveDescribesItselfAtItsRootOrInAFolder)
{
    const std::string archive = m_dir / "patch-enUS.DRQ";
    // The two descriptions differ in every value, so the record shows which of them was read.
    MakeArchive(archive,
                {{"VelmoranComponent.xml", "<component><product>Orh</product><name>enUS</name>"
                                           "<version>3</version></component>"},
                 {"Mods\\Base\\VelmoranComponent.xml", "<component><product>QZ2</product><name>1Plr</name>"
                                                       "<version>4</version></component>"}});
    const std::string empty = m_dir / "empty.DRQ";
    MakeArchive(empty, {{"other.txt", "x"}});
    struct Case
    {
        std::string path;
        bool found;
        std::vector<Expected> records;
    };
    const Case cases[] = {
        {archive, true, {{"Orh", "enUS", "3"}}},
        {archive + "#Mods\\Base", true, {{"QZ2", "1Plr", "4"}}},
        {archive + "#Mods/Base", true, {{"QZ2", "1Plr", "4"}}},
        {archive + "#Mods", false, {}},
        {empty, false, {}},
        {m_dir / "missing.DRQ", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        ComponentRecordList records;
        EXPECT_EQ(ReadArchiveComponentXML(c.path, records), c.found);
        ExpectRecords(records, c.records, c.path);
    }
}

// Since the first "#" splits, an archive's own path cannot contain one, but the inner path can.
TEST(SplitArchivePath, TheFirstMarkSplits)
{
    std::string archive;
    std::string inner;
    ASSERT_TRUE(SplitArchivePath("a.DRQ#b#c", archive, inner));
    EXPECT_EQ(archive, "a.DRQ");
    EXPECT_EQ(inner, "b#c");
    // The strings still hold the parts from the split above, so this also shows that the inner
    // path is emptied when there is no mark.
    ASSERT_TRUE(SplitArchivePath("a.DRQ", archive, inner));
    EXPECT_EQ(archive, "a.DRQ");
    EXPECT_EQ(inner, "");
    EXPECT_FALSE(SplitArchivePath("", archive, inner));
}

} // namespace
