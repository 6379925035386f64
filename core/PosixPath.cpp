#include "core/PosixPath.h"

#include "core/Error.h"
#include "core/FileStack.h"
#include "core/FolderNameCacheInternal.h"

#include <cerrno>
#include <cstdint>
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

bool OnlySeparatorsFrom(const char* path, size_t at, size_t length)
{
    while (at < length && path[at] == '/')
        ++at;
    return at == length;
}

struct Facts
{
    Lookup* lookup;
    struct stat* found;
    bool* folderSearched;
    struct stat* folder;
};

bool Resolve(char* path, const Facts& facts)
{
    Lookup* lookup = facts.lookup;
    struct stat* found = facts.found;
    *lookup = Lookup::k_unknown;
    *facts.folderSearched = false;
    if (!path[0])
        return true;
    struct stat status;
    if (lstat(path, &status) == 0)
    {
        *lookup = Lookup::k_present;
        *found = status;
        return true;
    }
    size_t length = std::strlen(path);
    // With a trailing separator the lookup followed a last link, so it tells nothing of the name.
    size_t knownMissingEnd = errno == ENOENT && path[length - 1] != '/' ? length : SIZE_MAX;
    // Mostly only the last name or the last few are new. The deepest folder along the path that
    // exists as spelled is found going up from the end, one lookup a level, since every component
    // above an existing one exists as spelled too; the walk down then starts below it, with that
    // folder's status in hand and its first name known to be missing.
    size_t walkFrom = 0;
    bool folderKnown = false;
    size_t cut = length;
    while (cut > 0 && path[cut - 1] == '/')
        --cut;
    for (;;)
    {
        while (cut > 0 && path[cut - 1] != '/')
            --cut;
        size_t folderEnd = cut;
        while (folderEnd > 0 && path[folderEnd - 1] == '/')
            --folderEnd;
        if (folderEnd == 0)
        {
            // The root itself, or the working folder for a relative path.
            walkFrom = cut;
            folderKnown = cut > 0 && stat("/", &status) == 0;
            break;
        }
        char saved = path[folderEnd];
        path[folderEnd] = 0;
        const bool present = lstat(path, &status) == 0;
        const int error = errno;
        const bool folderHere =
            present && (S_ISDIR(status.st_mode) ||
                        (S_ISLNK(status.st_mode) && stat(path, &status) == 0 && S_ISDIR(status.st_mode)));
        path[folderEnd] = saved;
        if (folderHere)
        {
            walkFrom = cut;
            folderKnown = true;
            break;
        }
        if (present)
        {
            *lookup = Lookup::k_missing;
            return true; // nothing below a file or a link to no folder can exist
        }
        knownMissingEnd = error == ENOENT ? folderEnd : SIZE_MAX;
        cut = folderEnd;
    }
    size_t start = walkFrom;
    bool first = true;
    while (start < length)
    {
        while (start < length && path[start] == '/')
            ++start;
        size_t end = start;
        while (end < length && path[end] != '/')
            ++end;
        if (end == start)
            break;
        bool exists = false;
        if (!first || end != knownMissingEnd)
        {
            char saved = path[end];
            path[end] = 0;
            exists = ExistsAsSpelled(path);
            path[end] = saved;
        }
        int matched = 1;
        if (!exists && !IsDotOrDotDot(path + start, end - start))
        {
            matched = MatchComponent(path, start, end, folderKnown && first ? &status : nullptr);
            if (folderKnown && first && OnlySeparatorsFrom(path, end, length))
            {
                *facts.folderSearched = true;
                *facts.folder = status;
            }
        }
        if (matched < 0)
            return false;
        if (!exists && matched == 0)
        {
            *lookup = Lookup::k_missing;
            return true; // nothing below a missing component can exist
        }
        first = false;
        start = end;
    }
    return true;
}

} // namespace

bool ResolveCase(char* path)
{
    Lookup lookup;
    struct stat status;
    bool folderSearched;
    struct stat folder;
    return Resolve(path, Facts{&lookup, &status, &folderSearched, &folder});
}

bool ResolveCase(NativePath* path)
{
    return Resolve(path->text, Facts{&path->lookup, &path->status, &path->folderSearched, &path->folder});
}

bool ResolveCaseMostlyMissing(NativePath* path)
{
    char* text = path->text;
    const size_t length = std::strlen(text);
    char* slash = std::strrchr(text, '/');
    if (!slash || slash == text || slash + 1 == text + length ||
        IsDotOrDotDot(slash + 1, static_cast<size_t>(text + length - slash - 1)))
        return ResolveCase(path);
    *slash = 0;
    struct stat folder;
    const bool isFolder =
        lstat(text, &folder) == 0 && (S_ISDIR(folder.st_mode) || (S_ISLNK(folder.st_mode) && stat(text, &folder) == 0 &&
                                                                    S_ISDIR(folder.st_mode)));
    const int matched = isFolder ? PosixInternal::MatchInFolder(text, slash + 1, std::strlen(slash + 1), &folder) : 0;
    *slash = '/';
    if (!isFolder)
        return ResolveCase(path);
    if (matched < 0)
        return false;
    path->lookup = matched == 0 ? Lookup::k_missing : Lookup::k_unknown;
    path->folderSearched = true;
    path->folder = folder;
    return true;
}

bool TranslateSpelling(const char* path, uint32_t limit, NativePath* out)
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
    out->lookup = Lookup::k_unknown;
    out->folderSearched = false;
    return true;
}

bool TranslatePath(const char* path, uint32_t limit, NativePath* out)
{
    if (!TranslateSpelling(path, limit, out))
        return false;
    if (!ResolveCase(out))
    {
        SetLastErrorCode(k_codeFailed);
        return false;
    }
    return true;
}

} // namespace Velmoran::File
