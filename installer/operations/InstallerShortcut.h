// Shortcut files as this platform makes them: a regular file holding an alias record of the
// object (platform/AliasRecord.h), never a symbolic link, so that a folder walk or a recursive
// delete of the folder holding the shortcut never reaches through it into the object.
//
// Threading: no state; called on the install thread.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <string>

// The file name of a shortcut of that name: the name unchanged.
std::string InstallerShortcutFileName(const std::string& name);

// Writes at `shortcutPath` an alias file of the object at `objectPath` (either form): whatever
// file or link is there is replaced, never written through. A folder at the shortcut path, or an
// object that gives no record, is a warning and leaves the disk as it was; success is severity 1
// with the "{CreatedShortcut%s}" text. The tooltip has no place on this platform.
InstallerStatus InstallerCreateShortcut(const std::string& objectPath, const std::string& shortcutPath,
                                        const std::string& tooltip);
