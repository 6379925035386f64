#pragma once
// The text helpers of the windows: templates expanded through the localization into the text the
// toolkit shows (UTF-8), button labels without their keyboard-mnemonic marker, and the addresses
// in a message list that become links.
//
// Threading: reentrant; FormatLocalizedNSString reads the localization table, which the main
// thread fills before any window is shown.

#include <cstddef>
#include <string>
#include <vector>

// The label without its mnemonic marker: a parenthesised "(&X)" goes whole, else the first '&'
// alone ("Cancel(&C)" gives "Cancel", "Save && Quit" gives "Save & Quit").
std::string StripMnemonic(const std::string& label);

// The text as the toolkit takes it: valid UTF-8, each byte that is not part of a valid sequence
// replaced by U+FFFD (the toolkit refuses such text whole).
std::string ToNSString(const std::string& text);
// FormatLocalized (installer/services/SymbolTable.h), then ToNSString.
std::string FormatLocalizedNSString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A link found in a text: the word at [begin, begin + length) and the address it opens.
struct DetectedLink
{
    size_t begin = 0;
    size_t length = 0;
    std::string url;

    bool operator==(const DetectedLink&) const = default;
};
// The words (runs of characters between white space) that are addresses: one holding "://" is
// its own address, "www." opens "http://" + word, "ftp." opens "ftp://" + word, "mailto:" is its
// own address. A word with a character an address may not hold stays plain.
std::vector<DetectedLink> DetectURLs(const std::string& text);
