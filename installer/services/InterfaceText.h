#pragma once
// The text helpers of the windows: templates expanded through the localization into the text the
// toolkit shows (UTF-8) and button labels without their keyboard-mnemonic marker. The addresses
// of a message list that become links are found in platform/ui/TextLinks.h, below the toolkit.
//
// Threading: reentrant; FormatLocalizedNSString reads the localization table, which the main
// thread fills before any window is shown.

#include <string>

// The label without its mnemonic marker: a parenthesised "(&X)" goes whole, else the first '&'
// alone ("Cancel(&C)" gives "Cancel", "Save && Quit" gives "Save & Quit").
std::string StripMnemonic(const std::string& label);

// The skin's image set an error-sheet button with this label is drawn with: "btn_cancel" for the
// localized "{Cancel}", "btn_repair" for the localized "{RepairButton}", "btn_ok" for any other
// label. The label is compared as the sheet receives it, byte for byte.
std::string ErrorSheetButtonImages(const std::string& label);

// The text as the toolkit takes it: valid UTF-8, each byte that is not part of a valid sequence
// replaced by U+FFFD (the toolkit refuses such text whole).
std::string ToNSString(const std::string& text);
// FormatLocalized (installer/services/SymbolTable.h), then ToNSString.
std::string FormatLocalizedNSString(const char* format, ...) __attribute__((format(printf, 1, 2)));
