/*
 * Registers a shortcut file with the conflict manager in one step and writes the shortcut itself
 * in a later one. ConflictCheck and Postflight both ask IsWanted and derive the same two paths
 * from the shared installer state: the object pointed to and the shortcut file. ConflictCheck
 * judges the object by what the conflict manager expects after the pass, Postflight by what is
 * really on disk. Postflight relies on ConflictCheck having run for the same pass, since it asks
 * the manager about the path registered there.
 */
#include "installer/operations/CreateShortcutInternal.h"

#include "core/File.h"
#include "core/Path.h"
#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/InstallerShortcutInternal.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

InstallerStatus CreateShortcut::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<CreateShortcut> s_attributes = {
        {"origin", &CreateShortcut::SetOrigin},
        {"path", &CreateShortcut::SetPath},
        {"shortcut_name", &CreateShortcut::SetShortcutName},
        {"tooltip", &CreateShortcut::SetTooltip},
        {"is_desktop_shortcut", &CreateShortcut::SetDesktopShortcut},
        {"conflict", &CreateShortcut::SetConflict},
        {"uninstall", &CreateShortcut::SetUninstall},
        {"optional", &CreateShortcut::SetOptional},
    };
    return CreateOperation<CreateShortcut>(operation, attributes, s_attributes);
}

InstallerStatus CreateShortcut::SetOrigin(const char* value)
{
    static const KeywordTable s_origins = {
        {"source", k_shortcutOriginSource},
        {"user", k_shortcutOriginUser},
        {"uninstall", k_shortcutOriginUninstall},
    };
    // The origin is matched as written, without the expansion that the other attributes get. Null
    // becomes empty text because the word is also printed with %s below.
    const char* word = value ? value : "";
    if (!s_origins.Lookup(word, m_origin))
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "Unrecognized shortcut origin \"%s\". {ContactTechSupport} (CreateShortcut::SetOrigin)",
                word));
    }
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetPath(const char* value)
{
    m_path = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetShortcutName(const char* value)
{
    m_shortcutName = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetTooltip(const char* value)
{
    m_tooltip = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetDesktopShortcut(const char* value)
{
    // Any number other than zero counts as yes.
    m_desktopShortcut = ExpandNumberAttribute(value) != 0;
    return InstallerStatus();
}

InstallerStatus CreateShortcut::SetConflict(const char* value)
{
    return m_conflict.Parse(ExpandAttribute(value).c_str());
}

InstallerStatus CreateShortcut::SetUninstall(const char* value)
{
    return m_uninstall.SetUninstallType(ExpandAttribute(value).c_str());
}

InstallerStatus CreateShortcut::SetOptional(const char* value)
{
    m_optional = ExpandNumberAttribute(value) != 0;
    return InstallerStatus();
}

bool CreateShortcut::IsWanted() const
{
    // Only the lowest bit decides: 3 allows desktop shortcuts, 2 does not. A shortcut that is not
    // for the desktop ignores the setting.
    return !m_desktopShortcut || (InstallerState->m_createDesktopShortcuts & 1) != 0;
}

std::string CreateShortcut::ObjectPath() const
{
    // The origin picks the folder that the path is relative to. With the path "Tool" and the
    // install path "/Games/", the origin "user" gives "/Games/Tool".
    switch (m_origin)
    {
    case k_shortcutOriginUser:
        return InstallerState->m_installPath + m_path;
    case k_shortcutOriginUninstall:
        return InstallerState->m_uninstallPath + m_path;
    // Serves the origin "source" and any value not handled above.
    default:
        return InstallerState->m_string[InstallerState::k_sourcePath] + m_path;
    }
}

std::string CreateShortcut::ShortcutFile() const
{
    // Both passes build the name here, so the file registered in ConflictCheck is the one
    // Postflight asks about. That holds only while the target path is the same in both.
    return InstallerState->m_string[InstallerState::k_targetPath] + InstallerShortcutFileName(m_shortcutName);
}

InstallerStatus CreateShortcut::Validate()
{
    if (m_path.empty())
    {
        // Each of the two messages quotes the other attribute, as the missing one could not
        // identify the element.
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Shortcut source path for \"%s\" not specified. {ContactTechSupport} "
                            "(CreateShortcut::Validate)",
                            ToNativePath(m_shortcutName).c_str()));
    }
    if (m_shortcutName.empty())
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized(
                "Shortcut path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
                ToNativePath(m_path).c_str()));
    }
    return m_uninstall.ValidateForFile();
}

InstallerStatus CreateShortcut::CalculateDiskSpaceAndInstallDuration()
{
    // Fixed estimates, counted even for a desktop shortcut that IsWanted later turns down.
    m_installDuration = 32768.0f;
    m_diskSpace = 2048;
    return InstallerStatus();
}

InstallerStatus CreateShortcut::ConflictCheck()
{
    // An unwanted shortcut succeeds before its object is looked for, so a missing object raises no
    // message.
    if (!IsWanted())
    {
        return InstallerStatus();
    }
    const uint32_t pass = InstallerState->m_installPass;
    const std::string object = ObjectPath();
    const std::string shortcut = ShortcutFile();
    // The conflict manager is asked instead of the disk, so the answer covers the state this pass
    // is expected to leave.
    if (ConflictManager->GetPathTypeAfterPass(pass, object) != k_pathTypeNothing)
    {
        return ConflictManager->AddFile(pass, shortcut, m_uninstall, m_conflict, m_optional);
    }
    // Without its trailing separators the path ends in a name to report: "/Games/Tool/" becomes
    // "/Games/Tool", and the message names "Tool".
    const std::string stripped = StripTrailingSeparators(object);
    // Nothing has been registered on this path. A missing object is an error unless the shortcut
    // is optional, when it is a warning.
    return InstallerStatus(
        m_optional ? k_severityWarning : k_severityError,
        FormatLocalized("{CouldntCreateShortcut%s}", ToNativePath(shortcut).c_str()) +
            FormatLocalized(" {File%sNotFound}", Velmoran::String::FindFileName(stripped.c_str())));
}

InstallerStatus CreateShortcut::Postflight()
{
    if (!IsWanted())
    {
        return InstallerStatus();
    }
    const uint32_t pass = InstallerState->m_installPass;
    const std::string object = ObjectPath();
    const std::string shortcut = ShortcutFile();
    // An optional shortcut may have been passed over in ConflictCheck, and then ends here without
    // a second message. One that is not optional goes on without this question.
    if (m_optional && !ConflictManager->WasFileCreated(pass, shortcut))
    {
        return InstallerStatus();
    }
    // The later pass owns the path; an alias written now would be replaced or left behind.
    if (ConflictManager->IsChangedInLaterPass(pass, shortcut))
    {
        return InstallerStatus();
    }
    const std::string nativeObject = ToNativePath(object);
    // The disk is tested with the native form of the path, while the shortcut call below takes the
    // internal form. Only the result "missing" stops the work.
    if (Velmoran::File::Exists(nativeObject.c_str()) == Velmoran::File::missing)
    {
        return InstallerStatus(
            k_severityWarning,
            FormatLocalized("{CouldntCreateShortcut%s} ", m_shortcutName.c_str()) +
                FormatLocalized("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Postflight)",
                                nativeObject.c_str()));
    }
    InstallerStatus result = InstallerCreateShortcut(object, shortcut, m_tooltip);
    // Only the severity is lowered and the message stays, so a shortcut that could not be written
    // is reported as a warning, like the missing object above.
    if (result.IsError())
    {
        result.m_severity = k_severityWarning;
    }
    return result;
}
