/*
 * Byte-level text helpers that take their string by value, change that copy and return it, so the
 * caller's text stays as it was. The two escapers share one backward walk and differ in the
 * function that picks the replacement for a byte. Bytes are widened as unsigned wherever their
 * value matters, because a plain char may be negative from 0x80 up.
 */
#include "installer/services/StringUtilities.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Time.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerStatus.h"

#include <cctype>
#include <cstring>

std::string ReplaceChar(std::string text, char from, char to)
{
    // Written without a branch so that the loop runs many characters at a time: every path the
    // installer hands the file layer passes here.
    for (char& c : text)
        c = c == from ? to : c;
    return text;
}

std::string ToNativePath(std::string text)
{
    return ReplaceChar(std::move(text), '\\', '/');
}

std::string ToInternalPath(std::string text)
{
    return ReplaceChar(std::move(text), '/', '\\');
}

std::string StripTrailingSeparators(std::string text)
{
    // In "a\b\/" the last byte that is no separator is 'b' at index 2, so 3 bytes stay.
    size_t end = text.find_last_not_of("\\/");
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string AppendIfMissing(std::string text, char character)
{
    // The empty test comes first because back() on an empty string is undefined; "" becomes the
    // character alone.
    if (text.empty() || text.back() != character)
    {
        text += character;
    }
    return text;
}

std::string ToUpper(std::string text)
{
    for (char& c : text)
    {
        // toupper is undefined for negative values other than EOF, hence the cast.
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

namespace
{

// Walks from the last byte to the first so that inserted text is never looked at again.
template <typename Replacement>
std::string EscapeFromTheEnd(std::string text, Replacement replacement)
{
    // A replacement shifts the bytes behind i, which are done, and leaves the indexes still to
    // come valid. In "a&b" the '&' at 1 becomes "&amp;" and the walk goes on at 0, so the new '&'
    // is not escaped again. An empty replacement keeps the byte.
    for (size_t i = text.size(); i-- > 0;)
    {
        std::string escaped = replacement(static_cast<unsigned char>(text[i]));
        if (!escaped.empty())
        {
            text.replace(i, 1, escaped);
        }
    }
    return text;
}

} // namespace

std::string EscapeXML(std::string text)
{
    // Text must pass here once: "&lt;" handed in again comes out as "&amp;lt;".
    return EscapeFromTheEnd(std::move(text),
                            [](unsigned char c) -> std::string
                            {
                                switch (c)
                                {
                                case '&':
                                    return "&amp;";
                                case '<':
                                    return "&lt;";
                                case '>':
                                    return "&gt;";
                                case '"':
                                    return "&quot;";
                                default:
                                    return {};
                                }
                            });
}

std::string EscapeURL(std::string text)
{
    return EscapeFromTheEnd(std::move(text),
                            [](unsigned char c) -> std::string
                            {
                                // A space becomes "%20". As '%' is escaped too, a URL that is
                                // already escaped changes again: "%20" gives "%2520".
                                if (c < 0x21 || c >= 0x7F || std::strchr("%<>{}\"", c))
                                {
                                    return FormatToString("%%%02x", c);
                                }
                                return {};
                            });
}

std::string HexEncode(const std::string& bytes)
{
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the table.
    for (unsigned char c : bytes)
    {
        text += k_digits[c >> 4];
        text += k_digits[c & 0xF];
    }
    return text;
}

std::string GetDelimitedField(const char* text, char separator, uint32_t index)
{
    if (!text)
    {
        return {};
    }
    const char* start = text;
    // Moves `start` past one separator per round. In "a|b|c" with index 1 it stops at 'b', and the
    // search for the next '|' ends the field there.
    for (uint32_t i = 0; i < index; ++i)
    {
        start = std::strchr(start, separator);
        // strchr finds the terminator when asked for '\0', and stepping past it would leave the
        // text. With index 0 such a separator gives the whole text.
        if (!start || separator == '\0')
        {
            return {};
        }
        ++start;
    }
    const char* end = std::strchr(start, separator);
    return end && separator != '\0' ? std::string(start, end) : std::string(start);
}

std::string GetPathRoot(const std::string& path)
{
    std::string native = ToNativePath(path);
    uint32_t count = Velmoran::File::GetRootChars(native.c_str());
    // The signed view treats a count with the top bit set as no root, like 0.
    if (int32_t(count) <= 0)
    {
        return "<unknown>";
    }
    return native.substr(0, count);
}

std::string FormatSize(uint64_t bytes, int dashWhenZero)
{
    if (dashWhenZero != 0 && bytes == 0)
    {
        return "--";
    }
    // The unit is chosen before rounding: one byte below 2^30 is shown as 1024.0 in MB, while
    // 1610612736 bytes are 1.5 in GB.
    if (bytes < (uint64_t{1} << 30))
    {
        return FormatLocalized("{%.1fMB}", double(bytes) / 1048576.0);
    }
    return FormatLocalized("{%.1fGB}", double(bytes) / 1073741824.0);
}

uint32_t Random()
{
    return Velmoran::Random::Next();
}

void SwapBytes32(void* words, uint32_t bytes)
{
    // The division rounds down, so 10 bytes give 2 words, and 8 differs from 10.
    const uint32_t elements = bytes / 4;
    if (elements * sizeof(uint32_t) != bytes)
    {
        Velmoran::Debug::AssertionFailed("elements * sizeof(T) == bytes", __FILE__, __LINE__);
    }
    auto* p = static_cast<uint8_t*>(words);
    // Working on single bytes needs no alignment of the buffer: 01 02 03 04 becomes 04 03 02 01,
    // and a second call restores it.
    for (uint32_t i = 0; i < elements; ++i, p += 4)
    {
        std::swap(p[0], p[3]);
        std::swap(p[1], p[2]);
    }
}

// `at` must lie inside the text. The lead byte sets the length and the range of the second byte;
// any later bytes take the full range 0x80 to 0xBF. E2 82 AC gives 3, while E2 82 at the end of
// the text gives 0.
size_t UTF8SequenceLength(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        // After E0 a second byte below A0 would be overlong, and after ED one above 9F would be a
        // surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    else
        return 0;
    // The length test has to come first: it keeps the reads here and in the loop below inside the
    // text.
    if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
    {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    }
    return length;
}
