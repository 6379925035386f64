// How a later uninstall treats an object that the install creates or replaces. The conflict
// manager keeps the address of the record an operation hands it, per object and install pass, and
// hands the same addresses back in its change report, so a record lives as long as its operation;
// the three constant records below live from static construction to exit.
//
// Threading: plain values; the constants are never written.
#pragma once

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
    uint32_t m_type = k_uninstallNormal;
    std::string m_optionMessage{}; // a message for the uninstaller; only with type recursive
};

// The conflict manager's default for the entries it makes itself is the normal record.
extern const UninstallInfo k_uninstallInfoNormal;
extern const UninstallInfo k_uninstallInfoDefer;
extern const UninstallInfo k_uninstallInfoRecursive;
