/*
 * Each table holds a current and a permanent map and expands "{name}" texts from the current one.
 * ReadTable fills both maps through SetPermanentSymbol, SetSymbol changes the current map alone,
 * and RevertToPermanentSymbols copies the permanent map back over it. Substitute and
 * SubstituteFormat share Expand, which asks the virtual UnmappedSymbolSubstitution about a name
 * without a value. For a printf format, each inserted text also goes through GuardConversions,
 * which uses ListConversions to compare its conversions with those of its name.
 */
#include "installer/services/SymbolTable.h"

#include "core/String.h"
#include "installer/services/LineReader.h"

#include <cstdio>
#include <string_view>

// One translation unit holds every instance, so they are built in this order before main.
Velmoran::Bound<class InstallerLocalization> InstallerLocalization;
Velmoran::Bound<class InstallerProductData> InstallerProductData;
Velmoran::Bound<class InstallerProductDefs> InstallerProductDefs;
Velmoran::Bound<class PageLocalization> PageLocalization;
Velmoran::Bound<class PageVisuals> PageVisuals;
Velmoran::Bound<InstallerTomeSymbolTable> InstallerSymbols;

namespace
{

// A conversion's length modifiers and letter, for comparing a localized value with its key.
// False when the text holds a conversion that a value may not carry: one with '*' or a
// position (it would take arguments of its own choosing), "%n", a truncated one, or a width or
// precision beyond 1023 characters, so that no value makes a text of a size of its own choosing.
bool ListConversions(std::string_view text, std::string& list)
{
    static constexpr std::string_view k_letters = "diouxXeEfFgGaAcsp";
    static constexpr uint32_t k_widest = 1023;
    size_t i = 0;
    while ((i = text.find('%', i)) != std::string_view::npos)
    {
        ++i;
        // "%%" takes no argument, so it adds nothing to the list. Both characters are passed over,
        // or the second would be taken for the start of a conversion.
        if (i < text.size() && text[i] == '%')
        {
            ++i;
            continue;
        }
        while (i < text.size() && std::string_view("-+ #0'").find(text[i]) != std::string_view::npos)
        {
            ++i;
        }
        // The first round reads the width, the second the precision after a '.'. Neither enters
        // the list: "%5.2f" and "%f" both give "f,", so a value may lay out its arguments
        // differently from its key.
        for (int field = 0; field < 2; ++field)
        {
            if (field == 1)
            {
                if (i >= text.size() || text[i] != '.')
                {
                    break;
                }
                ++i;
            }
            uint32_t number = 0;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            {
                number = number * 10 + uint32_t(text[i++] - '0');
                // Tested after each digit, so number never exceeds 10239 and cannot wrap, however
                // long the run of digits is.
                if (number > k_widest)
                {
                    return false;
                }
            }
            if (i < text.size() && (text[i] == '*' || text[i] == '$'))
            {
                return false;
            }
        }
        std::string length;
        // "%I64d" and "%lld" both become "lld,", so a key in one spelling matches a value in the
        // other.
        if (text.substr(i, 3) == "I64")
        {
            length = "ll";
            i += 3;
        }
        else
        {
            while (i < text.size() && std::string_view("hlLqjzZt").find(text[i]) != std::string_view::npos)
            {
                length += text[i++];
            }
        }
        if (i >= text.size() || k_letters.find(text[i]) == std::string_view::npos)
        {
            return false;
        }
        list += length;
        list += text[i++];
        list += ',';
    }
    return true;
}

// The inserted text as it may enter a printf format for the name.
std::string GuardConversions(const std::string& name, const std::string& replacement)
{
    if (replacement.find('%') == std::string::npos)
    {
        return replacement;
    }
    std::string nameList;
    std::string valueList;
    // The name "%d files" lists "d,". The value "%d Dateien" lists the same and stays as it is,
    // while "%s Dateien" lists "s," and becomes "%%s Dateien", which prints its percent sign and
    // takes no argument. A text that ListConversions refuses, such as "50%", is guarded too.
    if (ListConversions(name, nameList) && ListConversions(replacement, valueList) && nameList == valueList)
    {
        return replacement;
    }
    std::string guarded;
    guarded.reserve(replacement.size() + 8);
    for (char c : replacement)
    {
        guarded += c;
        if (c == '%')
        {
            guarded += '%';
        }
    }
    return guarded;
}

} // namespace

SymbolTable::SymbolTable() : ScopedUse("SymbolTable")
{
    Velmoran::Using::AddDependency("SymbolTable", "Velmoran::Memory");
}

SymbolTable::~SymbolTable() = default;

std::string SymbolTable::UnmappedSymbolSubstitution(const std::string& name) const
{
    std::printf("Missing symbol {%s}! (SymbolTable::UnmappedSymbolSubstitution)\n", name.c_str());
    return "{" + name + "}";
}

bool SymbolTable::HasSymbol(const std::string& name) const
{
    // Keys never hold a NUL; a name with one must not match the key before it.
    return name.find('\0') == std::string::npos &&
           m_currentSymbols.count(Velmoran::SharedString::Borrow(name)) != 0;
}

void SymbolTable::SetSymbol(const std::string& name, const std::string& value)
{
    // Passing a C string ends the key at the first NUL of the name, which keeps the rule HasSymbol
    // relies on.
    m_currentSymbols.insert_or_assign(Velmoran::SharedString(name.c_str()), value);
}

void SymbolTable::SetPermanentSymbol(const std::string& name, const std::string& value)
{
    Velmoran::SharedString key(name.c_str());
    // Writing both maps keeps every permanent key present in the current map, so lookups need to
    // search only that one. A value set earlier by SetSymbol for the same name is replaced.
    m_permanentSymbols.insert_or_assign(key, value);
    m_currentSymbols.insert_or_assign(key, value);
}

void SymbolTable::RevertToPermanentSymbols()
{
    // With a permanent A=1, then SetSymbol of A=2 and B=3, this brings back A=1 and drops B.
    m_currentSymbols = m_permanentSymbols;
}

void SymbolTable::Clear()
{
    m_currentSymbols.clear();
    m_permanentSymbols.clear();
}

std::string SymbolTable::Substitute(const std::string& text) const
{
    return Expand(text, false);
}

std::string SymbolTable::SubstituteFormat(const std::string& text) const
{
    return Expand(text, true);
}

std::string SymbolTable::Expand(const std::string& text, bool forFormat) const
{
    // Scanning resumes after each replacement, so the result is built front to back from the
    // original text.
    std::string result;
    size_t position = 0;
    while (true)
    {
        const size_t open = text.find('{', position);
        const size_t close = open == std::string::npos ? open : text.find('}', open + 1);
        if (close == std::string::npos)
        {
            break;
        }
        // In "a{X}b", open is 1 and close is 3, so the name is "X" and scanning resumes at 4. The
        // name runs to the first '}', so "{a{b}" looks up "a{b", and "{}" looks up the empty name.
        const std::string name = text.substr(open + 1, close - open - 1);
        std::string replacement;
        auto found = name.find('\0') == std::string::npos
                         ? m_currentSymbols.find(Velmoran::SharedString::Borrow(name))
                         : m_currentSymbols.end();
        if (found != m_currentSymbols.end())
        {
            replacement = found->second;
        }
        else
        {
            replacement = UnmappedSymbolSubstitution(name);
        }
        result.append(text, position, open - position);
        // The answer for a missing name is guarded as well: a LocalizationTable turns a missing
        // "%d files" into "<%d files>", whose conversion stays, but a missing "100%" into
        // "<100%%>".
        result += forFormat ? GuardConversions(name, replacement) : replacement;
        position = close + 1;
    }
    result.append(text, position, std::string::npos);
    return result;
}

InstallerStatus SymbolTable::ReadTable(LineReader& reader)
{
    InstallerStatus status;
    while (!reader.AtEnd())
    {
        const std::string key = reader.ReadWord();
        // Read before the key is judged, so that the rest of a comment line is consumed and not
        // taken for the next key.
        const std::string value = reader.ReadLine();
        if (key.empty() || key[0] == '#')
        {
            continue;
        }
        // The test looks at the current map, so a name set before this call, by SetSymbol or by an
        // earlier table, counts as a duplicate too. The first value wins and reading goes on.
        if (HasSymbol(key))
        {
            status.Merge(InstallerStatus(
                k_severityWarning,
                FormatToString("A symbol table contains multiple entries with the key \"%1$s\". "
                               "(SymbolTable::ReadTable)",
                               key.c_str())));
            continue;
        }
        SetPermanentSymbol(key, value);
    }
    return status;
}

std::string InstallerProductData::UnmappedSymbolSubstitution(const std::string& name) const
{
    return name == "DisplayProductName" ? "Velmoran Updater" : "";
}

std::string LocalizationTable::UnmappedSymbolSubstitution(const std::string& name) const
{
    return "<" + name + ">";
}

std::string InstallerTomeSymbolTable::UnmappedSymbolSubstitution(const std::string&) const
{
    return "?";
}

std::string GetProductTitle()
{
    // The test must come first, because a missing OverrideTitle would expand to an empty text in
    // this table. An OverrideTitle that is present but empty still wins and gives an empty title.
    if (InstallerProductData->HasSymbol("OverrideTitle"))
    {
        return InstallerProductData->Substitute("{OverrideTitle}");
    }
    return InstallerProductData->Substitute("{DisplayProductName}");
}
