/*
 * Collects a folder's path, conflict rule and uninstall rule from the element's attributes, then
 * registers them together with the conflict manager. Validate sees only the uninstall rule, and
 * ConflictCheck reads the target path and pass from the shared installer state when it runs, so
 * both must be current by then.
 */
#include "installer/operations/CreateFolder.h"

#include "installer/engine/ConflictManager.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/OperationCreationInternal.h"

InstallerStatus CreateFolder::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<CreateFolder> s_attributes = {{"path", &CreateFolder::SetPath},
                                                               {"conflict", &CreateFolder::SetConflict},
                                                               {"uninstall", &CreateFolder::SetUninstall},
                                                               {"option_message", &CreateFolder::SetOptionMessage}};
    return CreateOperation<CreateFolder>(operation, attributes, s_attributes);
}

InstallerStatus CreateFolder::SetPath(const char* value)
{
    m_path = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus CreateFolder::SetConflict(const char* value)
{
    // The status of the parse is returned as it is, so a word it refuses is reported while the
    // attributes are being read.
    return m_conflict.Parse(ExpandAttribute(value).c_str());
}

InstallerStatus CreateFolder::SetUninstall(const char* value)
{
    return m_uninstall.SetUninstallType(ExpandAttribute(value).c_str());
}

InstallerStatus CreateFolder::SetOptionMessage(const char* value)
{
    m_uninstall.m_optionMessage = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus CreateFolder::Validate()
{
    return m_uninstall.ValidateForFolder();
}

InstallerStatus CreateFolder::ConflictCheck()
{
    // The target path ends with its separator (or is empty for the location "root", where the
    // path is whole), so nothing is inserted between them.
    const std::string path = InstallerState->m_string[InstallerState::k_targetPath] + m_path;
    // With the target path "/Games/" and the path "Data", the folder registered is "/Games/Data".
    return ConflictManager->AddFolder(InstallerState->m_installPass, path, m_uninstall, m_conflict, false);
}
