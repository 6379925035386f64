// The application-level services installer code calls beside the sheets: quitting by the quit
// rule, sounds, notifications and the restart prompt. Each reaches the screen through the
// user-interface seam (platform/ui/UserInterface.h).
//
// Threading: InstallerQuit from any thread (the terminate request is carried out on the main
// thread, inline when already there); the others from any thread.
#pragma once

#include "installer/engine/InstallerStatus.h"

#include <string>

// Cancels the engine and asks the application to quit. The quit rule decides on the main thread:
// refused while the install thread is busy or a sheet is open, else the main loop ends (the
// disc index is released only then, since a refused quit leaves the install thread using it).
// The context is not read.
void InstallerQuit(void* context);
// The quit rule. Main thread.
bool InstallerCanQuit();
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
