// The file list's registry-compatibility values: "registry_key" stores one value in the store of
// installer/services/KRegCompat.h and "remove_registry_key" deletes one. Both act only in the
// postflight pass, which runs after a successful install, so a failed or cancelled install leaves
// the store as it was; the store itself reaches the disk only when it is flushed at termination.
// Every value "registry_key" will store is also queued, in the validating pass, as the
// "remove_registry_key" line through which the uninstall data removes it again.
//
// Threading: made on the parsing thread; Validate runs on the main thread, Postflight on the
// install thread.
#pragma once

#include "installer/engine/FileOperation.h"

#include <cstdint>
#include <string>

// What a "registry_key" element stores: the attribute that gives the value decides it, the last
// one of them wins.
enum RegistryValueType : uint32_t
{
    k_registryValueNone = 0,
    k_registryValueString = 1,
    k_registryValueDword = 2,
    k_registryValueTargetPath = 3,  // a path below the target folder, stored as its full native path
    k_registryValueTargetAlias = 4, // the same, stored as an alias record of the object
};

class CreateRegistryKey final : public FileOperation
{
public:
    // "key_name", "value_name", "string", "dword", "target_path", "target_alias" (expanded) and
    // "where" (a keyword as written: "user", "parlorin", "machine").
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    // Root flags, then the value, then the names must be given; then the uninstall line is
    // queued.
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    // Stores the value; a store that fails is a warning.
    InstallerStatus Postflight() override;

    InstallerStatus SetKeyName(const char* value);
    InstallerStatus SetValueName(const char* value);
    InstallerStatus SetRegistryDestination(const char* value);
    InstallerStatus SetString(const char* value);
    InstallerStatus SetDword(const char* value);
    InstallerStatus SetTargetPath(const char* value);
    InstallerStatus SetTargetAlias(const char* value);

    std::string m_keyName;
    std::string m_valueName;
    uint32_t m_rootFlags = 0;
    std::string m_text;
    uint32_t m_number = 0;
    uint32_t m_valueType = k_registryValueNone;

private:
    InstallerStatus SetText(const char* value, uint32_t type);
    InstallerStatus Failure(const char* tag) const;
};

class RemoveRegistryKey final : public FileOperation
{
public:
    // "key", "value" (expanded), "flags" (root flags as a decimal number), "optional".
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    InstallerStatus Validate() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    // A delete the store refuses is a warning, and nothing when the element is optional.
    InstallerStatus Postflight() override;

    InstallerStatus SetKey(const char* value);
    InstallerStatus SetValue(const char* value);
    InstallerStatus SetFlags(const char* value);
    InstallerStatus SetOptional(const char* value);

    std::string m_keyName;
    std::string m_valueName;
    uint32_t m_rootFlags = 0;
    bool m_optional = false;
};
