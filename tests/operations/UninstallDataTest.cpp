// The uninstall file through the parser, the engine's passes and the conflict manager: what a new
// file lists, checked with libxml2's xmllint and Python's XML reader; how an update keeps, drops
// and adds entries; and that a failed update leaves the old file as it was.
#include "installer/operations/UninstallData.h"

#include "installer/engine/Conditions.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerObjects.h"
#include "installer/engine/InstallerState.h"
#include "installer/services/InstallLog.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "tests/operations/FileListRun.h"
#include "tests/operations/XMLEvents.h"
#include "tests/support/FaultInjectingFileLayer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::FaultInjectingFileLayer;
using Velmoran::Testing::MakeFolders;
using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;
using VelmoranTest::FileListRun;
using VelmoranTest::Probe;
using VelmoranTest::ProbeJournal;

// Every child of the root as one line: tag, then path (or product), type and option_message,
// tab-separated, with the root's product first.
constexpr const char* k_readEntries = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print('\t'.join([root.tag, root.get('product', '')]))
for child in root:
    print('\t'.join([child.tag, child.get('path', child.get('product', child.get('key', ''))),
                     child.get('type', ''), child.get('option_message', '')]))
)";

// Splits on line feeds only. The break that ends the text adds no empty last line, and empty text
// gives an empty vector, so entry counts need no correction; an empty line in between is kept.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Gives each test a game folder of its own below a temporary directory and the symbols and paths
// the uninstall file is built from. Tests feed a file list through FileListRun, then compare the
// file on disk with what ReadEntries and CollectedEntries return. Both use the same tab-separated
// line format, so a change to one has to be made in the other and in k_readEntries.
class UninstallDataTest : public ::testing::Test
{
protected:
    // First, so that every other member sees the fixture's own set of the run's objects.
    InstallerObjects m_objects;

    // Both paths get a closing backslash in internal form. The Uninstall folder lies inside the
    // game folder, so the tests that count or list what is left in the game folder have to include
    // it.
    void SetUp() override
    {
        InstallerProductData->SetSymbol("ProductName", "Orrenhold");
        // The quotes, the ampersand and the angle brackets are there so that the table stays
        // well-formed only when its text is escaped.
        InstallerLocalization->SetSymbol("UninstallTitle", "Remove \"Orrenhold\" & <all>");
        MakeFolders(m_game);
        MakeFolders(m_game + "/Uninstall");
        InstallerState->m_installPath = ToInternalPath(m_game) + "\\";
        InstallerState->m_uninstallPath = ToInternalPath(m_game + "/Uninstall") + "\\";
        Probe::Install(m_journal);
    }
    void TearDown() override
    {
        // The condition is set back here and not at the end of the test that turns it on, because
        // gtest runs TearDown even after an ASSERT has ended the test body early.
        Conditions->Set("Win32", 0);
    }

    // Wraps elements in a single target, which a relative path such as Uninstall.xml needs. The
    // body goes in as it is, so the caller escapes any markup characters in it: "Normal & Co.txt"
    // has to be passed as "Normal &amp; Co.txt".
    static std::string List(const std::string& body)
    {
        return "<install><target location=\"user\">" + body + "</target></install>";
    }

    // The entries as Python reads them; fails the test when the file is not well-formed.
    static std::vector<std::string> ReadEntries(const std::string& path)
    {
        // A parse error is an uncaught exception in the script, so Python ends with a non-zero
        // status. The check is an EXPECT, since a fatal assertion cannot be used in a function
        // that returns a value; the caller's comparison then still runs on whatever was printed.
        const auto result = RunProgram({"python3", "-c", k_readEntries, path});
        EXPECT_EQ(result.status, 0) << path;
        return Lines(result.output);
    }

    static void ExpectWellFormed(const std::string& path)
    {
        // Without a validation option xmllint checks well-formedness only, so no DTD is needed. On
        // a failure the whole file is printed.
        EXPECT_EQ(RunProgram({"xmllint", "--noout", path}).status, 0) << ReadTextFile(path);
    }

    // The entry lines ReadEntries gives for what the conflict manager reports, files first.
    static std::vector<std::string> CollectedEntries()
    {
        ConflictManager::PathInfoMap files;
        ConflictManager::PathInfoMap folders;
        ConflictManager::PathSet deletedFiles;
        ConflictManager::PathSet deletedFolders;
        // Each map is passed for two arguments, so what CollectChanges would report apart is
        // merged into one set of files and one of folders. The deleted paths are collected only
        // because the call asks for them.
        ConflictManager->CollectChanges(files, files, deletedFiles, folders, folders, deletedFolders);
        std::vector<std::string> lines;
        for (const auto* objects : {&files, &folders})
        {
            for (const auto& [path, info] : *objects)
            {
                // Indexed by m_type, so the order has to follow the values of the k_uninstall
                // constants. Normal is the empty string because its entry carries no type
                // attribute. The "skip" slot only keeps the positions right, as IsRecorded is
                // false for that type and the object is passed over.
                static const char* const k_types[] = {"", "skip", "defer", "recursive"};
                if (info->IsRecorded())
                    lines.push_back(std::string(objects == &files ? "uninstall_file" : "uninstall_folder") +
                                    "\t" + ToNativePath(path) + "\t" + k_types[info->m_type] + "\t" +
                                    info->m_optionMessage);
            }
        }
        return lines;
    }

    // Declared before m_game, whose initializer reads it. Members are destroyed in reverse order,
    // so the journal goes before the folder, and m_objects in front of them goes last.
    TempDir m_dir;
    const std::string m_game = m_dir / "Game";
    ProbeJournal m_journal;
};

// Compares the file with the conflict manager's own report, then that report with a literal list.
// Skipped.bin appears in neither, while Uninstall.xml lists itself as deferred.
TEST_F(UninstallDataTest, ANewFileListsEveryRecordedObjectItselfAndTheQueuedLinesLast)
{
    const UninstallInfo skip{.m_type = k_uninstallSkip};
    const UninstallInfo recursive{.m_type = k_uninstallRecursive,
                                  .m_optionMessage = "Keep \"<saves>\" & maps?"};
    // The second product holds quotes, an ampersand and angle brackets. It ends up in two
    // attributes, the root's product and the add/remove programs entry, and both have to read back
    // unchanged.
    for (const char* product : {"Orrenhold", "\"Orrenhold\" & <Friends>"})
    {
        SCOPED_TRACE(product);
        // The fixture is set up once for both products, so the plan, the queued lines and the
        // folder are emptied by hand; lines left in the queue could show up again in the second
        // file. The Uninstall folder goes too and is not made again here.
        ConflictManager->Reset();
        InstallerState->m_uninstallLines.clear();
        InstallerProductData->SetSymbol("ProductName", product);
        std::filesystem::remove_all(m_game);
        MakeFolders(m_game);
        FileListRun run;
        ASSERT_EQ(
            run.Parse(List("<pad_install_size register=\"" + m_game +
                           "/Normal &amp; Co.txt\"/>"
                           "<registry_key key_name=\"Velmoran\\Game\" value_name=\"A&amp;B\" where=\"user\" "
                           "dword=\"1\"/>"
                           "<add_remove_programs product=\"{ProductName}\" icon_path=\"i.png\" "
                           "uninstaller_path=\"Uninstall\"/>"
                           "<create_uninstall_data path=\"Uninstall.xml\"/>")),
            InstallerStatus());
        // The passes are run one at a time up to ConflictCheck so that the two extra objects can
        // join the plan before RunInstallPasses carries it out. The streamed front() is evaluated
        // only when the assertion fails.
        ASSERT_TRUE(run.RunPass("Validate"));
        ASSERT_TRUE(run.RunPass("Size"));
        ASSERT_TRUE(run.RunPass("ConflictCheck")) << run.m_results.front();
        // Objects of the kinds no landed operation makes yet, registered as their operations would.
        ASSERT_EQ(
            ConflictManager->AddFile(1, m_game + "/Skipped.bin", skip, k_conflictResolutionReplace, false),
            InstallerStatus());
        ASSERT_EQ(
            ConflictManager->AddFolder(1, m_game + "/Saves", recursive, k_conflictResolutionReplace, false),
            InstallerStatus());
        ASSERT_TRUE(run.RunInstallPasses()) << run.m_results.front();
        EXPECT_EQ(run.m_results, ResultList());

        const std::string file = m_game + "/Uninstall.xml";
        ExpectWellFormed(file);
        const std::string text = ReadTextFile(file);
        // Searching backwards from position 0 can match only at the start, so this checks a
        // prefix: the declaration has to be the very first bytes, ended by CR LF.
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u);
        EXPECT_NE(text.find("<localization>\r\n"), std::string::npos);

        // The root line has two fields and every other line four. The localization element has
        // none of the attributes read, hence three tabs after its tag. After it come files,
        // folders and last the queued lines in the order their elements stand in the list. The
        // registry line shows the key, because the script falls back to it when path and product
        // are absent.
        std::vector<std::string> expected = {std::string("uninstall\t") + product, "localization\t\t\t"};
        const std::vector<std::string> collected = CollectedEntries();
        expected.insert(expected.end(), collected.begin(), collected.end());
        expected.push_back("remove_registry_key\tVelmoran\\Game\t\t");
        expected.push_back(std::string("uninstall_add_remove_programs\t") + product + "\t\t");
        EXPECT_EQ(ReadEntries(file), expected);
        // The model itself, so an empty collection cannot pass.
        EXPECT_EQ(collected,
                  (std::vector<std::string>{
                      "uninstall_file\t" + m_game + "/Normal & Co.txt\t\t",
                      "uninstall_file\t" + m_game + "/Uninstall.xml\tdefer\t",
                      "uninstall_folder\t" + m_game + "/Saves\trecursive\tKeep \"<saves>\" & maps?",
                  }));
        // A blank follows the path and another stands before the closing mark, with the attribute
        // text between them; for a normal file that text is empty and the two blanks meet.
        EXPECT_NE(text.find("/Normal &amp; Co.txt\"  />\r\n"), std::string::npos) << "two blanks for normal";
        // 14 is the length of the expected ending: 12 characters of closing tag plus CR LF.
        // Nothing may follow it.
        EXPECT_EQ(text.substr(text.size() - 14), "</uninstall>\r\n");
    }
}

TEST_F(UninstallDataTest, TheLocalizationTableTravelsWithItsTextIntact)
{
    FileListRun run;
    ASSERT_EQ(run.Parse(List("<create_uninstall_data path=\"Uninstall.xml\"/>")), InstallerStatus());
    ASSERT_TRUE(run.RunInstall());
    // Reads the element's text, not its attributes. strip() takes off the line breaks around the
    // table, and Python undoes the escaping, so the output is the plain title.
    const auto result =
        RunProgram({"python3", "-c",
                    "import sys, xml.etree.ElementTree as ET\n"
                    "print(ET.parse(sys.argv[1]).getroot().find('localization').text.strip())",
                    m_game + "/Uninstall.xml"});
    ASSERT_EQ(result.status, 0);
    // The name is padded to 49 characters and one blank follows: UninstallTitle has 14, so 35
    // blanks fill the column and the text starts after the 50th character. The last line break
    // comes from print. The comparison covers the whole table, so one more row in it would fail
    // this test.
    EXPECT_EQ(result.output,
              std::string("UninstallTitle") + std::string(49 - 14, ' ') + " Remove \"Orrenhold\" & <all>\n");
}

// No element in this list asks for an uninstall file; the condition alone brings it about. It is
// expected below m_uninstallPath, not beside the game's files, and it lists itself as deferred
// just as a requested one does.
TEST_F(UninstallDataTest, TheWin32ConditionAddsTheFileToTheUninstallFolder)
{
    Conditions->Set("Win32", 1);
    FileListRun run;
    ASSERT_EQ(run.Parse("<install><pad_install_size register=\"" + m_game + "/Game.bin\"/></install>"),
              InstallerStatus());
    ASSERT_TRUE(run.RunInstall()) << run.m_results.front();
    const std::string file = m_game + "/Uninstall/Uninstall.xml";
    ExpectWellFormed(file);
    const std::vector<std::string> entries = ReadEntries(file);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "uninstall_file\t" + m_game + "/Game.bin\t\t"),
              entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "uninstall_file\t" + file + "\tdefer\t"),
              entries.end());
}

// The same write failure is handled in three ways: a new file stops the Execute pass, the nonfatal
// wrapper lets the pass go on and leaves no result of note, and an update goes on with a warning.
// In each case the old file has to survive both the way forward and the way back.
TEST_F(UninstallDataTest, AFailedWriteLeavesTheOldFileAnErrorForANewFileAndAWarningForAnUpdate)
{
    struct Case
    {
        const char* name;
        const char* element;
        bool executes;
        ResultList::size_type results; // of severity 2 and more
        int32_t severity;
    };
    const Case cases[] = {
        {"a new file", "<create_uninstall_data path=\"Uninstall.xml\"/>", false, 1, k_severityError},
        {"a new file inside nonfatal", "<nonfatal><create_uninstall_data path=\"Uninstall.xml\"/></nonfatal>",
         true, 0, 0},
        {"an update", "<update_uninstall_data path=\"Uninstall.xml\"/>", true, 1, k_severityWarning},
    };
    const std::string file = m_game + "/Uninstall.xml";
    const std::string old = "<?xml version=\"1.0\"?>\r\n<uninstall product=\"Old\">\r\n</uninstall>\r\n";
    // Installed once for all cases; the hook is what makes writes fail, and it is set and taken
    // away again around each Execute pass.
    FaultInjectingFileLayer::Install();
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        ConflictManager->Reset();
        WriteTextFile(file, old);
        FileListRun run;
        ASSERT_EQ(run.Parse(List(test.element)), InstallerStatus());
        ASSERT_TRUE(run.RunPass("Validate"));
        ASSERT_TRUE(run.RunPass("Size"));
        ASSERT_TRUE(run.RunPass("ConflictCheck"));
        // Done here, not through RunInstallPasses, so that the Execute pass can be run alone under
        // the hook.
        ASSERT_TRUE(ConflictManager->CreateObjects(run.m_results));
        // Set only after the old file is written and the objects are created, so the failure falls
        // on what the operation itself writes. Both kinds of write request are matched; anything
        // else, such as opening or deleting, goes through.
        FaultInjectingFileLayer::SetHook(
            [](const Velmoran::File::FileStackRequest& request, int32_t*)
            {
                return request.operation == Velmoran::File::k_opWrite ||
                       request.operation == Velmoran::File::k_opWriteAt;
            });
        const bool executed = run.RunPass("Execute");
        // Has to come before the plan is resolved or undone, so that those steps work with a file
        // layer that writes again.
        FaultInjectingFileLayer::Disarm();
        EXPECT_EQ(executed, test.executes);
        // Fatal, because the next check reads the first result. With none expected, the severity
        // in the table is not looked at.
        ASSERT_EQ(run.m_results.size(), test.results);
        if (test.results)
        {
            EXPECT_EQ(run.m_results[0].m_severity, test.severity);
        }
        // A pass that succeeded is followed by the rest of the install, a failed one by the
        // rollback.
        if (executed)
        {
            EXPECT_TRUE(ConflictManager->ResolveConflicts(run.m_results));
            EXPECT_TRUE(run.RunPass("Postflight"));
        }
        else
        {
            ConflictManager->UncreateObjects(run.m_results);
        }
        EXPECT_EQ(ReadTextFile(file), old);
        // The two entries are the Uninstall folder from SetUp and Uninstall.xml; a third would be
        // a leftover from the failed write.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_game), {}), 2) << "no temporary left";
    }
}

class UpdateUninstallDataTest : public UninstallDataTest
{
protected:
    // Runs an update of the old text at Game/Uninstall.xml; `deleted` and `created` name files
    // below the game folder the install deletes and creates, `folder` a folder it creates.
    bool RunUpdate(const std::string& old, const std::vector<std::string>& deleted,
                   const std::vector<std::string>& created, const std::string& folder = "")
    {
        // Written before any pass runs, so the update finds it as an earlier install would have
        // left it.
        WriteTextFile(m_file, old);
        std::string body;
        for (const std::string& name : created)
            body += "<pad_install_size register=\"" + m_game + "/" + name + "\"/>";
        // Queued lines belong to new files only.
        body += "<registry_key key_name=\"K\" value_name=\"V\" where=\"user\" dword=\"1\"/>";
        body += "<update_uninstall_data path=\"Uninstall.xml\"/>";
        EXPECT_EQ(m_run.Parse(List(body)), InstallerStatus());
        // A pass that fails ends the helper with false and leaves its results in m_run, where the
        // caller's assertion prints the first one.
        if (!m_run.RunPass("Validate") || !m_run.RunPass("Size") || !m_run.RunPass("ConflictCheck"))
            return false;
        // The list has no elements for deletions or for the folder, so they are registered
        // directly: after ConflictCheck, and before RunInstallPasses acts on the plan.
        for (const std::string& name : deleted)
        {
            EXPECT_EQ(ConflictManager->DeleteFile(1, m_game + "/" + name), InstallerStatus());
        }
        if (!folder.empty())
        {
            EXPECT_EQ(ConflictManager->AddFolder(1, m_game + "/" + folder, k_uninstallInfoNormal,
                                                k_conflictResolutionReplace, false),
                      InstallerStatus());
        }
        return m_run.RunInstallPasses();
    }

    // The expected text of one written entry. With no attributes the two blanks stand together, as
    // in a new file. The name is not escaped, so it must hold no markup characters.
    std::string Entry(const char* element, const std::string& name, const char* attributes = "")
    {
        return std::string("<") + element + " path=\"" + m_game + "/" + name + "\" " + attributes + " />";
    }

    const std::string m_file = m_game + "/Uninstall.xml";
    FileListRun m_run;
};

TEST_F(UpdateUninstallDataTest, KeepsWhatTheInstallLeftDropsWhatItDeletedAndAddsWhatItMade)
{
    WriteTextFile(m_game + "/Deleted.txt", "old");
    const std::string old =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<!-- made by hand -->\r\n"
        "<uninstall product=\"Old &amp; Gone\">\r\n"
        "<localization>\r\nTitle                 Remove &lt;it&gt;\r\n</localization>\r\n"
        "<uninstall_file path=\"" +
        m_game +
        "/Deleted.txt\"><note>inner <b>text</b></note></uninstall_file>\r\n"
        "<uninstall_file path=\"" +
        m_game +
        "/recreated.TXT\" />\r\n"
        "<uninstall_folder path=\"" +
        m_game +
        "/Maps\" type=\"recursive\" option_message=\"a &quot;b&quot; &amp; &lt;c&gt;\"/>\r\n"
        "<remove_registry_key key=\"K&amp;\" value=\"V\" flags=\"1\"></remove_registry_key>\r\n"
        "<custom attr=\"x&#10;y\">text &amp; more</custom>\r\n"
        "<uninstall_add_remove_programs product=\"Old\"/>\r\n"
        "</uninstall>\r\n";
    ASSERT_TRUE(RunUpdate(old, {"Deleted.txt"}, {"Recreated.txt", "New.txt"}, "NewFolder"))
        << m_run.m_results.front();
    EXPECT_EQ(m_run.m_results, ResultList());
    ExpectWellFormed(m_file);
    EXPECT_EQ(ReadEntries(m_file), (std::vector<std::string>{
                                       "uninstall\tOrrenhold",
                                       "localization\t\t\t",
                                       "uninstall_file\t" + m_game + "/recreated.TXT\t\t",
                                       "uninstall_folder\t" + m_game + "/Maps\trecursive\ta \"b\" & <c>",
                                       "remove_registry_key\tK&\t\t",
                                       "custom\t\t\t",
                                       "uninstall_add_remove_programs\tOld\t\t",
                                       "uninstall_file\t" + m_game + "/New.txt\t\t",
                                       "uninstall_folder\t" + m_game + "/NewFolder\t\t",
                                   }));
    const std::string text = ReadTextFile(m_file);
    EXPECT_EQ(text.find("Deleted"), std::string::npos) << text;
    EXPECT_EQ(text.find("inner"), std::string::npos) << "the dropped entry's content goes with it";
    // An element without content is written as a single tag, although the old file had a separate
    // end tag.
    EXPECT_NE(text.find("<remove_registry_key key=\"K&amp;\" value=\"V\" flags=\"1\" />"), std::string::npos)
        << text;
    // The line feed must stay a character reference: an XML reader turns a raw one inside an
    // attribute into a blank.
    EXPECT_NE(text.find("<custom attr=\"x&#10;y\">text &amp; more</custom>"), std::string::npos) << text;
    // The old table had CR LF; an XML parser hands line ends on as a single LF, so the kept text
    // comes out with LF while new entries end in CR LF.
    EXPECT_NE(text.find("<localization>\nTitle                 Remove &lt;it&gt;\n</localization>"),
              std::string::npos)
        << text;
    // New entries stand directly before the root's end tag, files ahead of folders.
    EXPECT_NE(text.find(Entry("uninstall_file", "New.txt") + "\r\n" + Entry("uninstall_folder", "NewFolder") +
                        "\r\n</uninstall>"),
              std::string::npos)
        << text;
}

// Compares what a reader sees and not the bytes, since quoting, CDATA sections and empty tags may
// be written another way. The current product is given to both readings because the update
// replaces the old one.
TEST_F(UpdateUninstallDataTest, ARewriteReadsBackAsTheOldFileDid)
{
    struct Case
    {
        const char* name;
        const char* old;
    };
    // Each case has content a plain copy would lose. A raw carriage return would read back as a
    // line feed, so &#13; has to be escaped again. The entity's &#38;amp; becomes &amp; when
    // declared and & when used, giving "a & b". The byte \xe9 is a letter in ISO-8859-1 but not
    // valid UTF-8 by itself.
    const Case cases[] = {
        {"escapes, quotes and character references",
         "<uninstall product='a'><x a='&lt;&amp;&quot;&apos;' "
         "b=\"&#10;&#9;&#13;line\">t&#13;&gt;&amp;</x></uninstall>"},
        {"sections, comments and instructions",
         "<uninstall><x><![CDATA[<&>]]><!-- c --><?pi x?>text</x></uninstall>"},
        {"entities and defaulted attributes",
         "<!DOCTYPE uninstall [<!ENTITY e \"a &#38;amp; b\"><!ATTLIST x d CDATA 'def'>]>"
         "<uninstall><x>&e;</x></uninstall>"},
        {"another encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><uninstall><x a=\"\xe9\">\xe9</x></uninstall>"},
        {"a nested root and empty elements",
         "<uninstall product=\"p\"><uninstall product=\"q\"></uninstall><y></y><z/></uninstall>"},
    };
    const std::string product = "Orrenhold & \"<Friends>\"";
    InstallerProductData->SetSymbol("ProductName", product);
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.name);
        InstallerStatus status;
        const std::string before = VelmoranTest::XMLEvents::Of(test.old, status, "uninstall", product);
        ASSERT_EQ(status, InstallerStatus());
        ASSERT_TRUE(RunUpdate(test.old, {}, {}));
        EXPECT_EQ(m_run.m_results, ResultList());
        ExpectWellFormed(m_file);
        EXPECT_EQ(VelmoranTest::XMLEvents::Of(ReadTextFile(m_file), status, "uninstall", product), before);
        EXPECT_EQ(status, InstallerStatus());
        // All cases share m_run, so the plan, the list and the results are emptied. Clearing the
        // results also keeps one case's failure from showing up in the next.
        ConflictManager->Reset();
        m_run.m_list.DeleteAll();
        m_run.m_results.clear();
    }
}

// Checks that nothing is lost or cut when the old file is over 100000 bytes long. The listed paths
// need not exist on disk: an entry goes only when the install deleted its file.
TEST_F(UpdateUninstallDataTest, ALargeOldFileIsRewrittenWhole)
{
    std::string old = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall product=\"Old\">\r\n";
    for (int i = 0; i < 2000; ++i)
        old += "<uninstall_file path=\"/elsewhere/file" + std::to_string(i) + ".dat\" />\r\n";
    old += "</uninstall>\r\n";
    ASSERT_GT(old.size(), 100000u);
    ASSERT_TRUE(RunUpdate(old, {}, {"New.txt"}));
    ExpectWellFormed(m_file);
    const std::vector<std::string> entries = ReadEntries(m_file);
    // The root, the 2000 old entries and the new one. The root takes index 0, so old entry i is at
    // i + 1 and file1999 is at 2000.
    ASSERT_EQ(entries.size(), 2002u);
    EXPECT_EQ(entries[2000], "uninstall_file\t/elsewhere/file1999.dat\t\t");
    EXPECT_EQ(entries[2001], "uninstall_file\t" + m_game + "/New.txt\t\t");
}

// The unclosed uninstall_file shows up only at the last end tag, after the parser has already
// accepted the root and an entry. The install still succeeds and New.txt is created, but the old
// file is kept whole.
TEST_F(UpdateUninstallDataTest, AMalformedOldFileIsAWarningAndStaysByteForByte)
{
    const std::string old = "<uninstall product=\"Old\">\r\n<uninstall_file path=\"/a\">\r\n</uninstall>\r\n";
    ASSERT_TRUE(RunUpdate(old, {}, {"New.txt"}));
    ASSERT_EQ(m_run.m_results.size(), 1u);
    EXPECT_EQ(m_run.m_results[0].m_severity, k_severityWarning);
    EXPECT_NE(m_run.m_results[0].m_message.find("Expat: "), std::string::npos) << m_run.m_results[0];
    EXPECT_EQ(ReadTextFile(m_file), old);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_game))
        names.push_back(entry.path().filename());
    // A directory iterator gives names in no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"New.txt", "Uninstall", "Uninstall.xml"}))
        << "no temporary left";
}

// The first two lists pass without any result: an update outside a target does nothing even with a
// full path, and one inside a target does nothing when there is no old file to update.
TEST_F(UpdateUninstallDataTest, WithoutATargetOrAnOldFileNothingIsWritten)
{
    FileListRun outside;
    ASSERT_EQ(outside.Parse("<install><update_uninstall_data path=\"" + m_file + "\"/></install>"),
              InstallerStatus());
    EXPECT_TRUE(outside.RunInstall());
    EXPECT_EQ(outside.m_results, ResultList());
    FileListRun missing;
    ASSERT_EQ(missing.Parse(List("<update_uninstall_data path=\"Uninstall.xml\"/>")), InstallerStatus());
    EXPECT_TRUE(missing.RunInstall());
    EXPECT_EQ(missing.m_results, ResultList());
    EXPECT_FALSE(std::filesystem::exists(m_file));
    FileListRun empty;
    // Neither element has a path, yet only the update's error is reported, so validation ends at
    // the first failure. The contact placeholder stays in the message as it is because this
    // fixture sets no such symbol.
    ASSERT_EQ(empty.Parse(List("<update_uninstall_data/><create_uninstall_data/>")), InstallerStatus());
    EXPECT_FALSE(empty.RunPass("Validate"));
    EXPECT_EQ(
        empty.m_results,
        ResultList{InstallerStatus(
            k_severityError, "Path not specified. <ContactTechSupport> (UpdateUninstallData::Validate)")});
}

} // namespace
