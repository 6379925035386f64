#pragma once
// XML property lists whose root is a dictionary of strings: the form in which a launching
// process hands arguments to the program it starts. Safe to call from any thread on different
// files.

#include <map>
#include <string>

namespace Velmoran::Platform
{

using StringDictionary = std::map<std::string, std::string>;

// The document text of the dictionary. False when a text holds a character that XML cannot
// carry (a control character other than tab, line feed and carriage return).
bool FormatPropertyList(const StringDictionary& dictionary, std::string& document);

// Reads the string entries of the root dictionary (entries of other types are skipped). False
// for a document that is not well-formed or whose root is not a dictionary.
bool ParsePropertyList(const std::string& document, StringDictionary& dictionary);

// Writes the list atomically with mode 0600: readers see the old file or the whole new one.
bool WritePropertyList(const std::string& path, const StringDictionary& dictionary);

// Reads the list from a file that passes the trust check (TrustedFiles.h); a link, a file of anyone
// else or one that group or others may write is refused, since whoever can write the file would
// choose the options of the program reading it.
bool ReadPropertyList(const std::string& path, StringDictionary& dictionary);

} // namespace Velmoran::Platform
