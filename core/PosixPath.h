// Turns a path as the program writes it into the path the system is given: separators become '/',
// a path longer than the caller's limit is refused (never cut), and components that do not exist
// as spelled are matched case-insensitively in their folder, the Mac's way.
//
// Threading: each NativePath belongs to one caller; the functions keep no state.
#pragma once

#include <climits>
#include <cstdint>
#include <sys/stat.h>

namespace Velmoran::File
{

// Longest path the system accepts at all; Open, Exists and Delete take paths up to this length.
constexpr uint32_t k_systemPathLimit = PATH_MAX - 1;

// What the translation's own lookups found out about the whole path, so that the caller need not
// look again at once: unknown, present (with its lstat) or missing (some component is not there).
enum class Lookup : uint8_t
{
    k_unknown,
    k_present,
    k_missing,
};

struct NativePath
{
    char text[PATH_MAX];
    Lookup lookup = Lookup::k_unknown;
    struct stat status; // lstat of text, when lookup is k_present
    // The last name was not there as spelled and its folder's listing was searched for it: that
    // folder's stat, which names the folder to the listing cache.
    bool folderSearched = false;
    struct stat folder;
};

// False, with code 8, for a null path, one longer than limit characters, or a component that
// matches two names of its folder that differ only in case.
bool TranslatePath(const char* path, uint32_t limit, NativePath* out);
// Only the first half of TranslatePath: the separators and the limit, no lookup. For a caller
// that acts on an object which must exist: its call succeeds when the name exists as spelled,
// which is what the translation would have found, and only a failure needs ResolveCase and a
// second try.
bool TranslateSpelling(const char* path, uint32_t limit, NativePath* out);

// Finds, in place, the spelling on disk of every component that does not exist as written. An
// exact match always wins; components below a missing one stay as written. False when a
// component matches more than one name.
bool ResolveCase(char* path);
// The same for path->text, also saying what it found out (lookup, status, folder).
bool ResolveCase(NativePath* path);
// The same for a path whose last name is mostly not there: when its folder exists as spelled, that
// folder's listing is asked first, so that a missing name costs one lookup instead of two (and a
// name that is there one more).
bool ResolveCaseMostlyMissing(NativePath* path);

} // namespace Velmoran::File
