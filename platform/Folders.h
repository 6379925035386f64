#pragma once
// The per-user special folders, never writable by other users. The XDG variables decide where
// they are, so tests point them at temporary folders. Safe to call from any thread.

#include <string>

namespace Velmoran::Platform
{

// $XDG_DATA_HOME, else ~/.local/share; created (mode 0700) with its parents when missing.
bool GetUserDataFolder(std::string& path);

// $XDG_CONFIG_HOME, else ~/.config; created (mode 0700) with its parents when missing.
bool GetPreferencesFolder(std::string& path);

// The user's desktop: the XDG_DESKTOP_DIR entry of user-dirs.dirs in the preferences folder
// ("$HOME/..." or an absolute path, as the xdg-user-dirs tools write it), else ~/Desktop. Never
// created: false when that is not an existing folder.
bool FindDesktopFolder(std::string& path);

// The user data folder of GetUserDataFolder, but never created: false when it does not exist.
bool FindUserDataFolder(std::string& path);

// This process's private temporary folder: made once with mkdtemp (mode 0700) under
// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, and made anew when it has disappeared. A folder that
// cannot be made exclusively is a failure, never reused. The process holds an flock on the file
// "lock" inside it for as long as it lives.
bool GetPrivateTemporaryFolder(std::string& path);

// Removes, with everything in them, the private temporary folders of ended runs in the folder
// where GetPrivateTemporaryFolder makes its own: only real folders of that name form, owned by
// this user with mode 0700, holding a "lock" that no process holds. No link is followed; a folder
// without a lock file is left alone (its run may not have taken it yet).
void RemoveAbandonedTemporaryFolders();

// A folder that every process of this user finds under the same name and that no other user can
// write: $XDG_RUNTIME_DIR when it is such a folder, else "velmoran-user-<uid>" in $TMPDIR or /tmp,
// created with mode 0700. False when the folder found is a link, is not owned by this user, or
// can be written by others.
bool GetPerUserFolder(std::string& path);

// Creates `path` and its missing parents with mode 0700 for the new ones, whatever the umask;
// true when it is a folder afterwards.
bool MakeFolders(const std::string& path);

} // namespace Velmoran::Platform
