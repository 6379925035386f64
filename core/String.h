// The core's C-string toolkit: null-safe comparisons, bounded copy and append that always
// terminate, bounded searches, duplication, printf-style formatting into bounded buffers
// (the "%I64" length prefix is read as "%ll"), hexadecimal digits and the FNV-1a hash.
// Strings are 8-bit and zero-terminated; a null pointer means "no string" everywhere.
// Buffer sizes count the terminator. Every function is reentrant and keeps no state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Velmoran::String
{

// No bound for the searches' character limits.
inline constexpr uint32_t k_noLimit = 0x7FFFFFFF;

// Equality: false when either string is null (also when both are).
bool Equal(const char* a, const char* b);
bool EqualN(const char* a, const char* b, uint32_t n);
bool EqualNoCase(const char* a, const char* b);
bool EqualNoCaseN(const char* a, const char* b, uint32_t n);

// Ordering as strcmp; the same pointer (also two nulls) is 0, a null a is -1, a null b is 1.
int32_t Compare(const char* a, const char* b);
int32_t CompareN(const char* a, const char* b, uint32_t n);
int32_t CompareNoCase(const char* a, const char* b);
int32_t CompareNoCaseN(const char* a, const char* b, uint32_t n);

// strlen; 0 for null.
uint32_t Length(const char* s);

// Copies at most destSize − 1 characters and terminates; returns the resulting length.
// Nothing is written for a null dest or destSize 0; a null src gives the empty string.
uint32_t Copy(char* dest, const char* src, uint32_t destSize);

// Appends while the result stays within destSize − 1 characters; returns the resulting
// length. A dest without a terminator within destSize is left alone and destSize returned.
uint32_t Append(char* dest, const char* src, uint32_t destSize);

// A copy in a block of Velmoran::Memory::Allocate (release with Velmoran::Memory::Free);
// null for null.
char* Duplicate(const char* s, const char* file, int32_t line);
char* Duplicate(const char* s);

// Searches over at most n characters, stopping at the terminator. Null when s is null, c
// is 0 or there is no match.
const char* FindChar(const char* s, char c, uint32_t n);
const char* FindLastChar(const char* s, char c, uint32_t n);
// First position where sub matches entirely within the first min(strlen(s), n)
// characters; an empty sub matches at s; null when either is null or there is no match.
const char* Find(const char* s, const char* sub, uint32_t n);
const char* FindNoCase(const char* s, const char* sub, uint32_t n);

// Writes src into dest (bounded by destSize) with every `find` replaced. Returns null for
// a null src, src for a null dest, dest when something was replaced, src when nothing was
// (dest still receives the bounded copy). An empty or null find replaces nothing.
const char* ReplaceAll(const char* src, char* dest, uint32_t destSize, const char* find,
                       const char* replacement);

// printf-style formatting into dest, always terminated and cut to destSize − 1
// characters; "%I64" in the format is read as "%ll", and a "%n" conversion is printed as
// text (it never writes through an argument). The buffer may also be one of the
// arguments. Returns the formatter's count (the length the whole text would have had).
int32_t FormatV(char* dest, uint32_t destSize, const char* format, va_list arguments);
int32_t Format(char* dest, uint32_t destSize, const char* format, ...);
// Format into a buffer of 1024 characters.
int32_t Format1024(char* buffer, const char* format, ...);

// 32-bit FNV-1a over the bytes taken unsigned; null and "" give 0x811C9DC5.
uint32_t Hash(const char* s);
// A hash of n bytes with ASCII letters folded to lower case, so that names equal without regard to
// case hash alike; the seed tells apart the same name in different tables (a folder's address).
uint32_t HashNoCaseN(const char* s, size_t n, uint64_t seed = 0);

} // namespace Velmoran::String

namespace Velmoran
{

// Value of a hexadecimal digit character (either case); 0 for any other character.
uint8_t HexDigitValue(unsigned char c);
// The upper-case digit of the low 4 bits of v.
char HexDigitChar(uint32_t v);

// Formats into a 4096-byte buffer and returns function(text). For one-line reports
// handed to a printer such as DebugPrint.
template <typename Function>
auto FormatAndCall(Function function, const char* format, ...)
{
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    String::FormatV(text, sizeof text, format, arguments);
    va_end(arguments);
    return function(static_cast<const char*>(text));
}

// Ordering of C strings without regard to case for ordered maps; null sorts first.
struct StringLessNoCase
{
    bool operator()(const char* a, const char* b) const;
};

} // namespace Velmoran
