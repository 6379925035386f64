#include "core/PosixPath.h"

#include "core/Error.h"
#include "core/FileStack.h"
#include "core/FolderNameCacheInternal.h"

#include <cstring>
#include <sys/stat.h>

namespace Velmoran::File
{

namespace
{

bool ExistsAsSpelled(const char* path)
{
    struct stat status;
    return lstat(path, &status) == 0;
}

// Matches path[start, end), which does not exist as spelled, in the folder path[0, start). 0: no
// match, 1: matched (the spelling copied in place), -1: more than one match.
int MatchComponent(char* path, size_t start, size_t end, const struct stat* folderStatus)
{
    char folder[PATH_MAX];
    std::memcpy(folder, path, start);
    folder[start] = 0;
    return PosixInternal::MatchInFolder(folder, path + start, end - start, folderStatus);
}

bool IsDotOrDotDot(const char* name, size_t length)
{
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

} // namespace

bool ResolveCase(char* path)
{
    if (!path[0] || ExistsAsSpelled(path))
        return true;
    size_t length = std::strlen(path);
    // Mostly only the last name is new: when its folder exists as spelled, that name alone is
    // looked up.
    size_t last = length;
    while (last > 0 && path[last - 1] != '/')
        --last;
    if (last > 0 && last < length && !IsDotOrDotDot(path + last, length - last))
    {
        char saved = path[last];
        path[last] = 0;
        struct stat folder;
        bool found = stat(path, &folder) == 0 && S_ISDIR(folder.st_mode);
        path[last] = saved;
        if (found)
            return MatchComponent(path, last, length, &folder) >= 0;
    }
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
        path[end] = saved;
        int matched = 1;
        if (!exists && !IsDotOrDotDot(path + start, end - start))
            matched = MatchComponent(path, start, end, nullptr);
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
