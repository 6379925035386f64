#include "core/PosixPath.h"

#include "core/Error.h"
#include "core/FileStack.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmoran::File
{

namespace
{


bool ExistsAsSpelled(const char* path)
{
    struct stat status;
    return lstat(path, &status) == 0;
}

// Looks for the one entry of folder whose name equals name ignoring case. 0: none, 1: found (the
// spelling is copied over name), -1: more than one.
int MatchInFolder(const char* folder, char* name, size_t nameLength)
{
    int descriptor = open(folder[0] ? folder : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    DIR* directory = fdopendir(descriptor);
    if (!directory)
    {
        close(descriptor);
        return 0;
    }
    char found[NAME_MAX + 1];
    int matches = 0;
    while (dirent* entry = readdir(directory))
    {
        if (std::strlen(entry->d_name) != nameLength || strncasecmp(entry->d_name, name, nameLength) != 0)
            continue;
        if (++matches > 1)
            break;
        std::memcpy(found, entry->d_name, nameLength);
    }
    closedir(directory);
    if (matches == 1)
        std::memcpy(name, found, nameLength);
    return matches > 1 ? -1 : matches;
}

} // namespace

bool ResolveCase(char* path)
{
    if (!path[0] || ExistsAsSpelled(path))
        return true;
    size_t length = std::strlen(path);
    size_t start = 0;
    while (start < length)
    {
        while (start < length && path[start] == '/')
            ++start;
        size_t end = start;
        while (end < length && path[end] != '/')
            ++end;
        if (end == start)
            break;
        char saved = path[end];
        path[end] = 0;
        bool exists = ExistsAsSpelled(path);
        int matched = 1;
        bool special = (end - start == 1 && path[start] == '.') ||
                       (end - start == 2 && path[start] == '.' && path[start + 1] == '.');
        if (!exists && !special)
        {
            char folder[PATH_MAX];
            std::memcpy(folder, path, start);
            folder[start] = 0;
            matched = MatchInFolder(folder, path + start, end - start);
        }
        path[end] = saved;
        if (matched < 0)
            return false;
        if (!exists && matched == 0)
            return true; // nothing below a missing component can exist
        start = end;
    }
    return true;
}

bool TranslatePath(const char* path, uint32_t limit, NativePath* out)
{
    if (!path)
    {
        SetLastErrorCode(k_codeFailed);
        return false;
    }
    uint32_t length = 0;
    for (; path[length]; ++length)
    {
        if (length >= limit)
        {
            SetLastErrorCode(k_codeFailed);
            return false;
        }
        out->text[length] = path[length] == '\\' ? '/' : path[length];
    }
    out->text[length] = 0;
    if (!ResolveCase(out->text))
    {
        SetLastErrorCode(k_codeFailed);
        return false;
    }
    return true;
}

} // namespace Velmoran::File
