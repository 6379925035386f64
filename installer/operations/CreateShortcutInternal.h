// The file list's "create_shortcut": a shortcut in the current target folder to an object the
// install leaves in place. The shortcut's file is registered with the conflict manager like any
// file the install writes, so it is made, replaced, recorded for uninstall and undone by the
// usual rules; the alias itself is written in the postflight pass, once the object is in its
// final place (installer/operations/InstallerShortcutInternal.h).
//
// Threading: made on the parsing thread; Validate and ConflictCheck run on the main thread,
// Postflight on the install thread.
#pragma once

#include "installer/engine/ConflictResolution.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/UninstallInfo.h"

#include <cstdint>
#include <string>

// The folder a shortcut's "path" is taken from.
enum ShortcutOrigin : uint32_t
{
    k_shortcutOriginSource = 0,
    k_shortcutOriginUser = 1, // the install folder
    k_shortcutOriginUninstall = 2,
};

class CreateShortcut final : public FileOperation
{
public:
    // "origin" (a keyword as written), "path", "shortcut_name", "tooltip", "is_desktop_shortcut",
    // "conflict", "uninstall" and "optional" (expanded).
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    // Registers the shortcut's file when the object will be there after the pass: an error
    // otherwise, a warning when optional.
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    // Writes the alias unless the file was not made or a later pass changes it; never worse than
    // a warning.
    InstallerStatus Postflight() override;

    InstallerStatus SetOrigin(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetShortcutName(const char* value);
    InstallerStatus SetTooltip(const char* value);
    InstallerStatus SetDesktopShortcut(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus SetOptional(const char* value);

    std::string m_path; // internal form, relative to the origin folder
    std::string m_shortcutName;
    std::string m_tooltip;
    bool m_desktopShortcut = false;
    bool m_optional = false;
    uint32_t m_origin = k_shortcutOriginSource;
    UninstallInfo m_uninstall;
    ConflictResolution m_conflict;

private:
    // Desktop shortcuts only while the install state wants them.
    bool IsWanted() const;
    std::string ObjectPath() const;
    std::string ShortcutFile() const;
};
