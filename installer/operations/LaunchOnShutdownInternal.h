// "launch_on_shutdown": an application below the target folder that the updater starts when it
// quits after a successful install. The path reaches the start-up record only in the postflight
// pass, which runs after a successful execute pass, so a failed or cancelled install leaves
// nothing to launch; the "skippostlaunch" option suppresses it, and of several elements the last
// one whose postflight runs wins. The path must stay inside the target folder, since it is
// started as a program.
//
// Threading: made on the parsing thread; Validate runs on the main thread, Postflight on the
// install thread.
#pragma once

#include "installer/engine/FileOperation.h"

#include <string>

class LaunchOnShutdown final : public FileOperation
{
public:
    // "path", expanded.
    static InstallerStatus Create(FileOperation*& operation, const char** attributes);

    // An empty path, or one that leaves the target folder, is an error; reads "skippostlaunch".
    InstallerStatus Validate() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    InstallerStatus Postflight() override;

    InstallerStatus SetPath(const char* value);

    // Internal form, relative to the target folder.
    std::string m_path;
    bool m_suppressed = false;
};
