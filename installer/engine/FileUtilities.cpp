/*
 * Turns a raw path or an archive handle into text, with a defined result for null.
 */
#include "installer/engine/FileUtilities.h"

#include "installer/engine/StringUtilities.h"

std::string GetFolderPart(const char* path)
{
    if (!path)
    {
        return {};
    }
    const std::string text = path;
    const size_t last = text.find_last_of("\\/");
    // The separator is kept, so "a/b.txt" is cut to "a/" before the conversion.
    return last == std::string::npos ? std::string() : ToInternalPath(text.substr(0, last + 1));
}

std::string GetArchiveDisplayName(KFileArchiveHandle archive)
{
    if (archive == nullptr)
    {
        return "<any>";
    }
    char name[1024];
    if (!KFileGetArchiveName(archive, name, sizeof name) || name[0] == '\0')
    {
        return "<unknown>";
    }
    return name;
}
