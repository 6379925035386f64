// The "repack_into" element: its start tag makes the repack target of its kind (a plain file, a
// fork or an archive target) in every pass from the sizing pass on and hands it to the install
// state as the current target; its end tag releases it. The target's helpers live here too: the
// four-character codes of a "type_and_creator" text, the key/value pairs of an options text, the
// joining of a container name to a folder, and the containment check of an output name.
//
// Threading: made on the parsing thread; each pass's handlers run on the thread of that pass.
#pragma once

#include "installer/engine/ConflictResolution.h"
#include "installer/engine/FileOperation.h"
#include "installer/engine/UninstallInfo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

enum RepackType : uint32_t
{
    k_repackTypeNone = 0, // not given: refused by Validate
    k_repackTypeDRQ = 1,
    k_repackTypeFile = 2,
    k_repackTypeFork = 3,
};

class OpenRepackTarget final : public FileOperation
{
public:
    // "type" (a keyword as written), "container", "conflict", "uninstall", "options" (expanded).
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Preflight() override { return InternalExecute(); }
    InstallerStatus Preload() override { return InternalExecute(); }
    InstallerStatus Execute() override { return InternalExecute(); }
    InstallerStatus Postflight() override { return InternalExecute(); }
    // The target is made again in Postflight only for what its repacks do there.
    PostflightRole GetPostflightRole() const override
    {
        return m_repackType == k_repackTypeNone ? PostflightRole::k_work : PostflightRole::k_opensGroup;
    }

    InstallerStatus SetRepackType(const char* value);
    InstallerStatus SetContainer(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus SetOptions(const char* value);

    // A list opens a file target for each of thousands of loose files: the operation holds its
    // words in bytes and what is seldom given (a container, options, a conflict message) apart.
    uint8_t m_repackType = k_repackTypeNone;
    uint8_t m_conflictStrategy = k_conflictWarn;
    uint8_t m_uninstallType = k_uninstallNormal;
    const std::string& Container() const { return m_named ? m_named->container : s_none; }
    const std::string& Options() const { return m_named ? m_named->options : s_none; }
    ConflictResolution Resolution() const;
    // The record the targets and the conflict manager are handed: one of four that live to the
    // process's end, since the attribute gives a type alone.
    const UninstallInfo& Uninstall() const;

private:
    // Makes the target of the type and makes it the install state's current one.
    InstallerStatus InternalExecute();
    struct Named
    {
        std::string container;
        std::string options;
        std::string conflictMessage;
    };
    Named& Naming();

    static const std::string s_none;
    std::unique_ptr<Named> m_named;
};

class CloseRepackTarget final : public FileOperation
{
public:
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override { return Release(); }
    InstallerStatus Preflight() override { return Release(); }
    InstallerStatus Preload() override { return Release(); }
    InstallerStatus Execute() override { return Release(); }
    InstallerStatus Postflight() override { return Release(); }
    PostflightRole GetPostflightRole() const override { return PostflightRole::k_closesGroup; }

private:
    InstallerStatus Release();
};

// Mac OS type and creator from a text of exactly eight characters (asserted): the first four
// characters, the first the most significant byte, and the next four.
struct FourCharCodes
{
    uint32_t m_type = 0;
    uint32_t m_creator = 0;
};
FourCharCodes TypeAndCreator(const std::string& text);

// Calls `pair` with key and value of fields 2k and 2k+1 of the '/'-separated text, k = 0, 1 ...,
// up to the first empty key or value.
void ForEachOption(const std::string& options,
                   const std::function<void(const std::string&, const std::string&)>& pair);

// The folder and the name joined with one separator (the name's leading separators skipped).
// Severity 3 "{PathTooLong}", and `joined` empty, when the result would pass 1024 characters.
InstallerStatus JoinPaths(const std::string& folder, const std::string& name, std::string& joined);

// Success when the name, leading separators aside, stays inside the folder it is joined to
// (Velmoran::File::IsContainedName); else severity 3 naming the text and the caller.
InstallerStatus CheckContainedName(const std::string& name, const char* caller);

// The path of an output or archive named from a file list: under a folder (a target, source or
// other location path) the name must pass CheckContainedName and is joined with JoinPaths; under
// an empty folder (location "root") the name is whole by design and taken as it is.
InstallerStatus PathUnderFolder(const std::string& folder, const std::string& name, const char* caller,
                                std::string& path);
