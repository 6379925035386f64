// The file list's elements for Windows-only components: the DirectX run-time, the games explorer,
// its play and support tasks, the version in the list of installed programs and the firewall.
// Here they are read and validated like every other element and then change nothing: no file, no
// registry-compatibility value, no condition. Only "install_directx" still looks for its
// installation files beside the bootstrap program or on a disc, and asks the user whether to go
// on without them. A games-explorer task takes, when it is made, the guid of the last
// "register_games_explorer" before it in the list.
//
// Threading: made on the parsing thread; each pass's slot runs on the thread of that pass.
// InstallDirectX::Validate runs on the main thread, where its disc request and its question are
// modal and answered inline.
#pragma once

#include "installer/engine/FileOperation.h"

#include <cstdint>
#include <string>

class InstallDirectX final : public FileOperation
{
public:
    // "minimum_version" (two hexadecimal numbers and a comma: "9,c" is 9 and 12), "version_string",
    // "using_cd_title", "cd_file" and "cd_name", expanded.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    // A major version of 0 is an error. Without the "DirectX" folder beside the bootstrap program
    // it looks for the disc (asking for it when it is not mounted) or, without disc attributes,
    // asks whether to go on without DirectX: cancelling sets the engine's stop flag and cancels.
    InstallerStatus Validate() override;
    // What the question left for the install log.
    InstallerStatus Execute() override { return m_result; }

    InstallerStatus SetMinimumVersion(const char* value);
    InstallerStatus SetVersionString(const char* value);
    InstallerStatus SetCDTitle(const char* value);
    InstallerStatus SetCDFile(const char* value);
    InstallerStatus SetCDName(const char* value);

    InstallerStatus m_result;
    uint32_t m_majorVersion = 0;
    uint32_t m_minorVersion = 0;
    std::string m_versionString;
    std::string m_cdTitle;
    // Internal form, relative to the disc.
    std::string m_cdFile;
    std::string m_cdName;

private:
    bool FindInstallationFiles() const;
};

class GamesExplorerTask : public FileOperation
{
public:
    GamesExplorerTask();

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }
    // Where the task would be added to the games explorer; nothing to add on this platform.
    virtual InstallerStatus AddTask() = 0;

    InstallerStatus SetName(const char* value);
    InstallerStatus SetFile(const char* value);
    InstallerStatus SetAllUsers(const char* value);

    std::string m_name;
    std::string m_file;
    bool m_allUsers = true;
    // The games-explorer guid in force when the element was read.
    std::string m_guid;
};

class GamesExplorerSupportTask final : public GamesExplorerTask
{
public:
    // "name", "file", "all_users", expanded.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);
    InstallerStatus AddTask() override { return InstallerStatus(); }
};

class GamesExplorerPlayTask final : public GamesExplorerTask
{
public:
    // "name", "file", "args", "working_dir", "all_users", expanded.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);
    InstallerStatus AddTask() override { return InstallerStatus(); }

    InstallerStatus SetArguments(const char* value);
    InstallerStatus SetWorkingFolder(const char* value);

    std::string m_arguments;
    std::string m_workingFolder;
};

class RegisterInGamesExplorer final : public FileOperation
{
public:
    // "executable" and "guid", expanded. The guid goes to the install state at once, for the
    // tasks that follow in the list.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }

    InstallerStatus SetExecutable(const char* value);
    InstallerStatus SetGuid(const char* value);

    std::string m_executable;
};

class UpdateAddRemoveProgramsVersion final : public FileOperation
{
public:
    // "product" and "version", expanded.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }
    InstallerStatus Postflight() override;

    InstallerStatus SetProduct(const char* value);
    InstallerStatus SetVersion(const char* value);

    std::string m_product;
    std::string m_version;
};

class WindowsFirewallAddApp final : public FileOperation
{
public:
    // "display_name" and "executable", expanded.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    // Both texts are required.
    InstallerStatus Validate() override;
    InstallerStatus Execute() override { return InstallerStatus(); }

    InstallerStatus SetDisplayName(const char* value);
    InstallerStatus SetExecutable(const char* value);

    std::string m_displayName;
    std::string m_executable;
};
