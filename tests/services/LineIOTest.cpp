/*
 * Checks the reading of words and lines from memory, the buffered writing of lines to files, and
 * the symbol table output built on that writer. The reader keeps one position that ReadWord and
 * ReadLine both advance, so mixed calls continue where the last one stopped. The writer holds text
 * back until its buffer fills or it is closed, so files are read back after Close except where the
 * buffering itself is tested.
 */
#include "installer/services/InstallerFile.h"
#include "installer/services/LineReader.h"
#include "installer/services/SymbolTable.h"
#include "installer/services/SymbolTableParser.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Velmoran::Testing::ReadTextFile;
using Velmoran::Testing::TempDir;
using Velmoran::Testing::WriteTextFile;

TEST(LineReader, ReadWordStopsAtBlanksAndSkipsThemButNotLineEnds)
{
    const std::string text = "alpha \t beta\r\n";
    LineReader reader;
    (void)reader.Attach(text.data(), uint32_t(text.size()));
    EXPECT_EQ(reader.ReadWord(), "alpha");
    EXPECT_EQ(reader.ReadLine(), "beta"); // the position was left at the b
    LineReader words;
    (void)words.Attach(text.data(), uint32_t(text.size()));
    words.ReadWord();
    EXPECT_EQ(words.ReadWord(), "beta");
    EXPECT_EQ(words.ReadWord(), ""); // at the CR: empty, and no move
    EXPECT_EQ(words.ReadWord(), "");
    // The CR LF that ReadWord would not pass is taken here as one line end, after an empty line.
    EXPECT_EQ(words.ReadLine(), "");
    EXPECT_TRUE(words.AtEnd());
}

TEST(LineReader, ReadLineTakesOneLineEndOfEachKind)
{
    // CR LF is one line end, but LF CR is two: the LF ends "b" and the CR ends an empty line. The
    // last line needs no end.
    const std::string text = "a\r\nb\n\rc";
    LineReader reader;
    (void)reader.Attach(text.data(), uint32_t(text.size()));
    std::vector<std::string> lines;
    while (!reader.AtEnd())
    {
        lines.push_back(reader.ReadLine());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));

    const std::string withNul("x\0y\r", 4);
    LineReader nul;
    (void)nul.Attach(withNul.data(), uint32_t(withNul.size()));
    EXPECT_EQ(nul.ReadLine(), std::string("x\0y", 3));
    EXPECT_TRUE(nul.AtEnd());
    // A reader takes one buffer for its lifetime; attaching another stops the program.
    EXPECT_DEATH(nul.Attach(text.data(), 1), "m_buffer == NULL");
}

TEST(LineWriter, FlushesAtTheFullBufferAndAppendsToAnExistingFile)
{
    TempDir dir;
    const std::string path = dir / "out.txt";
    {
        LineWriter writer;
        ASSERT_EQ(writer.Create(path), InstallerStatus());
        // One byte short of the 4096 that cause a flush, so the file is still empty until "b"
        // arrives.
        EXPECT_EQ(writer.Write(std::string(4095, 'a')), InstallerStatus());
        EXPECT_EQ(ReadTextFile(path), "");
        EXPECT_EQ(writer.Write("b"), InstallerStatus());
        EXPECT_EQ(ReadTextFile(path), std::string(4095, 'a') + "b");
        EXPECT_EQ(writer.WriteLine("tail"), InstallerStatus());
        EXPECT_EQ(writer.Close(), InstallerStatus());
    }
    EXPECT_EQ(ReadTextFile(path), std::string(4095, 'a') + "btail\r\n");

    WriteTextFile(path, "old");
    LineWriter appender;
    // Open continues at the end of the file, whereas Create starts it afresh.
    ASSERT_EQ(appender.Open(path), InstallerStatus());
    (void)appender.WriteLine("new");
    EXPECT_EQ(appender.Close(), InstallerStatus());
    EXPECT_EQ(ReadTextFile(path), "oldnew\r\n");
}

TEST(SymbolTable, WriteSymbolTablePadsTheKeyAndEscapes)
{
    TempDir dir;
    const std::string path = dir / "table.txt";
    Symbols table;
    table.SetSymbol("A", "x<y");
    LineWriter writer;
    ASSERT_EQ(writer.Create(path), InstallerStatus());
    EXPECT_EQ(WriteSymbolTable(table, writer), InstallerStatus());
    EXPECT_EQ(writer.Close(), InstallerStatus());
    // The key is padded with 48 blanks and one more separates it from the value, which starts
    // after 50 characters.
    EXPECT_EQ(ReadTextFile(path), "A" + std::string(48, ' ') + " x&lt;y\r\n");
}

} // namespace
