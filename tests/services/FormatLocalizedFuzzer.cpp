// Fuzzes localized formatting with hostile values: the input's lines are the values of fixed
// keys, in turn, and templates of those keys are formatted with the arguments the keys name. A
// value may hold any '%' sequence; only conversions equal to its key's may take arguments, so no
// value can read an argument of another type, read past the arguments or write through "%n".
#include "installer/services/SymbolTable.h"
#include "installer/services/FormatLocalized.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384)
    {
        return 0;
    }
    static const char* const k_keys[] = {"Plain", "Other", "K%s", "K%s%d", "K%d%s", "K%lld", "K%I64d%s", "K%.1fMB",
                                         "K%c%x%p"};
    InstallerLocalization->Clear();
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (size_t line = 0; start <= text.size(); ++line)
    {
        const size_t end = std::min(text.find('\n', start), text.size());
        InstallerLocalization->SetSymbol(k_keys[line % std::size(k_keys)], text.substr(start, end - start));
        start = end + 1;
    }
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
        // The values, the few arguments and at most 1023 characters of width for each of a key's
        // three conversions at most, nothing more.
        if (text.size() > size + 4096)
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
