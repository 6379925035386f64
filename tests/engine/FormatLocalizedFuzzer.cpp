// Fuzzes localized formatting with hostile values: the input is the text of the localization
// table, and templates of fixed keys are formatted with the arguments their keys name. A value
// may hold any '%' sequence; only conversions equal to its key's may take arguments, so no value
// can read an argument of another type, read past the arguments or write through "%n".
#include "installer/engine/LineReader.h"
#include "installer/engine/SymbolTable.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
    {
        return 0;
    }
    InstallerLocalization.Clear();
    LineReader reader;
    reader.Attach(data, uint32_t(size));
    InstallerLocalization.ReadTable(reader);
    // Keys with and without conversions; any of them may be among the fuzzed keys.
    int stored = 0;
    const std::string texts[] = {
        FormatLocalized("{Plain} {Other}"),
        FormatLocalized("{K%s} (%d)", "text", 3),
        FormatLocalized("{K%s%d}", "text", 4),
        FormatLocalized("{K%d%s}", 5, "text"),
        FormatLocalized("{K%lld}", static_cast<long long>(6)),
        FormatLocalized("{K%I64d%s}", static_cast<long long>(7), "text"),
        FormatLocalized("{K%.1fMB}", 1.5),
        FormatLocalized("{K%c%x%p}", 'c', 0xABu, static_cast<void*>(&stored)),
    };
    for (const std::string& text : texts)
    {
        if (text.size() > 1023)
        {
            std::abort();
        }
    }
    if (stored != 0)
    {
        std::abort();
    }
    return 0;
}
