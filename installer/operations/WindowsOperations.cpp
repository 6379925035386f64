#include "installer/operations/WindowsOperationsInternal.h"

#include "core/File.h"
#include "core/Streaming.h"
#include "installer/engine/Conditions.h"
#include "installer/engine/InstallerEngine.h"
#include "installer/engine/InstallerState.h"
#include "installer/operations/InstallerWindowsComponentsInternal.h"
#include "installer/operations/OperationCreationInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerSheets.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/ShowMessages.h"
#include "installer/services/StringUtilities.h"
#include "platform/Volumes.h"

#include <cstdio>
#include <vector>

InstallerStatus InstallDirectX::Create(FileOperation*& operation, const char** attributes)
{
    static const AttributeParser<InstallDirectX> s_attributes = {
        {"minimum_version", &InstallDirectX::SetMinimumVersion},
        {"version_string", &InstallDirectX::SetVersionString},
        {"using_cd_title", &InstallDirectX::SetCDTitle},
        {"cd_file", &InstallDirectX::SetCDFile},
        {"cd_name", &InstallDirectX::SetCDName},
    };
    return CreateOperation<InstallDirectX>(operation, attributes, s_attributes);
}

InstallerStatus InstallDirectX::SetMinimumVersion(const char* value)
{
    // A part that does not read keeps its value.
    unsigned major = m_majorVersion;
    unsigned minor = m_minorVersion;
    std::sscanf(ExpandAttribute(value).c_str(), "%x,%x", &major, &minor);
    m_majorVersion = major;
    m_minorVersion = minor;
    return InstallerStatus();
}

InstallerStatus InstallDirectX::SetVersionString(const char* value)
{
    m_versionString = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus InstallDirectX::SetCDTitle(const char* value)
{
    m_cdTitle = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus InstallDirectX::SetCDFile(const char* value)
{
    m_cdFile = ExpandAttribute(value);
    return InstallerStatus();
}

InstallerStatus InstallDirectX::SetCDName(const char* value)
{
    m_cdName = ExpandAttribute(value);
    return InstallerStatus();
}

bool InstallDirectX::FindInstallationFiles() const
{
    const std::string folder = FormatToString("%sDirectX\\", GetBootstrapFolder());
    if (Velmoran::File::IsDirectory(folder.c_str()))
    {
        return true;
    }
    if (m_cdFile.empty() || m_cdName.empty())
    {
        return false;
    }
    // Where the disc is mounted does not matter, only that it is there.
    return !Velmoran::Platform::FindMountedVolume(m_cdTitle, ToNativePath(m_cdFile)).empty() ||
           !InstallerRequestCD(m_cdTitle, m_cdFile, m_cdName).empty();
}

InstallerStatus InstallDirectX::Validate()
{
    if (m_majorVersion == 0)
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("No minimum version specified. {ContactTechSupport} "
                                               "(InstallDirectX::Validate)"));
    }
    if (Velmoran::IsStreamingInitialized())
    {
        return InstallerStatus();
    }
    if (!FindInstallationFiles())
    {
        const std::vector<InstallerStatus> question = {
            InstallerStatus(k_severityWarning, FormatLocalized("{Folder%sNotFound}", "DirectX"))};
        if (!AskToGoOn(question))
        {
            // The stop flag too, so the run ends as one the user cancelled, not as a failure.
            InstallerEngine->Cancel();
            return InstallerStatus(k_severityCancelled);
        }
        m_result = InstallerStatus(k_severityMessage,
                                   FormatLocalized("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX"));
        return InstallerStatus();
    }
    bool restartNeeded = false;
    InstallerStatus result =
        InstallerInstallDirectX(m_majorVersion, m_minorVersion, m_versionString, restartNeeded);
    if (restartNeeded)
    {
        Conditions->Set("PromptForRestart", 1);
        Conditions->Set("RestartRequired", 1);
    }
    return result;
}

GamesExplorerTask::GamesExplorerTask() : m_guid(InstallerState->m_gamesExplorerGuid) {}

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
    InstallerState->m_gamesExplorerGuid = ExpandAttribute(value);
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
