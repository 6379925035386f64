// How a later uninstall treats an object that the install creates or replaces. The operations that
// write objects parse it from their attributes and check it in the validating pass; the conflict
// manager keeps the address of the record an operation hands it, per object and install pass, and
// hands the same addresses back in its change report, so a record lives as long as its operation;
// the three constant records below live from static construction to exit. The uninstall-data
// writer lists the recorded objects with their entry attributes. The installer itself never
// uninstalls anything.
//
// Threading: plain values; the constants are never written.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

enum UninstallType : uint32_t
{
    k_uninstallNormal = 0,
    k_uninstallSkip = 1,
    k_uninstallDefer = 2,
    k_uninstallRecursive = 3, // folders only: the folder is removed with its contents
};

struct UninstallInfo
{
    // "normal", "skip", "defer" or "recursive", compared exactly. Any other text stores normal
    // and is severity 3.
    InstallerStatus SetUninstallType(const char* text);
    // Severity 3 for a recursive file, then for a message without recursion.
    InstallerStatus ValidateForFile() const;
    // Severity 3 for a message without recursion.
    InstallerStatus ValidateForFolder() const;
    // Whether the uninstall file lists the object at all.
    bool IsRecorded() const { return m_type != k_uninstallSkip; }
    // The attribute text of the object's entry in the uninstall file: "" for normal, else
    // type="..." and, for a recursive folder with a message, option_message="..." with the
    // message escaped for XML and never cut, so the entry stays well-formed.
    std::string ToAttributes() const;

    uint32_t m_type = k_uninstallNormal;
    std::string m_optionMessage{}; // a message for the uninstaller; only with type recursive

private:
    // Severity 3 for any message, naming the check.
    InstallerStatus CheckMessage(const char* tag) const;
};

// The conflict manager's default for the entries it makes itself is the normal record.
extern const UninstallInfo k_uninstallInfoNormal;
extern const UninstallInfo k_uninstallInfoDefer;
extern const UninstallInfo k_uninstallInfoRecursive;
