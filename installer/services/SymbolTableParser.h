// Symbol tables in files. The loader of symbol-table XML files: one element named after the table
// ("localization", "product_data", "product_defs", "metrics") whose character data is
// symbol-table text; and the writer of a table's text into such an element (WriteSymbolTable).
// SymbolTableBlockParser gathers the text of the open table element and hands it to
// SymbolTable::ReadTable when the element ends; SymbolTableParser drives it from the XML reader.
// Any other element is an error at its start and at its end, and so is a table element nested
// in one of the same name, whose block stays open; character data inside such elements still
// joins the block.
//
// Threading: one thread at a time, like the table it fills.
#pragma once

#include "installer/services/XMLParser.h"

#include <cstdint>
#include <string>
#include <vector>

class LineWriter;
class SymbolTable;

// Writes every current entry of the table as one line "%-49s %s" of the XML-escaped key and
// value, never cut, with CR and LF inside a value written as "&#13;" and "&#10;", so an XML reader
// gets the value's characters back as they were. The caller writes the enclosing element.
InstallerStatus WriteSymbolTable(const SymbolTable& table, LineWriter& writer);

class SymbolTableBlockParser
{
public:
    SymbolTableBlockParser() { m_buffer.reserve(4096); }

    void SetSymbolTable(SymbolTable* table) { m_symbolTable = table; }
    // Closes the block and drops its text: a parse that expat stopped may have left it open,
    // and the next parse starts afresh.
    void ResetBlock()
    {
        m_insideSymbolTableBlock = false;
        m_buffer.clear();
    }
    bool IsInsideBlock() const { return m_insideSymbolTableBlock; }
    // Opens the block; a table must be set and no block open (broken invariants otherwise).
    InstallerStatus BeginBlock();
    // False, dropping the text, when no block is open.
    bool AppendCharacterData(const char* text, int length);
    // Reads the gathered text into the table, then empties the buffer and closes the block.
    InstallerStatus EndBlock();

private:
    SymbolTable* m_symbolTable = nullptr;
    bool m_insideSymbolTableBlock = false;
    std::vector<uint8_t> m_buffer;
};

class SymbolTableParser : public XMLParser, private SymbolTableBlockParser
{
public:
    // With `clear` the table is emptied when a parse begins. The element name must outlive the
    // parser.
    SymbolTableParser(SymbolTable* table, const char* elementName, bool clear);

private:
    InstallerStatus BeginParse() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* text, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndParse() override;

    SymbolTable* m_table;
    const char* m_elementName;
    bool m_clear;
    // Table elements open inside the open one: each is refused at its start and its end.
    uint32_t m_nestedTableElements = 0;
};
