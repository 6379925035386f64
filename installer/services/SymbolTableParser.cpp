/*
 * Moves table text between XML elements and a SymbolTable. While parsing, BeginParse sets the
 * table and resets the block, StartElement opens it, CharacterData adds to its buffer in as many
 * pieces as arrive, and EndElement has ReadTable read the whole. The table therefore gains no
 * entries until its element closes. WriteSymbolTable goes the other way, one escaped line for each
 * current entry.
 */
#include "installer/services/SymbolTableParser.h"

#include "core/Error.h"
#include "core/String.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/LineReader.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"

InstallerStatus SymbolTableBlockParser::BeginBlock()
{
    VELMORAN_ASSERT(m_symbolTable);
    char value[32];
    Velmoran::String::Format(value, sizeof value, "m_insideSymbolTableBlock = %d", int(m_insideSymbolTableBlock));
    VELMORAN_ASSERT_MSG(!m_insideSymbolTableBlock, value);
    m_insideSymbolTableBlock = true;
    return InstallerStatus();
}

bool SymbolTableBlockParser::AppendCharacterData(const char* text, int length)
{
    if (!m_insideSymbolTableBlock)
    {
        return false;
    }
    m_buffer.insert(m_buffer.end(), text, text + length);
    return true;
}

InstallerStatus SymbolTableBlockParser::EndBlock()
{
    VELMORAN_ASSERT(m_insideSymbolTableBlock);
    LineReader reader;
    (void)reader.Attach(m_buffer.data(), uint32_t(m_buffer.size())); // only points the reader at the text
    // The reader works on m_buffer's own memory, so the buffer may be cleared only after ReadTable
    // has returned.
    InstallerStatus status = m_symbolTable->ReadTable(reader);
    m_buffer.clear();
    m_insideSymbolTableBlock = false;
    return status;
}

SymbolTableParser::SymbolTableParser(SymbolTable* table, const char* elementName, bool clear)
    : m_table(table), m_elementName(elementName), m_clear(clear)
{
}

InstallerStatus SymbolTableParser::BeginParse()
{
    if (m_clear)
    {
        // Clearing happens before any text is read, so a parse that stops before the element ends
        // leaves the table empty.
        m_table->Clear();
    }
    SetSymbolTable(m_table);
    ResetBlock();
    m_nestedTableElements = 0;
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::StartElement(const char* name, const char**)
{
    if (!Velmoran::String::Equal(name, m_elementName))
    {
        return InstallerStatus(k_severityError,
                               FormatToString("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
    }
    if (IsInsideBlock())
    {
        // Counting the inner start lets EndElement tell its end from the outer one. In
        // <t>a<t>b</t>c</t> the count goes to 1 and back to 0, and only the last end tag closes
        // the block, which then holds "abc".
        ++m_nestedTableElements;
        return InstallerStatus(
            k_severityError,
            FormatToString("Element \"%s\" is nested in itself! (SymbolTableParser::StartElement)", name));
    }
    return BeginBlock();
}

InstallerStatus SymbolTableParser::CharacterData(const char* text, int length)
{
    // The result is ignored on purpose: text outside the table element is dropped without an
    // error.
    AppendCharacterData(text, length);
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::EndElement(const char* name)
{
    if (!Velmoran::String::Equal(name, m_elementName))
    {
        return InstallerStatus(k_severityError,
                               FormatToString("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name));
    }
    if (m_nestedTableElements > 0)
    {
        --m_nestedTableElements;
        return InstallerStatus(
            k_severityError,
            FormatToString("Element \"%s\" is nested in itself! (SymbolTableParser::EndElement)", name));
    }
    return EndBlock();
}

InstallerStatus SymbolTableParser::EndParse()
{
    return InstallerStatus();
}

InstallerStatus WriteSymbolTable(const SymbolTable& table, LineWriter& writer)
{
    InstallerStatus status;
    table.ForEachSymbol([&](const std::string& key, const std::string& value) {
        std::string line = EscapeXML(key);
        // The width counts escaped characters. A shorter key is padded to 49, and a longer one
        // keeps its full length, with the blank below still parting it from the value.
        if (line.size() < 49)
        {
            line.resize(49, ' ');
        }
        line += ' ';
        // XML readers turn a raw CR into LF; as character references both line ends come back
        // as they were.
        for (char c : EscapeXML(value))
        {
            if (c == '\r')
            {
                line += "&#13;";
            }
            else if (c == '\n')
            {
                line += "&#10;";
            }
            else
            {
                line += c;
            }
        }
        // A failed write does not end the loop; the remaining entries are still tried and their
        // results merged.
        status.Merge(writer.WriteLine(line));
    });
    return status;
}
