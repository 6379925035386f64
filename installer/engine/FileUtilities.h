// File and path utilities of the installer. Paths given and returned are in the installer's
// internal form ('\' separators) unless a function says otherwise.
//
// Threading: reentrant; no state.
#pragma once

#include <string>

// The path up to and including its last '/' or '\', in internal form; "" when it has none (or
// for null).
std::string GetFolderPart(const char* path);
