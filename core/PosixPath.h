// Turns a path as the program writes it into the path the system is given: separators become '/',
// a path longer than the caller's limit is refused (never cut), and components that do not exist
// as spelled are matched case-insensitively in their folder, the Mac's way.
//
// Threading: each NativePath belongs to one caller; the functions keep no state.
#pragma once

#include <climits>
#include <cstdint>

namespace Velmoran::File
{

// Longest path the system accepts at all; Open, Exists and Delete take paths up to this length.
constexpr uint32_t k_systemPathLimit = PATH_MAX - 1;

struct NativePath
{
    char text[PATH_MAX];
};

// False, with code 8, for a null path, one longer than limit characters, or a component that
// matches two names of its folder that differ only in case.
bool TranslatePath(const char* path, uint32_t limit, NativePath* out);

// Finds, in place, the spelling on disk of every component that does not exist as written. An
// exact match always wins; components below a missing one stay as written. False when a
// component matches more than one name.
bool ResolveCase(char* path);

} // namespace Velmoran::File
