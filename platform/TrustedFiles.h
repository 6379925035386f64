#pragma once
// What a file or folder must be before its contents may decide what the program does (preference
// files, stored replacement installers, the private and per-user folders): a real object of the
// kind expected, never a symbolic link, owned by this user and writable by no one else, so that no
// other account can have planted or changed it. Files made to be read this way later get explicit
// modes whatever the umask, so that the check holds for them under a group-friendly umask too.
// The message log the user names is checked by a rule of its own (OpenMessageLog).
//
// Threading: no state; safe from any thread.

#include <cstddef>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace Velmoran::Platform
{

inline constexpr mode_t k_trustedFileMode = 0600;
inline constexpr mode_t k_trustedFolderMode = 0700;
inline constexpr mode_t k_trustedProgramMode = 0755;

enum class Trust
{
    trusted,
    missing,
    link,
    wrongKind,    // a folder where a file is expected, a FIFO, a device, ...
    foreignOwner, // owned by another user
    openToOthers, // writable by group or others
    unreadable,   // lstat or open failed otherwise
};

// The predicate on what lstat (or fstat) found; `folder` says which kind is expected.
Trust CheckTrust(const struct stat& info, bool folder);
// lstat of the path, then CheckTrust; the path's last component is never followed.
Trust CheckTrustedPath(const std::string& path, bool folder);
// Opens a file for reading when it passes, checked on the opened descriptor so nothing can be
// swapped in between; -1 otherwise, `result` saying why (missing when nothing is at the path).
int OpenTrustedFile(const std::string& path, Trust& result);
// The walk from a folder down to what it holds, one level at a time, every level checked on its
// descriptor, so that what the last descriptor holds is what was checked whatever the names
// name by then: OpenTrustedFolder opens the walk's root by its path (following it: the root is
// where the user's own settings point), OpenTrustedEntry one entry of an open folder, never
// following a link. Each gives a close-on-exec descriptor (a folder's opened for reading its
// entries) when it passes, else -1 with `result` saying why.
int OpenTrustedFolder(const std::string& path, Trust& result);
int OpenTrustedEntry(int folder, const std::string& name, bool expectFolder, Trust& result);
// The walk's levels below an open folder (which stays the caller's): each name opened in the
// one before with OpenTrustedEntry, every level a folder but the last, which is one when
// `lastIsFolder`. The last level's descriptor when every level passes; else -1, with `passed`
// the number of levels that did and `result` why the next one did not.
int OpenTrustedLevels(int folder, std::span<const std::string> names, bool lastIsFolder, size_t& passed,
                      Trust& result);
// Each open above that answers unreadable leaves the system's reason in errno (EMFILE when the
// process is short of descriptors), for the caller's line to name.
// The reason in words for a log line ("is a symbolic link"); "" for trusted.
const char* DescribeTrust(Trust result);

// The message log named on the command line, opened for appending: "/dev/stdout" and
// "/dev/stderr" give a duplicate of descriptor 1 or 2; any other path must be a regular file that
// is not a link, is owned by this user and is not writable by others, and one that is missing is
// created exclusively (mode 0600). -1 with the reason in `why` otherwise.
int OpenMessageLog(const std::string& path, std::string& why);

} // namespace Velmoran::Platform
