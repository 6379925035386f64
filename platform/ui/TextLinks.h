#pragma once
// The addresses in a text that become links: the error sheet shows its message list with each
// web, FTP and mail address as a link the user can open.
//
// Threading: reentrant.

#include <cstddef>
#include <string>
#include <vector>

namespace Velmoran::UI
{

// A link found in a text: the word at [begin, begin + length) (bytes) and the address it opens.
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

} // namespace Velmoran::UI
