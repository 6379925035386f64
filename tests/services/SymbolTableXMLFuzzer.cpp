// Fuzzes the symbol-table file loader over arbitrary documents: every input ends in a result,
// never an assertion, and a table element is always closed again, so a second load on the same
// parser works. An input whose first byte is odd is wrapped in the table element, so the run
// also reaches the table text and nested elements.
#include "installer/services/SymbolTable.h"
#include "installer/services/SymbolTableParser.h"
#include "tests/support/IOMemoryUnit.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 262144)
    {
        return 0;
    }
    std::vector<uint8_t> document(data, data + size);
    if (size > 0 && (data[0] & 1) != 0)
    {
        const std::string open = "<localization>";
        const std::string close = "</localization>";
        document.erase(document.begin());
        document.insert(document.begin(), open.begin(), open.end());
        document.insert(document.end(), close.begin(), close.end());
    }
    auto* unit = Velmoran::Testing::IOMemoryUnit::Create(std::move(document));
    unit->SetLogging(false);
    class InstallerLocalization table;
    SymbolTableParser parser(&table, "localization", true);
    for (int load = 0; load < 2; ++load)
    {
        const InstallerStatus status = parser.InternalLoad(unit, "fuzz.xml");
        if (status.m_severity < 0 || status.m_severity > 3)
        {
            std::abort();
        }
    }
    Velmoran::IOUnit::ReleaseQuietly(unit);
    return 0;
}
