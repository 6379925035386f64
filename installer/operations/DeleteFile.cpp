/*
 * Turns a delete element into a request to the conflict manager; no line here removes anything
 * from the disk itself. Create fills the object through the setters, Validate checks the path, and
 * ConflictCheck builds the full path and picks the request by type. The element's own warning
 * travels along as the starting result, and gives way to a result of the conflict manager that is
 * at least as severe.
 */
#include "installer/operations/DeleteFileInternal.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

namespace
{

// Keeps the conflict manager's result in place of the kept one when it is at least as severe.
void MergeResult(InstallerStatus& kept, const InstallerStatus& result)
{
    // On a tie the newer result wins: a warning from the conflict manager replaces the element's
    // warning, while a plain success leaves it standing.
    if (result.m_severity >= kept.m_severity)
        kept = result;
}

} // namespace

InstallerStatus DeleteFile::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<DeleteFile> s_attributes = {{"type", &DeleteFile::SetType},
                                                             {"path", &DeleteFile::SetPath},
                                                             {"warning", &DeleteFile::SetWarning},
                                                             {"optional", &DeleteFile::SetOptional},
                                                             {"__use_source_path__", &DeleteFile::SetUseSourcePath}};
    return CreateOperation<DeleteFile>(operation, attributes, s_attributes);
}

InstallerStatus DeleteFile::SetType(const char* value)
{
    static const KeywordTable s_types = {
        {"file", k_typeFile}, {"folder", k_typeFolder}, {"recursive_folder", k_typeRecursiveFolder}};
    // Looked up into a local, so an unknown keyword leaves m_type as it was. A null value is
    // treated as an empty one.
    uint32_t type = 0;
    if (!s_types.Lookup(value ? value : "", type))
    {
        return InstallerStatus(k_severityError,
                               FormatToString("Unrecognized delete type \"%s\". (DeleteFile::SetType)", value ? value : ""));
    }
    m_type = type;
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetPath(const char* value)
{
    m_path = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetWarning(const char* value)
{
    // Stored as a ready status, which ConflictCheck returns even when the deletion is registered
    // without trouble.
    m_warning = InstallerStatus(k_severityWarning, ExpandAttribute(value));
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetOptional(const char* value)
{
    m_optional = ExpandNumberAttribute(value) != 0;
    return InstallerStatus();
}

InstallerStatus DeleteFile::SetUseSourcePath(const char* value)
{
    m_useSourcePath = ExpandNumberAttribute(value) != 0;
    return InstallerStatus();
}

InstallerStatus DeleteFile::CalculateDiskSpaceAndInstallDuration()
{
    m_installDuration = 1024.0f;
    m_diskSpace = 0;
    return InstallerStatus();
}

InstallerStatus DeleteFile::Validate()
{
    // Only a file needs a path. With an empty one the folder types work on the target or source
    // folder itself.
    if (m_path.empty() && m_type == k_typeFile)
        return InstallerStatus(k_severityError, FormatLocalized("Path not specified. {ContactTechSupport} (DeleteFile::Validate)"));
    return InstallerStatus();
}

InstallerStatus DeleteFile::ConflictCheck()
{
    InstallerStatus result = m_warning;
    const uint32_t pass = InstallerState->m_installPass;
    const std::string path =
        InstallerState->m_string[m_useSourcePath ? InstallerState::k_sourcePath : InstallerState::k_targetPath] + m_path;
    switch (m_type)
    {
    case k_typeFile:
        // An optional file that will not be there after the pass is skipped with a plain success,
        // which drops the element's warning too.
        if (!m_optional || ConflictManager->GetPathTypeAfterPass(pass, path) == k_pathTypeFile)
            MergeResult(result, ConflictManager->DeleteFile(pass, path));
        else
            result = InstallerStatus();
        return result;
    case k_typeFolder:
    {
        bool empty = false;
        MergeResult(result, ConflictManager->IsFolderEmpty(pass, path, empty));
        if (result.IsError() || !empty)
        {
            // For an optional element a folder that still has content is left in place without a
            // message.
            if (m_optional)
                return InstallerStatus();
            if (!empty)
            {
                return InstallerStatus(k_severityError,
                                       FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                       "(DeleteFile::ConflictCheck/not empty)",
                                                       ToNativePath(path).c_str()));
            }
            return result;
        }
        // A folder found empty is deleted by the same request as a recursive one.
        [[fallthrough]];
    }
    case k_typeRecursiveFolder:
        // The type after the pass counts, so a folder that earlier operations already remove is
        // skipped when optional.
        if (m_optional && ConflictManager->GetPathTypeAfterPass(pass, path) != k_pathTypeFolder)
            return InstallerStatus();
        MergeResult(result, ConflictManager->DeleteFolder(pass, path));
        return result;
    default:
        return result;
    }
}
