/*
 * Finds, copies, joins, splits and checks path text in buffers the caller owns, with no
 * allocation. One group looks for the name, the extension or the last separator, or copies a path
 * while changing its separators. The other builds on it: joining measures the result first, then
 * copies the folder, closes it with a separator, appends the name and evens out the separators in
 * place. Splitting cuts where the name search stops. The containment check stands apart and only
 * reads its input.
 */
#include "core/Path.h"

#include "core/String.h"

#include <cstring>

namespace Velmoran::String
{

const char* FindFileName(const char* path)
{
    if (!path)
        return "";
    // From the end: only the name is read twice, not the whole path.
    const char* name = path + std::strlen(path);
    // Testing name > path first keeps name[-1] inside the string. A path that ends in a separator
    // stops at once and gives an empty name.
    while (name > path && !IsPathSeparator(name[-1]))
        --name;
    return name;
}

const char* FindExtension(const char* path)
{
    if (!path)
        return "";
    // From the end, as FindFileName: sorting by extension asks it of long paths many times.
    const char* end = path + std::strlen(path);
    // Stopping at a separator keeps a folder's dot out: "a.b/c" has no extension. "x.tar.gz" gives
    // "gz", and ".rc" gives "rc".
    for (const char* p = end; p > path && !IsPathSeparator(p[-1]); --p)
        if (p[-1] == '.')
            return p;
    return end;
}

const char* FindLastPathSeparator(const char* path, uint32_t n)
{
    if (!path)
        return nullptr;
    const char* last = nullptr;
    // The terminator ends the scan too, so n may be larger than the path's length.
    for (uint32_t i = 0; i < n && path[i]; ++i)
        if (IsPathSeparator(path[i]))
            last = path + i;
    return last;
}

namespace
{

char* CopyReplacing(const char* src, char* dest, uint32_t destSize, char from, char to)
{
    if (!dest || destSize == 0)
        return dest;
    uint32_t i = 0;
    if (src)
    {
        // The last byte is kept for the terminator: with destSize 4, "abcd" is cut to "abc".
        for (; i + 1 < destSize && src[i]; ++i)
            dest[i] = src[i] == from ? to : src[i];
    }
    dest[i] = '\0';
    return dest;
}

} // namespace

char* CopyToInternalPath(const char* src, char* dest, uint32_t destSize)
{
    return CopyReplacing(src, dest, destSize, '/', '\\');
}

char* CopyToNativePath(const char* src, char* dest, uint32_t destSize)
{
    return CopyReplacing(src, dest, destSize, '\\', '/');
}

char* CopyWithUniformSeparators(const char* src, char* dest, uint32_t size)
{
    if (!dest || size == 0)
        return nullptr;
    uint32_t i = 0;
    if (src)
    {
        char first = '\0';
        for (; i + 1 < size && src[i]; ++i)
        {
            char c = src[i];
            if (IsPathSeparator(c))
            {
                // The first separator met sets the form for the rest: "a\b/c" becomes "a\b\c".
                // Each character is read before its own slot is written, so copying in place
                // works.
                if (!first)
                    first = c;
                c = first;
            }
            dest[i] = c;
        }
    }
    dest[i] = '\0';
    return dest;
}

} // namespace Velmoran::String

namespace Velmoran::File
{

namespace
{

char FirstSeparator(const char* path, char fallback)
{
    for (const char* p = path; *p; ++p)
        if (String::IsPathSeparator(*p))
            return *p;
    return fallback;
}

} // namespace

void EnsureTrailingSeparator(char* path, uint32_t bufferSize, char separator)
{
    if (!path || bufferSize < 2)
        return;
    uint32_t length = static_cast<uint32_t>(strnlen(path, bufferSize));
    if (length == bufferSize)
        length = bufferSize - 1; // no terminator within the buffer: treat its end as the end
    if (separator == '\0')
        separator = FirstSeparator(path, '/');
    uint32_t position = length;
    if (length > 0 && String::IsPathSeparator(path[length - 1]))
        position = length - 1; // replaced by (or already) the wanted separator
    // Room is needed for the separator and the terminator. "abc" in a buffer of 4 has position 3,
    // which is lowered to 2, giving "ab/".
    if (position > bufferSize - 2)
        position = bufferSize - 2;
    path[position] = separator;
    path[position + 1] = '\0';
}

char* JoinPath(char* dest, uint32_t destSize, const char* folder, const char* name)
{
    if (!dest || destSize == 0)
        return nullptr;
    const uint32_t folderLength = String::Length(folder);
    const bool needsSeparator = folderLength > 0 && !String::IsPathSeparator(folder[folderLength - 1]);
    if (name)
        while (String::IsPathSeparator(*name))
            ++name;
    // Summed in 64 bits because two 32-bit lengths could wrap and pass the size test. "a/b" with
    // "/c.txt" counts 3 + 1 + 5 = 9, so dest needs 10 bytes.
    const uint64_t total = uint64_t{folderLength} + (needsSeparator ? 1 : 0) + String::Length(name);
    if (total + 1 > destSize)
    {
        // A cut path names another file; refuse it instead.
        dest[0] = '\0';
        return nullptr;
    }
    String::Copy(dest, folder, destSize);
    // An empty folder gets no separator, which would turn a relative name into an absolute one.
    if (folderLength > 0)
        EnsureTrailingSeparator(dest, destSize, '\0');
    String::Append(dest, name, destSize);
    String::CopyWithUniformSeparators(dest, dest, destSize);
    return dest;
}

namespace
{

// Writes [begin, begin + length) into the buffer; false (and "") when it does not fit.
bool WritePart(char* buffer, uint32_t size, const char* begin, uint32_t length)
{
    // A part the caller did not ask for counts as fitting, so it cannot make the split fail.
    if (!buffer || size == 0)
        return true;
    if (length + 1 > size)
    {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, begin, length);
    buffer[length] = '\0';
    return true;
}

} // namespace

bool SplitPath(const char* path, char* folder, uint32_t folderSize, char* name, uint32_t nameSize)
{
    if (!path)
        path = "";
    const char* fileName = String::FindFileName(path);
    const uint32_t folderLength = static_cast<uint32_t>(fileName - path);
    // Both parts are tried before the results are combined, so a folder that does not fit still
    // leaves the name written.
    bool folderFits = WritePart(folder, folderSize, path, folderLength);
    bool nameFits = WritePart(name, nameSize, fileName, String::Length(fileName));
    return folderFits && nameFits;
}

bool IsContainedName(const char* name, size_t length)
{
    if (!name || length == 0 || String::IsPathSeparator(name[0]))
        return false;
    size_t componentStart = 0;
    // The extra pass at i == length closes the last component without reading name[length]. In
    // "a/.." it finds the component starting at 2 with length 2, and refuses it.
    for (size_t i = 0; i <= length; ++i)
    {
        if (i < length && name[i] == '\0')
            return false;
        if (i < length && !String::IsPathSeparator(name[i]))
            continue;
        const size_t componentLength = i - componentStart;
        const char* component = name + componentStart;
        if (componentLength == 0 && i < length)
            return false; // two separators in a row
        if ((componentLength == 1 && component[0] == '.') ||
            (componentLength == 2 && component[0] == '.' && component[1] == '.'))
            return false;
        componentStart = i + 1;
    }
    return true;
}

bool IsContainedName(const char* name)
{
    return name && IsContainedName(name, std::strlen(name));
}

} // namespace Velmoran::File
