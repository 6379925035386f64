/*
 * Provides C string helpers that accept null: comparison, bounded copying and appending,
 * searching, replacing, printf formatting and hashing, with hex digit conversion and a case-blind
 * ordering at the end. Bounded writes take the full size of the destination, terminator included,
 * and truncate to fit; Append and ReplaceAll rely on Copy for their last piece. The Format
 * functions all go through FormatV, which rewrites the format before printing. Nothing here keeps
 * mutable state between calls.
 */
#include "core/String.h"

#include "core/Memory.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace Velmoran::String
{

// Null equals nothing, not even another null, whereas Compare gives 0 for two nulls.
bool Equal(const char* a, const char* b)
{
    return a && b && std::strcmp(a, b) == 0;
}

bool EqualN(const char* a, const char* b, uint32_t n)
{
    return a && b && std::strncmp(a, b, n) == 0;
}

bool EqualNoCase(const char* a, const char* b)
{
    return a && b && strcasecmp(a, b) == 0;
}

bool EqualNoCaseN(const char* a, const char* b, uint32_t n)
{
    return a && b && strncasecmp(a, b, n) == 0;
}

namespace
{

// The null rules shared by the Compare family; true when they decided the result.
bool CompareNulls(const char* a, const char* b, int32_t& result)
{
    // Identical pointers, two nulls included, are equal without reading a character. A single null
    // sorts before any string, even an empty one.
    if (a == b)
        result = 0;
    else if (!a)
        result = -1;
    else if (!b)
        result = 1;
    else
        return false;
    return true;
}

} // namespace

int32_t Compare(const char* a, const char* b)
{
    // Set by CompareNulls only when it returns true, which is the only case where it is read.
    int32_t result;
    return CompareNulls(a, b, result) ? result : std::strcmp(a, b);
}

int32_t CompareN(const char* a, const char* b, uint32_t n)
{
    int32_t result;
    return CompareNulls(a, b, result) ? result : std::strncmp(a, b, n);
}

int32_t CompareNoCase(const char* a, const char* b)
{
    int32_t result;
    return CompareNulls(a, b, result) ? result : strcasecmp(a, b);
}

int32_t CompareNoCaseN(const char* a, const char* b, uint32_t n)
{
    int32_t result;
    return CompareNulls(a, b, result) ? result : strncasecmp(a, b, n);
}

uint32_t Length(const char* s)
{
    return s ? static_cast<uint32_t>(std::strlen(s)) : 0;
}

// Returns the characters written without the terminator: "hello" into 4 bytes leaves "hel" and
// gives 3. A null source leaves an empty string.
uint32_t Copy(char* dest, const char* src, uint32_t destSize)
{
    if (!dest || destSize == 0)
        return 0;
    // At most destSize - 1 characters are examined, so a longer source needs no terminator within
    // reach.
    const size_t written = src ? strnlen(src, destSize - 1) : 0;
    // memmove, because source and destination may overlap.
    if (written > 0)
        std::memmove(dest, src, written);
    dest[written] = '\0';
    return static_cast<uint32_t>(written);
}

// Returns the resulting length: "cdef" appended to "ab" in 5 bytes leaves "abcd" and gives 4.
uint32_t Append(char* dest, const char* src, uint32_t destSize)
{
    if (!dest || destSize == 0)
        return 0;
    const void* terminator = std::memchr(dest, '\0', destSize);
    // Without a terminator inside destSize there is no end to append at; the buffer stays
    // untouched, and destSize, which no successful append can return, tells the caller.
    if (!terminator)
        return destSize;
    uint32_t length = static_cast<uint32_t>(static_cast<const char*>(terminator) - dest);
    if (!src)
        return length;
    return length + Copy(dest + length, src, destSize - length);
}

// The copy comes from Memory::Allocate, labelled with the given file and line, and belongs to the
// caller. Null gives null.
char* Duplicate(const char* s, const char* file, int32_t line)
{
    if (!s)
        return nullptr;
    uint32_t size = Length(s) + 1;
    auto* copy = static_cast<char*>(Memory::Allocate(size, 0, file, line, "String::Duplicate"));
    std::memcpy(copy, s, size);
    return copy;
}

char* Duplicate(const char* s)
{
    // These macros name this place, not the caller; use the longer overload to label the
    // allocation with the caller's own position.
    return Duplicate(s, __FILE__, __LINE__);
}

const char* FindChar(const char* s, char c, uint32_t n)
{
    // Unlike strchr, a search for the terminator finds nothing.
    if (!s || c == '\0')
        return nullptr;
    for (uint32_t i = 0; i < n && s[i]; ++i)
        if (s[i] == c)
            return s + i;
    return nullptr;
}

const char* FindLastChar(const char* s, char c, uint32_t n)
{
    if (!s || c == '\0')
        return nullptr;
    const char* last = nullptr;
    for (uint32_t i = 0; i < n && s[i]; ++i)
        if (s[i] == c)
            last = s + i;
    return last;
}

namespace
{

using CompareFunction = int (*)(const char*, const char*, size_t);

// Shared by Find and FindNoCase, which differ only in the comparison passed. An empty sub matches
// at s itself. Searching "abcdef" for "cd" with n = 3 fails, as the match would end at 4; n = 4
// finds it.
const char* FindWith(const char* s, const char* sub, uint32_t n, CompareFunction compare)
{
    if (!s || !sub)
        return nullptr;
    size_t subLength = std::strlen(sub);
    // The match must end within the first min(strlen(s), n) characters.
    size_t limit = strnlen(s, n);
    if (subLength > limit)
        return nullptr;
    for (size_t start = 0; start + subLength <= limit; ++start)
        if (compare(s + start, sub, subLength) == 0)
            return s + start;
    return nullptr;
}

} // namespace

const char* Find(const char* s, const char* sub, uint32_t n)
{
    return FindWith(s, sub, n, std::strncmp);
}

const char* FindNoCase(const char* s, const char* sub, uint32_t n)
{
    return FindWith(s, sub, n, strncasecmp);
}

// Returns dest when something was replaced and src otherwise, so the result must be used rather
// than dest assumed. src and dest must not overlap, since pieces are copied with memcpy while src
// is still being searched.
const char* ReplaceAll(const char* src, char* dest, uint32_t destSize, const char* find,
                       const char* replacement)
{
    if (!src)
        return nullptr;
    if (!dest)
        return src;
    const uint32_t findLength = Length(find);
    const uint32_t replacementLength = Length(replacement);
    char* const start = dest;
    bool replaced = false;
    const char* p = src;
    // A null or empty find skips the loop; strstr would match it at p again and again without
    // moving on.
    while (findLength > 0)
    {
        const char* match = std::strstr(p, find);
        if (!match)
            break;
        uint32_t before = static_cast<uint32_t>(match - p);
        // Equality counts as not fitting because the terminator needs a byte: 3 characters before
        // the match plus a replacement of 5 need 9 bytes, so with 8 left only 4 characters of the
        // replacement are written.
        if (before + replacementLength >= destSize)
        {
            // The rest does not fit: write what does and stop.
            if (destSize <= before)
            {
                if (destSize)
                {
                    std::memcpy(dest, p, destSize - 1);
                    dest[destSize - 1] = '\0';
                }
                return replaced ? start : src;
            }
            std::memcpy(dest, p, before);
            Copy(dest + before, replacement, destSize - before);
            return start;
        }
        std::memcpy(dest, p, before);
        std::memcpy(dest + before, replacement ? replacement : "", replacementLength);
        dest += before + replacementLength;
        destSize -= before + replacementLength;
        *dest = '\0';
        // The search resumes after the match in the source, so replacement text is never searched
        // again and "a" to "aa" ends.
        p = match + findLength;
        replaced = true;
    }
    Copy(dest, p, destSize);
    return replaced ? start : src;
}

namespace
{

// Copies a printf format with "%I64" read as "%ll" and every "%n" conversion (with any flags
// or length) turned into text: a format may carry a localized value read from a file, and
// "%n" would let that text write through an argument. Returns the format itself when nothing
// changes. `out` holds at least twice the format's length plus one.
const char* RewriteFormat(const char* format, char* out)
{
    bool changed = false;
    char* o = out;
    const char* p = format;
    while (*p)
    {
        if (*p != '%')
        {
            *o++ = *p++;
            continue;
        }
        // Copied as a pair, so that the second percent sign is not taken for the start of a
        // conversion: "%%n" stays as it is.
        if (p[1] == '%')
        {
            *o++ = *p++;
            *o++ = *p++;
            continue;
        }
        const char* start = p++;
        // Skips flags, width, precision and positional digits. The test of *p is needed because
        // strchr also finds the terminator.
        while (*p && std::strchr("0123456789$-+ #'.*", *p))
            ++p;
        std::string_view length;
        const char* afterLength = p;
        if (std::strncmp(p, "I64", 3) == 0)
        {
            length = "ll";
            afterLength = p + 3;
            changed = true;
        }
        else
        {
            while (*afterLength && std::strchr("hlLqjzZt", *afterLength))
                ++afterLength;
            length = std::string_view(p, size_t(afterLength - p));
        }
        // An extra percent sign makes the conversion literal: "%5hn" becomes "%%5hn", which prints
        // "%5hn" and takes no argument.
        if (*afterLength == 'n')
        {
            *o++ = '%';
            changed = true;
        }
        for (const char* c = start; c < p; ++c)
            *o++ = *c;
        for (char c : length)
            *o++ = c;
        // The conversion letter itself is left for the next pass, which copies it as plain text.
        p = afterLength;
    }
    *o = '\0';
    return changed ? out : format;
}

} // namespace

// Returns vsnprintf's count, which is the full length even when the text was cut: 12345 with "%d"
// into 4 bytes leaves "123" and gives 5. A negative count means failure and leaves dest empty.
int32_t FormatV(char* dest, uint32_t destSize, const char* format, va_list arguments)
{
    if (!dest || destSize == 0)
        return 0;
    if (!format)
    {
        dest[0] = '\0';
        return 0;
    }
    // Rewriting "%n" as "%%n" adds one character per conversion, so twice the original's size
    // always holds the rewritten format.
    AutoBuffer<char, 2048> rewritten(Length(format) * 2 + 1);
    const char* effective = RewriteFormat(format, rewritten.Data());

    // Formatting goes through scratch storage so that dest may also be an argument.
    AutoBuffer<char, 1024> scratch(destSize);
    scratch[0] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int count = std::vsnprintf(scratch.Data(), destSize, effective, arguments);
#pragma GCC diagnostic pop
    if (count < 0)
        scratch[0] = '\0';
    scratch[destSize - 1] = '\0';
    std::memcpy(dest, scratch.Data(), std::strlen(scratch.Data()) + 1);
    return count;
}

int32_t Format(char* dest, uint32_t destSize, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int32_t count = FormatV(dest, destSize, format, arguments);
    va_end(arguments);
    return count;
}

// The size is assumed, not checked: buffer must have room for 1024 bytes.
int32_t Format1024(char* buffer, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int32_t count = FormatV(buffer, 1024, format, arguments);
    va_end(arguments);
    return count;
}

// FNV-1a over the bytes, read as unsigned so that characters above 127 hash alike whatever the
// sign of char. Null hashes like an empty string.
uint32_t Hash(const char* s)
{
    uint32_t hash = 0x811C9DC5u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); p && *p; ++p)
        hash = (hash ^ *p) * 0x01000193u;
    return hash;
}

namespace
{

// The word with each byte from 'A' to 'Z' made lower case: the bytes are compared in parallel, seven
// bits each, so that no sum carries into the next byte.
uint64_t FoldedWord(uint64_t word)
{
    constexpr uint64_t k_ones = 0x0101010101010101ull;
    constexpr uint64_t k_high = k_ones * 0x80;
    const uint64_t low = word & ~k_high;
    // Each sum sets a byte's top bit from a threshold on: adding 0x3F does so from 'A' (0x41),
    // adding 0x25 below from '[' (0x5B). 'Z' (0x5A) gives 0x99 and 0x7F, so only the first is set
    // and it counts as a letter.
    const uint64_t fromA = low + k_ones * (0x80 - 'A');
    const uint64_t pastZ = low + k_ones * (0x80 - 'Z' - 1);
    // ~word drops bytes of 0x80 and above, whose low seven bits could look like a letter.
    const uint64_t letters = fromA & ~pastZ & ~word & k_high;
    // 0x80 shifted right by two is 0x20, the bit that turns 'A' (0x41) into 'a' (0x61).
    return word | (letters >> 2);
}

uint64_t MixedWord(uint64_t hash, uint64_t word)
{
    hash = (hash ^ word) * 0xBF58476D1CE4E5B9ull;
    return hash ^ (hash >> 31);
}

} // namespace

// Only ASCII letters are folded, and zero bytes within n count like others. Words are loaded in
// the machine's byte order, so results should not be exchanged between machines that differ in it.
uint32_t HashNoCaseN(const char* s, size_t n, uint64_t seed)
{
    // Names are hashed a word at a time; the length keeps a name apart from its zero-padded tail.
    uint64_t hash = seed ^ (static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull);
    for (; n >= sizeof(uint64_t); n -= sizeof(uint64_t), s += sizeof(uint64_t))
    {
        uint64_t word;
        // memcpy allows s to have any alignment.
        std::memcpy(&word, s, sizeof word);
        hash = MixedWord(hash, FoldedWord(word));
    }
    if (n > 0)
    {
        // Zeroed first, so that the bytes beyond the 1 to 7 copied ones do not vary the hash.
        uint64_t word = 0;
        std::memcpy(&word, s, n);
        hash = MixedWord(hash, FoldedWord(word));
    }
    hash *= 0x94D049BB133111EBull;
    // Folds the upper half into the 32 bits returned.
    return static_cast<uint32_t>(hash ^ (hash >> 32));
}

} // namespace Velmoran::String

namespace Velmoran
{

namespace
{

// Built at compile time; entries that are not hex digits stay 0.
constexpr auto k_hexValues = []
{
    struct Table
    {
        uint8_t values[256];
    } table{};
    for (int c = '0'; c <= '9'; ++c)
        table.values[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        table.values[c] = table.values[c + ('a' - 'A')] = static_cast<uint8_t>(c - 'A' + 10);
    return table;
}();

constexpr char k_hexDigits[] = "0123456789ABCDEF";

} // namespace

// 'G' gives 0 just as '0' does, so callers must check for a valid digit themselves. The unsigned
// parameter keeps the index within the 256 entries.
uint8_t HexDigitValue(unsigned char c)
{
    return k_hexValues.values[c];
}

char HexDigitChar(uint32_t v)
{
    // Only the low four bits count: 0x1F gives 'F'.
    return k_hexDigits[v & 0xF];
}

// A strict ordering for sorted containers: null comes first, and strings differing only in case
// are equivalent, so they count as one key.
bool StringLessNoCase::operator()(const char* a, const char* b) const
{
    if (a == b)
        return false;
    if (!a)
        return true;
    if (!b)
        return false;
    return strcasecmp(a, b) < 0;
}

} // namespace Velmoran
