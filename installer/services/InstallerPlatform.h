// The application-level services installer code calls beside the sheets: sounds, notifications
// and the restart prompt (quitting asks the engine: installer/engine/InstallerQuit.h). Each
// reaches the screen through the user-interface seam (platform/ui/UserInterface.h).
//
// Threading: any thread.
#pragma once

#include "installer/services/InstallerStatus.h"

#include <string>

// Nothing is played on this platform: success.
InstallerStatus InstallerPlaySound(const std::string& soundPath, bool wait);
// Hides a visible window, else brings it to the front; the launcher channel's request. The
// context is not read.
void InstallerShowToggle(void* context);
// Draws the user's attention to the title and message.
void InstallerNotifyUser(const std::string& title, const std::string& message);
// Does nothing on this platform.
void InstallerPromptForRestart(const std::string& message);
// The finish step's hook after a successful install, where a platform registers what the
// uninstall data describes; this one keeps no such record: success.
InstallerStatus OnInstallSucceeded();

// Whether a folder can be made inside `folder` (internal or native form): a probe folder with a
// random name is made there and removed again, so nothing is left behind. A probe name that is
// taken already (a run that was killed may leave one) is passed over for another.
bool InstallerIsFolderWritable(const std::string& folder);
