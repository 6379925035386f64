// Where an operation's relative path lies below the current target folder. The path comes from
// the file list, so it passes the shared containment check before it is joined: a list cannot
// make an operation test, or later start, something outside the game folder. Without a target
// folder (no target block, or location "root") paths are whole by design and taken unchanged.
//
// Threading: reads the install state; call from the thread of the current pass.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <string>

// Success and the full path in `full`, internal form; severity 3 naming the path (native form)
// and the calling function, with `full` untouched, when the path would leave the target folder.
InstallerStatus JoinTargetPath(const std::string& path, const char* function, std::string& full);
