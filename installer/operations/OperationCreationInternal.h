// The creation pattern that every operation class of this library shares, and the expansion of
// attribute values. A class's Create builds its attribute table once (a function-local static),
// makes the object, hands it to the caller before any attribute is applied, and merges the
// setters' results: the caller owns the object whatever the result, so an element with a bad
// attribute still joins the list and its other attributes still apply.
//
// Threading: Create runs on the thread that parses the file list; the tables are read-only once
// built.
#pragma once

#include "installer/engine/FileOperation.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/KeywordTable.h"
#include "installer/services/SymbolTable.h"

#include <cstdlib>
#include <string>

// The value with its "{Name}" tokens expanded through the installer's own symbols ("?" for an
// unknown name).
inline std::string ExpandAttribute(const char* value)
{
    return InstallerSymbols->Substitute(value ? value : "");
}

// ExpandAttribute read as the C library's atoi reads it: leading decimal digits, 0 for none.
inline int32_t ExpandNumberAttribute(const char* value)
{
    return std::atoi(ExpandAttribute(value).c_str());
}

// Makes a T and applies the attributes through a table of T or of one of its bases.
template <typename T, typename Table>
InstallerStatus CreateOperation(FileOperation*& operation, const char** attributes,
                                const AttributeParser<Table>& table)
{
    T* created = new T;
    operation = created;
    return table.Parse(static_cast<Table&>(*created), attributes);
}

// For classes without attributes: any attribute refuses the element with the localized text and
// nothing is made.
template <typename T>
InstallerStatus CreateOperationWithoutAttributes(FileOperation*& operation, const char** attributes,
                                                 const char* refusal)
{
    if (attributes && attributes[0])
    {
        return InstallerStatus(k_severityError, FormatLocalized(refusal));
    }
    operation = new T;
    return InstallerStatus();
}

// For the operations of end tags, which are given no attributes worth reading.
template <typename T>
InstallerStatus CreateClosingOperation(FileOperation*& operation, const char** /*attributes*/)
{
    operation = new T;
    return InstallerStatus();
}
