/*
 * Turns a string dictionary into XML property list text and back, and keeps such lists in files.
 * Writing formats the whole text before ReplaceFile sees it; reading opens through the trust
 * check, limits the size and then lets expat drive the three callbacks. Formatting and parsing
 * work on local objects and swap them into the caller's only on success, so a failure leaves the
 * output argument as it was.
 */
#include "platform/PropertyList.h"

#include "platform/FileReplace.h"
#include "platform/TrustedFiles.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Velmoran::Platform
{

namespace
{
// On false, out already holds part of the text, so the caller must drop it. The loop variable is
// unsigned so that UTF-8 bytes from 0x80 up pass through instead of comparing as negative and
// being refused as control characters.
bool AppendEscaped(std::string& out, const std::string& text)
{
    for (unsigned char c : text)
    {
        switch (c)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\r':
            // A literal carriage return would be read back as a line feed.
            out += "&#13;";
            break;
        default:
            if (c < 0x20 && c != '\t' && c != '\n')
                return false;
            out += static_cast<char>(c);
        }
    }
    return true;
}

// Shared by the expat callbacks through the user data pointer. StartElement raises depth and
// EndElement lowers it last, so both see an element at the same depth.
struct ParseState
{
    StringDictionary* dictionary;
    int depth = 0;
    bool rootIsDictionary = false;
    std::string element; // the current element at entry depth
    std::string text;
    std::string key;
    bool haveKey = false;
};

// Depth 1 is <plist>, 2 the root <dict>, 3 its keys and values.
void StartElement(void* data, const XML_Char* name, const XML_Char**)
{
    ParseState& state = *static_cast<ParseState*>(data);
    ++state.depth;
    if (state.depth == 2 && std::strcmp(name, "dict") == 0)
        state.rootIsDictionary = true;
    if (state.depth == 3)
    {
        // Elements nested deeper do not reach this, so the name still holds when the depth 3
        // element ends.
        state.element = name;
        state.text.clear();
    }
}

void EndElement(void* data, const XML_Char*)
{
    ParseState& state = *static_cast<ParseState*>(data);
    if (state.depth == 3 && state.rootIsDictionary)
    {
        if (state.element == "key")
        {
            state.key = state.text;
            state.haveKey = true;
        }
        else
        {
            // A value of any type uses up the key. With key a, integer 1, string x, the integer
            // clears haveKey and x is dropped instead of landing under a. A repeated key keeps its
            // last string.
            if (state.haveKey && state.element == "string")
                (*state.dictionary)[state.key] = state.text;
            state.haveKey = false;
        }
    }
    --state.depth;
}

void CharacterData(void* data, const XML_Char* text, int length)
{
    ParseState& state = *static_cast<ParseState*>(data);
    // Appends because expat may deliver one text in several pieces, for instance around an entity.
    if (state.depth == 3)
        state.text.append(text, static_cast<size_t>(length));
}
} // namespace

bool FormatPropertyList(const StringDictionary& dictionary, std::string& document)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : dictionary)
    {
        out += "\t<key>";
        if (!AppendEscaped(out, key))
            return false;
        out += "</key>\n\t<string>";
        if (!AppendEscaped(out, value))
            return false;
        out += "</string>\n";
    }
    out += "</dict>\n</plist>\n";
    document.swap(out);
    return true;
}

bool ParsePropertyList(const std::string& document, StringDictionary& dictionary)
{
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr)
        return false;
    StringDictionary entries;
    ParseState state;
    state.dictionary = &entries;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(parser, CharacterData);
    // The final 1 says that no more input follows, so a document cut short fails here.
    bool parsed = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed || !state.rootIsDictionary)
        return false;
    dictionary.swap(entries);
    return true;
}

bool WritePropertyList(const std::string& path, const StringDictionary& dictionary)
{
    std::string document;
    return FormatPropertyList(dictionary, document) &&
           ReplaceFile(path, document.data(), document.size(), 0600);
}

bool ReadPropertyList(const std::string& path, StringDictionary& dictionary)
{
    // The list chooses this program's options: only a file no other account could have written.
    Trust trust = Trust::missing;
    int file = OpenTrustedFile(path, trust);
    if (file < 0)
        return false;
    struct stat info;
    // The handed-over options are only ever small; a huge file is nobody's argument list.
    constexpr off_t k_largest = 16 * 1024 * 1024;
    if (fstat(file, &info) != 0 || info.st_size > k_largest)
    {
        close(file);
        return false;
    }
    std::string document;
    char buffer[65536];
    ssize_t count;
    while ((count = read(file, buffer, sizeof buffer)) > 0)
        document.append(buffer, static_cast<size_t>(count));
    close(file);
    // A count of -1 is a read error; the part read so far is not parsed.
    return count == 0 && ParsePropertyList(document, dictionary);
}

} // namespace Velmoran::Platform
