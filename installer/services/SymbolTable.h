// Symbol tables: maps from a name to a text value, filled from XML files at start-up and read
// through "{Name}" substitution. Every installer message is a localization template expanded
// through InstallerLocalization (FormatLocalized.h); product settings and the installer's own
// values are read the same way. The subclasses differ only in their answer for a name that
// has no value. This header also holds the process-wide instances, which live from static
// construction to exit. The tables stand on nothing of the installer's files and messages, which
// build their texts through them: reading and writing table text through files is
// SymbolTableParser's.
//
// Threading: no lock. The tables are written on the main thread (start-up, and "replace"
// elements while the file list is parsed) and read from any thread while nobody writes them.
#pragma once

#include "core/Bound.h"
#include "core/SharedString.h"
#include "core/Using.h"
#include "installer/services/InstallerStatus.h"

#include <string>
#include <unordered_map>

class LineReader;

class SymbolTable : public Velmoran::Using::ScopedUse
{
public:
    SymbolTable();
    virtual ~SymbolTable();
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    // The answer for a "{name}" that has no value: the base writes "Missing symbol {name}!"
    // to standard output and puts the braced name back.
    virtual std::string UnmappedSymbolSubstitution(const std::string& name) const;

    bool HasSymbol(const std::string& name) const;
    // The current value only; a later RevertToPermanentSymbols drops it.
    void SetSymbol(const std::string& name, const std::string& value);
    // The permanent value, and the current one.
    void SetPermanentSymbol(const std::string& name, const std::string& value);
    void RevertToPermanentSymbols();
    void Clear();

    // Every "{name}" (from a '{' to the first '}' after it) replaced by the name's current
    // value, or by UnmappedSymbolSubstitution. Inserted text is never scanned again; a '{'
    // without a closing brace stays as it is.
    std::string Substitute(const std::string& text) const;
    // Substitute for a printf format: a '%' of an inserted text stays a conversion only when
    // the name carries the same conversions in the same order (same length modifiers and
    // letters, no '*'); otherwise every '%' of that text is made to print as itself. So a
    // localized value read from a file can never take arguments its template does not pass.
    std::string SubstituteFormat(const std::string& text) const;

    // Reads symbol-table text (one "key value" per line; '#' starts a comment; an empty key is
    // ignored) into the table as permanent values. A key already present keeps its value and
    // adds a warning; the warnings merge.
    InstallerStatus ReadTable(LineReader& reader);
    // Calls visit(key, value) for every current entry, in the map's own order (not sorted).
    template <class Visit> void ForEachSymbol(Visit&& visit) const
    {
        for (const auto& [key, value] : m_currentSymbols)
        {
            visit(std::string(key.GetString()), value);
        }
    }

private:
    using Map = std::unordered_map<Velmoran::SharedString, std::string, Velmoran::SharedStringHash,
                                   Velmoran::SharedStringEqual>;

    std::string Expand(const std::string& text, bool forFormat) const;

    Map m_currentSymbols;
    Map m_permanentSymbols;
};

// Installer-internal values with no instance of their own.
class Symbols : public SymbolTable
{
};

class InstallerProductDefs : public SymbolTable
{
};

// "Velmoran Updater" for a missing DisplayProductName, "" for any other missing name.
class InstallerProductData : public SymbolTable
{
public:
    std::string UnmappedSymbolSubstitution(const std::string& name) const override;
};

// "<name>" for a missing name, so an untranslated text still shows which key it lacks.
class LocalizationTable : public SymbolTable
{
public:
    std::string UnmappedSymbolSubstitution(const std::string& name) const override;
};

class InstallerLocalization : public LocalizationTable
{
};

class PageLocalization : public LocalizationTable
{
};

class PageVisuals : public LocalizationTable
{
};

// "?" for a missing name, so an unknown symbol stays visible in a path and can be tested for.
class InstallerTomeSymbolTable : public SymbolTable
{
public:
    std::string UnmappedSymbolSubstitution(const std::string& name) const override;
};

// The run's tables, each bound by start-up to the instance the application owns (core/Bound.h).
// Each name is its class's, so the type is written with `class` where it is needed (class
// InstallerLocalization table;).
extern Velmoran::Bound<class InstallerLocalization> InstallerLocalization; // "Localization.xml", "localization"
extern Velmoran::Bound<class InstallerProductData> InstallerProductData;   // "ProductData.xml", "product_data"
extern Velmoran::Bound<class InstallerProductDefs> InstallerProductDefs;   // "ProductDefs.xml", "product_defs"
extern Velmoran::Bound<class PageLocalization> PageLocalization;           // "PageLocalization.xml", "localization"
extern Velmoran::Bound<class PageVisuals> PageVisuals;                     // "PageVisuals.xml", "metrics"
// The installer's internal values: start-up's, the file list's "replace" values and every
// attribute expansion meet here. Start-up's own bootstrap table is a second, local instance.
extern Velmoran::Bound<InstallerTomeSymbolTable> InstallerSymbols;

// The title of windows and sheets: "{OverrideTitle}" when the product data has it, else
// "{DisplayProductName}", expanded through InstallerProductData.
std::string GetProductTitle();
