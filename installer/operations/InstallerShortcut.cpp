/*
 * Writes an alias file for an object and reports the outcome as a status. Both paths are first
 * brought to native form, the shortcut path is then checked for a real folder, and only after that
 * is the alias written, so a refusal comes before any write. Both failures come back as warnings,
 * not errors.
 */
#include "installer/operations/InstallerShortcutInternal.h"

#include "core/File.h"
#include "core/Path.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"
#include "platform/AliasRecord.h"

std::string InstallerShortcutFileName(const std::string& name)
{
    return name;
}

InstallerStatus InstallerCreateShortcut(const std::string& objectPath, const std::string& shortcutPath,
                                        const std::string& /*tooltip*/)
{
    const std::string object = ToNativePath(objectPath);
    const std::string shortcut = ToNativePath(shortcutPath);
    // Only the warnings use the stripped form: an object "/Games/Foo/" is named there as "Foo",
    // while the alias is made from the unstripped path.
    const std::string stripped = StripTrailingSeparators(object);
    const char* objectName = Velmoran::String::FindFileName(stripped.c_str());
    bool isLink = false;
    // A link to a folder is replaced like any link: only a real folder is kept.
    if (Velmoran::File::ExistsNoFollow(shortcut.c_str(), &isLink) == Velmoran::File::k_kindFolder && !isLink)
    {
        return InstallerStatus(k_severityWarning,
                               FormatLocalized("{CouldntCreateShortcut%s} ", objectName) +
                                   FormatLocalized("{Folder%sAlreadyExists}", shortcut.c_str()));
    }
    if (!Velmoran::Platform::WriteAliasFile(object.c_str(), shortcut.c_str()))
    {
        return InstallerStatus(
            k_severityWarning,
            FormatLocalized("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", objectName));
    }
    return InstallerStatus(k_severityMessage, FormatLocalized("{CreatedShortcut%s}", shortcut.c_str()));
}
