// What an install operation may do when an object it writes already exists: warn, refuse because
// the product is already installed, replace silently, or (for folders) lay the new contents over
// the old. Operations parse it from their "conflict" attribute and hand it to the conflict manager
// with each file or folder they register; the folder decision is the conflict manager's, which
// reads the same two fields.
//
// Threading: a plain value, copied freely; Parse builds its keyword table once, as a
// function-local static.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

enum ConflictStrategy : uint32_t
{
    k_conflictWarn = 0,
    k_conflictAlreadyInstalled = 1,
    k_conflictReplace = 2,
    k_conflictOverlayFolders = 3,
};

struct ConflictResolution
{
    ConflictResolution() = default;
    explicit ConflictResolution(uint32_t strategy) : m_strategy(strategy) {}

    // "keyword" or "keyword/message": the keyword selects the strategy, the text up to the next
    // '/' becomes the custom message. An unknown keyword (keywords compare exactly) is severity 3
    // and leaves strategy "warn"; both fields are set either way.
    InstallerStatus Parse(const char* text);

    // The decision for one existing file (path in internal form) that an install is about to
    // overwrite; readOnly is the conflict manager's record of whether it can be written.
    InstallerStatus ReplaceFile(const std::string& path, uint32_t readOnly) const;

    uint32_t m_strategy = k_conflictWarn;
    std::string m_customMessage; // when not empty, the text used instead of the built-in message
};

// "replace" without a message, from static construction to exit: the contents of a folder that
// is deleted, and the objects the end of an install and the uninstall data register.
extern const ConflictResolution k_conflictResolutionReplace;

// The already-installed text: the custom message, else "{%sAlreadyInstalled}" with the product's
// display name.
std::string AlreadyInstalledText(const ConflictResolution& resolution);
