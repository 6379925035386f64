// File and path utilities of the installer: folder parts and ancestors, containment, archive
// names for messages, extensions, folder paths kept in the registry-compatibility store, checks on
// the game's archives, a tree move, a tree clean-up and the disk-space check. Paths given and
// returned are in the installer's internal form ('\' separators) unless a function says
// otherwise; the file layer accepts both separators. Tree walks never follow symbolic links: a
// link is collected, moved or deleted as an object of its own.
//
// Threading: reentrant, except GetCommonArchiveLevel, whose first call (on the main thread, at
// start-up) fixes its answer for the run.
#pragma once

#include "archive/KFile.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// The path up to and including its last '/' or '\', in internal form; "" when it has none (or
// for null).
std::string GetFolderPart(const char* path);

// The longest prefix of the path that is an existing folder, ending with its separator; the
// path's root (its first GetRootChars characters) when none is.
std::string FindExistingAncestor(const std::string& path);

// True when the folder (with '\' appended when missing) starts the path, compared without regard
// to case; false for an empty folder. With `strict`, also false unless the folder is shorter.
bool IsPathInside(const std::string& path, const std::string& folder, bool strict);
// True for a path inside one of the system's own folders (/usr, /etc, /bin, /sbin, /lib*,
// /boot, /proc, /sys, /dev), judged on the path as given, normalised, and with its links resolved.
bool IsInSystemFolder(const std::string& path);
// The same; realFolder receives the real path of the path's folder when the judgement resolved the
// folder apart from a last component that is no link (else it is left empty), so that further names
// of that folder can be judged by IsInSystemFolderWithin without resolving the folder again.
bool IsInSystemFolder(const std::string& path, std::string* realFolder);
// IsInSystemFolder for a path whose last component the caller knows is no link, in a folder whose
// real path it has from IsInSystemFolder (an empty one judges the path afresh). everyName, when
// given, is set when the folder's forms alone decided the answer, so that it holds for any other
// name of that folder that is no link.
bool IsInSystemFolderWithin(const std::string& path, const std::string& realFolder, bool* everyName = nullptr);

// "<any>" for handle 0; else the archive's name as opened, "<unknown>" when the library has none.
std::string GetArchiveDisplayName(KFileArchiveHandle archive);

// When the last component's extension equals `from` without regard to case it becomes `to` (the
// dot stays); otherwise nothing changes.
void ReplaceExtension(std::string& path, const char* from, const char* to);

// Nothing to mend on this platform; called on every folder path read from the store.
void FixupRegistryPath(std::string& path);
// The folder or file path kept under the value: an alias record (binary) resolved, else a string
// that names something existing; a folder gets a trailing '\'. For "InstallPath" a path to a
// bundle ("X.app") gives the folder that holds it. "" when there is none.
std::string LoadRegistryPath(const char* key, const char* valueName, uint32_t rootFlags);
// "KEY/VALUE" (a second '/' ends the value name) read with LoadRegistryPath.
std::string GetRegistryPath(const char* spec, uint32_t rootFlags);

// True when "<folder>Data\<code>" is a folder, "<folder>Data\expansion.DRQ" a file and the locale
// folder lacks "expansion-locale-<code>.DRQ". The folder ends with a separator.
bool IsExpansionLocaleCorrupted(const std::string& folder, const std::string& code);
// 1 without common archives, 2 with "Data\common.DRQ", 3 with "Data\common-2.DRQ" too (each
// looked for in the folder and in its parent). The first call's answer holds for the run.
int32_t GetCommonArchiveLevel(const std::string& folder);

// Appends the tree below `folder`, level by level with each subtree finished before the next
// sibling: this level's files and folders, then each folder's tree. False when depth is 0 or less
// or a folder cannot be read (so a tree deeper than `depth` gives false); what was collected stays.
bool CollectTree(const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders,
                 int32_t depth);
// The tree maximum depth of MoveFolderTree.
inline constexpr int32_t k_moveTreeDepth = 15;
// Moves the tree file by file into `destination` (with `keepExisting` a file already there stays
// and the source copy is deleted), then removes the emptied source folders. An error when the
// tree cannot be collected (nothing moved); single failures are warnings and the rest goes on.
InstallerStatus MoveFolderTree(const std::string& source, const std::string& destination, bool keepExisting);
// Why the file (internal or native path) cannot be opened for writing, in the system's words as
// SystemCause gives them (" (Read-only file system)"), for the sentence that calls it read-only;
// "" when it can be, or when the system names no cause.
std::string WriteRefusalCause(const std::string& path);
// Whether "X.Trash" (no case) may go as trash: something that is not a link is at X, the whole
// name without ".Trash". While nothing is there it may hold the only copy of X, so it stays.
bool IsTrashBesideItsObject(const std::string& path);
// Deletes the files below `folder` (to `depth` levels) whose extension is exactly `extension`
// (for "Trash" only those IsTrashBesideItsObject lets go), then, deepest first, the empty folders
// of that extension and the folders this left empty; other folders stay, a folder empty before
// too, and so does whatever a folder of that extension holds under other names. Links are deleted
// as themselves, never followed. The folder itself stays. Never fails.
InstallerStatus DeleteFilesWithExtension(const std::string& folder, const char* extension, int32_t depth);
// DeleteFilesWithExtension for each extension in turn, over one walk of the tree.
InstallerStatus DeleteFilesWithExtensions(const std::string& folder, std::initializer_list<const char*> extensions,
                                          int32_t depth);

// Success when `need` bytes fit the free space of the volume that holds the path (or its nearest
// existing folder); else an error from `messageTemplate` filled with the name, the free and the
// needed size.
InstallerStatus CheckDiskSpace(const std::string& path, const std::string& name, const char* messageTemplate,
                               uint64_t need);
