// Fuzzes the symbol-table text reader and substitution: arbitrary text is read as a table,
// then expanded through it. Neither may fail, and an expansion never scans inserted text again,
// so the result is bounded by the input and the values.
#include "installer/services/LineReader.h"
#include "installer/services/SymbolTable.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
    {
        return 0;
    }
    InstallerTomeSymbolTable table;
    LineReader reader;
    reader.Attach(data, uint32_t(size));
    const InstallerStatus status = table.ReadTable(reader);
    if (status.m_severity != 0 && status.m_severity != 2)
    {
        std::abort();
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Each token is at least "{}" and is replaced by at most one value of the same text.
    const std::string expanded = table.Substitute(text);
    if (expanded.size() > size + (size / 2 + 1) * size)
    {
        std::abort();
    }
    table.SubstituteFormat(text);
    table.RevertToPermanentSymbols();
    return 0;
}
