/*
 * Prepares text for the toolkit: expands localized templates, replaces invalid UTF-8 and strips
 * mnemonic markers from button labels. FormatLocalizedNSString expands its template first and
 * passes the result through ToNSString, which walks the bytes with SequenceLength. The functions
 * keep no state of their own.
 */
#include "installer/services/InterfaceText.h"
#include "installer/services/FormatLocalized.h"


#include <cstdarg>
#include <cstdint>

namespace
{

// The length of the UTF-8 sequence at `at`, or 0 when it is not a valid one (overlong forms,
// surrogates and values above U+10FFFF included).
size_t SequenceLength(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    uint32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
        value = lead & 0x1F;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        value = lead & 0x0F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        value = lead & 0x07;
    }
    else
    {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i)
    {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    // Indexed by sequence length: the smallest value that needs that many bytes. E0 80 80 decodes
    // to 0, which is below 0x800, and is refused as overlong.
    constexpr uint32_t k_smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < k_smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string StripMnemonic(const std::string& label)
{
    const size_t marker = label.find('&');
    if (marker == std::string::npos)
        return label;
    std::string stripped = label;
    // In "Cancel(&C)" the marker is at 7 and the parentheses at 6 and 9, so four characters go,
    // starting at 6.
    if (marker > 0 && label[marker - 1] == '(' && marker + 2 < label.size() && label[marker + 2] == ')')
        stripped.erase(marker - 1, 4);
    else
        stripped.erase(marker, 1);
    return stripped;
}

std::string ErrorSheetButtonImages(const std::string& label)
{
    if (label == FormatLocalized("{Cancel}"))
        return "btn_cancel";
    if (label == FormatLocalized("{RepairButton}"))
        return "btn_repair";
    return "btn_ok";
}

std::string ToNSString(const std::string& text)
{
    std::string valid;
    valid.reserve(text.size());
    for (size_t at = 0; at < text.size();)
    {
        const size_t length = SequenceLength(text, at);
        if (length == 0)
        {
            // Only one byte is skipped, so a valid sequence right behind it is still found: E2 82
            // 41 gives two U+FFFD and then "A".
            valid += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        valid.append(text, at, length);
        at += length;
    }
    return valid;
}

std::string FormatLocalizedNSString(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatLocalizedV(format, arguments);
    va_end(arguments);
    return ToNSString(text);
}
