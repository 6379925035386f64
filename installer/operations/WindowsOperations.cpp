#include "installer/operations/WindowsOperations.h"

#include "installer/engine/InstallerState.h"
#include "installer/operations/InstallerWindowsComponents.h"
#include "installer/operations/OperationCreationInternal.h"

GamesExplorerTask::GamesExplorerTask() : m_guid(InstallerState.m_gamesExplorerGuid) {}

InstallerStatus GamesExplorerTask::SetName(const char* value)
{
    m_name = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus GamesExplorerTask::SetFile(const char* value)
{
    m_file = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus GamesExplorerTask::SetAllUsers(const char* value)
{
    m_allUsers = ExpandNumberAttribute(value) != 0;
    return InstallerStatus();
}

InstallerStatus GamesExplorerSupportTask::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<GamesExplorerTask> s_attributes = {
        {"name", &GamesExplorerTask::SetName},
        {"file", &GamesExplorerTask::SetFile},
        {"all_users", &GamesExplorerTask::SetAllUsers},
    };
    return CreateOperation<GamesExplorerSupportTask>(operation, attributes, s_attributes);
}

InstallerStatus GamesExplorerPlayTask::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<GamesExplorerPlayTask> s_attributes = {
        {"name", &GamesExplorerTask::SetName},
        {"file", &GamesExplorerTask::SetFile},
        {"args", &GamesExplorerPlayTask::SetArguments},
        {"working_dir", &GamesExplorerPlayTask::SetWorkingFolder},
        {"all_users", &GamesExplorerTask::SetAllUsers},
    };
    return CreateOperation<GamesExplorerPlayTask>(operation, attributes, s_attributes);
}

InstallerStatus GamesExplorerPlayTask::SetArguments(const char* value)
{
    m_arguments = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus GamesExplorerPlayTask::SetWorkingFolder(const char* value)
{
    m_workingFolder = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus RegisterInGamesExplorer::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<RegisterInGamesExplorer> s_attributes = {
        {"executable", &RegisterInGamesExplorer::SetExecutable},
        {"guid", &RegisterInGamesExplorer::SetGuid},
    };
    return CreateOperation<RegisterInGamesExplorer>(operation, attributes, s_attributes);
}

InstallerStatus RegisterInGamesExplorer::SetExecutable(const char* value)
{
    m_executable = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus RegisterInGamesExplorer::SetGuid(const char* value)
{
    InstallerState.m_gamesExplorerGuid = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus UpdateAddRemoveProgramsVersion::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<UpdateAddRemoveProgramsVersion> s_attributes = {
        {"product", &UpdateAddRemoveProgramsVersion::SetProduct},
        {"version", &UpdateAddRemoveProgramsVersion::SetVersion},
    };
    return CreateOperation<UpdateAddRemoveProgramsVersion>(operation, attributes, s_attributes);
}

InstallerStatus UpdateAddRemoveProgramsVersion::SetProduct(const char* value)
{
    m_product = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus UpdateAddRemoveProgramsVersion::SetVersion(const char* value)
{
    m_version = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus UpdateAddRemoveProgramsVersion::Postflight()
{
    return InstallerUpdateAddRemoveProgramsVersion(m_product, m_version);
}

InstallerStatus WindowsFirewallAddApp::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<WindowsFirewallAddApp> s_attributes = {
        {"display_name", &WindowsFirewallAddApp::SetDisplayName},
        {"executable", &WindowsFirewallAddApp::SetExecutable},
    };
    return CreateOperation<WindowsFirewallAddApp>(operation, attributes, s_attributes);
}

InstallerStatus WindowsFirewallAddApp::SetDisplayName(const char* value)
{
    m_displayName = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus WindowsFirewallAddApp::SetExecutable(const char* value)
{
    m_executable = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus WindowsFirewallAddApp::Validate()
{
    if (m_executable.empty())
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("Executable left unspecified. {ContactTechSupport} "
                                               "(WindowsFirewallAddApp::Validate)"));
    }
    if (m_displayName.empty())
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("Display name left unspecified. {ContactTechSupport} "
                                               "(WindowsFirewallAddApp::Validate)"));
    }
    return InstallerStatus();
}
