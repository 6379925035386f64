// The file list's elements for Windows-only components: the games explorer, its play and
// support tasks, the version in the list of installed programs and the firewall. Here they are
// read and validated like every other element and then change nothing: no file, no
// registry-compatibility value, no condition. A games-explorer task takes, when it is made, the
// guid of the last "register_games_explorer" before it in the list.
//
// Threading: made on the parsing thread; each pass's slot runs on the thread of that pass.
#pragma once

#include "installer/engine/FileOperation.h"

#include <string>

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
