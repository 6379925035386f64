#include "installer/services/SymbolTableParser.h"

#include "core/Error.h"
#include "core/String.h"
#include "installer/services/LineReader.h"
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
    reader.Attach(m_buffer.data(), uint32_t(m_buffer.size()));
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
        ++m_nestedTableElements;
        return InstallerStatus(
            k_severityError,
            FormatToString("Element \"%s\" is nested in itself! (SymbolTableParser::StartElement)", name));
    }
    return BeginBlock();
}

InstallerStatus SymbolTableParser::CharacterData(const char* text, int length)
{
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
