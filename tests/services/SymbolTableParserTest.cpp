/*
 * Checks that symbol tables embedded in XML load correctly, and that tables written by the
 * installer can be read again. Documents are written to a temporary folder, run through
 * SymbolTableParser into a table, and judged by the returned status and by substituting keys. The
 * round-trip tests add a second opinion by having lxml read the same file in a Python script. The
 * last test drives the block parser by hand to fix its order of calls: set a table, begin, append,
 * end.
 */
#include "installer/services/SymbolTableParser.h"

#include "installer/services/InstallerFile.h"
#include "installer/services/SymbolTable.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace
{

using Velmoran::Testing::RunProgram;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

// Takes two digits at a time; an empty string gives empty bytes. Keys and values travel as hex so
// that blanks and line ends inside them cannot be confused with the separators of the script's
// output.
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

TEST(SymbolTableParser, ReadsTheTableElementOnly)
{
    struct Case
    {
        const char* name;
        std::string document;
        std::map<std::string, std::string> entries;
        InstallerStatus status;
    };
    // Structural errors are reported with severity 3 but do not end the load: text after the
    // offending element still reaches the table, as C does in the third case. A duplicate key
    // gives severity 2 and keeps the first value.
    const Case cases[] = {
        {"entities and attributes",
         "<?xml version='1.0'?>\n<localization lang='en'>\nHello Hi &amp; &lt;there&gt; &#233;\n# c\nBye  "
         "Bye!\n</localization>",
         {{"Hello", "Hi & <there> \xc3\xa9"}, {"Bye", "Bye!"}},
         InstallerStatus()},
        {"text outside the element is ignored", "<localization>A 1</localization>\n", {{"A", "1"}}, InstallerStatus()},
        {"another element: an error at its start and at its end, its text still joins",
         "<localization>A 1\n<b>B 2\n</b>C 3</localization>",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}},
         InstallerStatus(3, "Unknown element \"b\"! (SymbolTableParser::EndElement)")},
        {"a wrong root element gives the table nothing",
         "<product_data>A 1</product_data>",
         {},
         InstallerStatus(3, "Unknown element \"product_data\"! (SymbolTableParser::EndElement)")},
        {"a nested table element is refused and the block stays open",
         "<localization>A 1\n<localization>B 2\n</localization>C 3\n</localization>",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}},
         InstallerStatus(3, "Element \"localization\" is nested in itself! (SymbolTableParser::EndElement)")},
        {"a duplicate key warns", "<localization>A 1\nA 2\n</localization>", {{"A", "1"}},
         InstallerStatus(2, "A symbol table contains multiple entries with the key \"A\". (SymbolTable::ReadTable)")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteTextFile(dir / "table.xml", c.document);
        // The keyword is needed because a global object with the same name hides the class.
        class InstallerLocalization table;
        table.SetSymbol("Stale", "x");
        SymbolTableParser parser(&table, "localization", true);
        EXPECT_EQ(parser.LoadXMLFromFile(dir / "table.xml"), c.status);
        EXPECT_FALSE(table.HasSymbol("Stale")); // cleared when the parse began
        for (const auto& [key, value] : c.entries)
        {
            EXPECT_EQ(table.Substitute("{" + key + "}"), value) << key;
        }
        // With no entries the loop above checks nothing, so this shows that A was not read; this
        // class answers a missing name in angle brackets.
        if (c.entries.empty())
        {
            EXPECT_EQ(table.Substitute("{A}"), "<A>");
        }
    }
}

// The last constructor argument is false here, so the value set beforehand survives and stands
// beside the one that was read.
TEST(SymbolTableParser, WithoutClearTheTableKeepsItsValues)
{
    TempDir dir;
    WriteTextFile(dir / "table.xml", "<product_defs>ProductCode ORH\n</product_defs>");
    InstallerTomeSymbolTable table;
    table.SetPermanentSymbol("InternalArchive", "/a.drq");
    SymbolTableParser parser(&table, "product_defs", false);
    EXPECT_EQ(parser.LoadXMLFromFile(dir / "table.xml"), InstallerStatus());
    EXPECT_EQ(table.Substitute("{InternalArchive}{ProductCode}"), "/a.drqORH");
}

// Reads a written table, wrapped in <localization>, with lxml and the table format's rules in
// Python; the entries as our loader reads them.
struct ReadBack
{
    std::map<std::string, std::string> m_lxml;
    std::map<std::string, std::string> m_loader;
    // The raw text, for checks on how characters were escaped, which both readers undo.
    std::string m_file;
};

// Writes the entries into a complete document, then reads that one file twice, by the script and
// by SymbolTableParser, so a mistake shared by our writer and our loader still shows up.
ReadBack WriteAndReadBack(const std::map<std::string, std::string>& entries)
{
    Symbols written;
    for (const auto& [key, value] : entries)
    {
        written.SetSymbol(key, value);
    }
    TempDir dir;
    const std::string path = dir / "Localization.xml";
    {
        LineWriter writer;
        EXPECT_EQ(writer.Create(path), InstallerStatus());
        (void)writer.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
        (void)writer.WriteLine("<localization>");
        // This writes just the entries, so the declaration and the enclosing element are added
        // around it.
        EXPECT_EQ(WriteSymbolTable(written, writer), InstallerStatus());
        (void)writer.WriteLine("</localization>");
        // The file must be closed before anything reads it back.
        EXPECT_EQ(writer.Close(), InstallerStatus());
    }
    ReadBack result;
    result.m_file = Velmoran::Testing::ReadTextFile(path);
    const auto oracle = RunProgram({"/usr/bin/python3", VELMORAN_TEST_DIR "/xml_oracle.py", "table", path});
    EXPECT_EQ(oracle.status, 0);
    std::istringstream lines(oracle.output);
    std::string line;
    while (std::getline(lines, line))
    {
        // Each line is the key, a blank and the value. Hex contains no blanks, so the first one is
        // the separator, and an empty value leaves nothing after it.
        const size_t blank = line.find(' ');
        result.m_lxml[FromHex(line.substr(0, blank))] = FromHex(line.substr(blank + 1));
    }
    Symbols read;
    SymbolTableParser parser(&read, "localization", true);
    // Warnings are accepted here; errors, at severity 3, are not.
    EXPECT_LT(parser.LoadXMLFromFile(path).m_severity, 3);
    for (const auto& [key, value] : result.m_lxml)
    {
        // Substitute would hand back the token itself for a missing name, which would look like a
        // value, so presence is checked first.
        if (read.HasSymbol(key))
        {
            result.m_loader[key] = read.Substitute("{" + key + "}");
        }
    }
    return result;
}

TEST(SymbolTableParser, AWrittenTableReadsBackThroughLxmlAndThroughTheLoader)
{
    // Chosen for what could get lost on the way: XML marks, trailing blanks, an empty value,
    // braces and percent signs that must stay plain text, and a key and a value of unusual length.
    const std::map<std::string, std::string> entries = {
        {"Marks", "& < > \""},
        {"Apostrophe", "it's"},
        {"Trailing", "value   "},
        {"Long", std::string(2000, 'L')},
        {"Braces", "{Other} %s 100%"},
        {"Empty", ""},
        {std::string(60, 'K'), "long key"},
    };
    const ReadBack back = WriteAndReadBack(entries);
    EXPECT_EQ(back.m_lxml, entries);
    EXPECT_EQ(back.m_loader, entries);
}

TEST(SymbolTableParser, LineEndsInAValueAreWrittenAsCharacterReferences)
{
    const ReadBack back = WriteAndReadBack({{"Lines", "one\ntwo\rthree"}});
    // A bare CR in XML is normalised to LF by the reader, so a reference is the way to keep it
    // distinct. The entry itself ends in CR LF.
    EXPECT_NE(back.m_file.find(" one&#10;two&#13;three\r\n"), std::string::npos);
    // Both readers get the characters back, and both then end the entry at the first line end:
    // the text format has no way to carry one inside a value.
    EXPECT_EQ(back.m_lxml, (std::map<std::string, std::string>{{"Lines", "one"}, {"two", ""}, {"three", ""}}));
    EXPECT_EQ(back.m_loader, back.m_lxml);
}

TEST(SymbolTableParser, BlockParserInvariants)
{
    SymbolTableBlockParser block;
    EXPECT_FALSE(block.AppendCharacterData("x", 1));
    // A death test runs its statement in a child process, so the failed call leaves this object as
    // it was and the sequence can go on.
    EXPECT_DEATH(block.BeginBlock(), "m_symbolTable");
    EXPECT_DEATH(block.EndBlock(), "m_insideSymbolTableBlock");
    Symbols table;
    block.SetSymbolTable(&table);
    EXPECT_EQ(block.BeginBlock(), InstallerStatus());
    EXPECT_DEATH(block.BeginBlock(), "m_insideSymbolTableBlock = 1");
    EXPECT_TRUE(block.AppendCharacterData("K v", 3));
    EXPECT_EQ(block.EndBlock(), InstallerStatus());
    EXPECT_EQ(table.Substitute("{K}"), "v");
}

} // namespace
