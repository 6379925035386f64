// The installer's string helpers: path separators (installer paths use '\', the file layer and
// every message '/'), escaping for XML and URLs, fields, display sizes, hexadecimal text, the
// installer's random sequence and 32-bit byte swaps. Strings are 8-bit; characters are bytes.
// None of them fails.
//
// Threading: reentrant, apart from Random, whose one process-wide state is core's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string ReplaceChar(std::string text, char from, char to);
// Every '\' becomes '/' (native form), resp. every '/' becomes '\' (internal form).
std::string ToNativePath(std::string text);
std::string ToInternalPath(std::string text);
// Without the whole run of '\' and '/' at its end; separators alone give "".
std::string StripTrailingSeparators(std::string text);
// The text ending with the character: unchanged when it already does, else with it appended.
std::string AppendIfMissing(std::string text, char character);
// The C locale's toupper on every byte.
std::string ToUpper(std::string text);
// & < > and the double quote become &amp; &lt; &gt; &quot;; the apostrophe stays.
std::string EscapeXML(std::string text);
// Length of the well-formed UTF-8 sequence at `at` (no overlong forms, no surrogates, nothing
// above U+10FFFF); 0 when the bytes there are not one.
size_t UTF8SequenceLength(const std::string& text, size_t at);
// Every byte below '!' or from 0x7F up, and % < > { } and the double quote, becomes '%' and two
// lower-case hexadecimal digits; '&', '?', '#', '/', '=', '+' and ':' stay.
std::string EscapeURL(std::string text);
// Two lower-case hexadecimal digits per byte, high half first.
std::string HexEncode(const std::string& bytes);
// The index-th field (from 0) between separators; "" when the text has fewer fields or is null.
std::string GetDelimitedField(const char* text, char separator, uint32_t index);
// The leading characters of the path that the file layer counts as its root (the volume), in
// native form; "<unknown>" when there are none.
std::string GetPathRoot(const std::string& path);
// "--" for 0 with dashWhenZero; else "{%.1fMB}" below 2^30 bytes and "{%.1fGB}" from there,
// localized and filled with the size in those units.
std::string FormatSize(uint64_t bytes, int dashWhenZero);
// The next number of core's process-wide generator (Velmoran::Random::Next), so the installer
// and the core draw from one sequence.
uint32_t Random();
// Reverses the bytes of every 32-bit word in place; a byte count that is not a whole number of
// words is a broken invariant.
void SwapBytes32(void* words, uint32_t bytes);
