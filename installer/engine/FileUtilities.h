// File and path utilities of the installer. Paths given and returned are in the installer's
// internal form ('\' separators) unless a function says otherwise.
//
// Threading: reentrant; no state.
#pragma once

#include "archive/KFile.h"

#include <string>

// The path up to and including its last '/' or '\', in internal form; "" when it has none (or
// for null).
std::string GetFolderPart(const char* path);

// The archive's name as it was opened, for messages: "<any>" for no archive, "<unknown>" when the
// archive library cannot tell it (or has none, as for a folder).
std::string GetArchiveDisplayName(KFileArchiveHandle archive);
