/*
 * Turns the text of a conflict attribute into a strategy with an optional message, and decides
 * from those two fields what happens to an existing file. Parse fills the fields and ReplaceFile
 * reads them later without changing them. The decision travels in the returned status: an error
 * refuses the file, a warning carries a message about it, and an empty status lets the overwrite
 * go ahead silently.
 */
#include "installer/engine/ConflictResolution.h"

#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/KeywordTable.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"

const ConflictResolution k_conflictResolutionReplace(k_conflictReplace);

InstallerStatus ConflictResolution::Parse(const char* text)
{
    static const KeywordTable s_strategies{{"warn", k_conflictWarn},
                                           {"already_installed", k_conflictAlreadyInstalled},
                                           {"replace", k_conflictReplace},
                                           {"overlay_folders", k_conflictOverlayFolders}};
    std::string keyword = GetDelimitedField(text, '/', 0);
    uint32_t strategy = k_conflictWarn;
    bool known = s_strategies.Lookup(keyword.c_str(), strategy);
    // The fallback is chosen again here, so the strategy doesn't depend on what a failed lookup
    // leaves in the variable.
    m_strategy = known ? strategy : k_conflictWarn;
    // For "replace/Old files/x" the keyword is "replace" and the message "Old files"; the rest is
    // dropped.
    m_customMessage = GetDelimitedField(text, '/', 1);
    if (!known)
    {
        return InstallerStatus(
            k_severityError,
            FormatLocalized("Unrecognized conflict resolution \"%s\". {ContactTechSupport} (ConflictResolution::Parse)",
                            text ? text : ""));
    }
    return InstallerStatus();
}

std::string AlreadyInstalledText(const ConflictResolution& resolution)
{
    if (!resolution.m_customMessage.empty())
        return resolution.m_customMessage;
    std::string product = InstallerProductData->Substitute("{DisplayProductName}");
    return FormatLocalized("{%sAlreadyInstalled}", product.c_str());
}

InstallerStatus ConflictResolution::ReplaceFile(const std::string& path, uint32_t readOnly) const
{
    if (m_strategy == k_conflictAlreadyInstalled)
        return InstallerStatus(k_severityError, AlreadyInstalledText(*this));
    if (m_strategy == k_conflictOverlayFolders)
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("Folder-overlay isn't a valid file conflict resolution strategy. "
                                               "{ContactTechSupport} (ConflictResolution::ReplaceFile)"));
    }
    // Tested before "replace", so that strategy can't silently pass a file that can't be written.
    // The custom message isn't used for this refusal.
    if (readOnly)
        return InstallerStatus(k_severityError, FormatLocalized("{File%sIsReadOnly}%s", ToNativePath(path).c_str(),
                                                                WriteRefusalCause(path).c_str()));
    if (m_strategy == k_conflictReplace)
        return InstallerStatus();
    // What gets this far is "warn", or a strategy value that none of the tests above matched.
    if (!m_customMessage.empty())
        return InstallerStatus(k_severityWarning, m_customMessage);
    return InstallerStatus(k_severityWarning,
                           FormatLocalized("{File%sWillBeOverwritten}", ToNativePath(path).c_str()));
}
