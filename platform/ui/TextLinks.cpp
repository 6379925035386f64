/*
 * Splits a text at white space and turns the words that look like addresses into links. DetectURLs
 * walks the text once, builds an address from each matching word and keeps it only if IsAddress
 * accepts it.
 */
#include "platform/ui/TextLinks.h"

#include <cctype>
#include <cstring>

namespace Velmoran::UI
{

namespace
{

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The characters an address may hold as it is written (RFC 3986), '%' only before two
// hexadecimal digits.
bool IsAddress(const std::string& url)
{
    constexpr const char* k_allowed = "-._~:/?#[]@!$&'()*+,;=";
    for (size_t i = 0; i < url.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == '%')
        {
            // Both digits must lie inside the string: "a%20" passes, while "a%2" fails because 1 +
            // 2 reaches its length of 3.
            if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(url[i + 2])))
                return false;
            continue;
        }
        // Bytes from 0x80 up are refused first, so the locale that isalnum follows cannot let them
        // in.
        if (c >= 0x80 || (!std::isalnum(c) && std::strchr(k_allowed, c) == nullptr))
            return false;
    }
    return !url.empty();
}

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

std::vector<DetectedLink> DetectURLs(const std::string& text)
{
    std::vector<DetectedLink> links;
    size_t at = 0;
    while (at < text.size())
    {
        while (at < text.size() && IsSpace(text[at]))
            ++at;
        const size_t begin = at;
        while (at < text.size() && !IsSpace(text[at]))
            ++at;
        if (begin == at)
            break;
        const std::string word = text.substr(begin, at - begin);
        std::string url;
        if (word.find("://") != std::string::npos)
            url = word;
        else if (StartsWith(word, "www."))
            url = "http://" + word;
        else if (StartsWith(word, "ftp."))
            url = "ftp://" + word;
        else if (StartsWith(word, "mailto:"))
            url = word;
        if (!url.empty() && IsAddress(url))
            links.push_back({.begin = begin, .length = at - begin, .url = url});
    }
    return links;
}

} // namespace Velmoran::UI
