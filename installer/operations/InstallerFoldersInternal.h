// The folders that the file list's location keywords name, as the platform finds them. Every
// result is in the installer's internal form ('\' separators) and ends with '\'. On this platform
// the Windows-only locations (the start menus and the application data folders) are the run's
// install folder, and the user's documents location is the application support folder.
//
// Threading: callable from the main thread and the install thread; the install path is read from
// the install state, which belongs to whichever of them runs the current pass.
#pragma once

#include <string>

// The desktop folder of the XDG user-dirs settings (else ~/Desktop); "" when it does not exist.
std::string InstallerGetDesktopFolder();
// The install folder.
std::string InstallerGetStartMenuFolder();
std::string InstallerGetUserStartMenuFolder();
// The application support folder ($XDG_DATA_HOME, else ~/.local/share), never created; the install
// folder when it does not exist or its path is longer than 1023 bytes.
std::string InstallerGetUserDocumentsFolder();
// The install folder.
std::string InstallerGetUserAppDataFolder();
std::string InstallerGetCommonAppDataFolder();
