// Installer messages: a template whose "{Name}" keys are expanded through the localization table
// (InstallerLocalization) before its printf conversions are filled. It stands on the symbol
// tables alone, so the units below them (files, messages, sheets) can build their texts with it.
//
// Threading: as the tables': from any thread while nobody writes InstallerLocalization.
#pragma once

#include <cstdarg>
#include <string>

// Expands the template through InstallerLocalization (SubstituteFormat), then fills its printf
// conversions with the arguments, the whole text however long. Arguments are never expanded.
std::string FormatLocalized(const char* format, ...);
std::string FormatLocalizedV(const char* format, va_list arguments);
