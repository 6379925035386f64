/*
 * The variadic form only packs its arguments for the va_list form, where the template is localized
 * and then filled.
 */
#include "installer/services/FormatLocalized.h"

#include "installer/services/InstallerStatus.h"
#include "installer/services/SymbolTable.h"

std::string FormatLocalizedV(const char* format, va_list arguments)
{
    // A null template counts as an empty one.
    const std::string expanded = InstallerLocalization->SubstituteFormat(format ? format : "");
    return FormatToStringV(expanded.c_str(), arguments);
}

std::string FormatLocalized(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatLocalizedV(format, arguments);
    va_end(arguments);
    return text;
}
