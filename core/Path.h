// Path helpers over bounded character buffers. Both the slash and the backslash are
// separators, so the internal form (backslashes, folders ending in one) and the native form
// (slashes) are both accepted. Nothing here resolves "." or ".." or touches the disk.
// Buffer sizes count the terminator. Every function is reentrant and keeps no state.
#pragma once

#include "core/String.h"

#include <cstddef>
#include <cstdint>

namespace Velmoran::String
{

inline bool IsPathSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Just past the last separator; the whole string when there is none; "" (a constant that
// must not be written) for null.
const char* FindFileName(const char* path);
// Just past the last '.' of the final component; its terminator when it has no dot;
// "" for null.
const char* FindExtension(const char* path);
// The last separator within the first n characters; null when none or for null.
const char* FindLastPathSeparator(const char* path, uint32_t n);

// Bounded copies (at most destSize − 1 characters, always terminated; nothing for a null
// dest or destSize 0; "" for a null src) turning every '/' into '\' (internal form) or
// every '\' into '/' (native form). Return dest.
char* CopyToInternalPath(const char* src, char* dest, uint32_t destSize);
char* CopyToNativePath(const char* src, char* dest, uint32_t destSize);

// Bounded copy turning every separator after the first into the first one; src and dest
// may be the same buffer. Null for a null dest or size 0; "" for a null src.
char* CopyWithUniformSeparators(const char* src, char* dest, uint32_t size);

} // namespace Velmoran::String

namespace Velmoran::File
{

// Makes the path end in exactly one separator, in place. Separator 0 means the path's
// first separator, or '/' when it has none; a trailing separator of the other kind is
// replaced. When the buffer is too small the separator overwrites the character at
// bufferSize − 2. Nothing happens for a null path or a bufferSize below 2.
void EnsureTrailingSeparator(char* path, uint32_t bufferSize, char separator);

// folder + one separator + name (the name's leading separators skipped), with every
// separator made the same as the result's first one; "." and ".." stay. Returns dest.
// A result that does not fit is refused rather than cut: dest becomes "" and the result
// is null (also null for a null dest or destSize 0).
char* JoinPath(char* dest, uint32_t destSize, const char* folder, const char* name);

// Splits at the last separator: the folder part keeps the separator, the name part is the
// rest (with no separator the folder part is empty). A null buffer or size 0 leaves that
// part unwritten. A part that does not fit its buffer is refused rather than cut: it becomes
// "" and the result is false.
bool SplitPath(const char* path, char* folder, uint32_t folderSize, char* name, uint32_t nameSize);

// The one check a name from outside (an archive entry, a list, a manifest) passes before it is
// joined to a folder and touches the disk: true only when the name stays inside that folder
// whatever the layers below make of it. Refused: null or empty names, a leading separator (an
// absolute name), a "." or ".." component, an empty component between two separators, and, in
// the counted form, a zero byte inside the name. One trailing separator is allowed (a folder).
bool IsContainedName(const char* name);
bool IsContainedName(const char* name, size_t length);

} // namespace Velmoran::File
