// A hidden run's connection to the process that launched it: the engine's launcher link is a
// LauncherChannel whose quit request cancels the install and quits (InstallerQuit), and whose
// request to show or hide the window goes to the backend's ShowToggle. Once the engine is
// connected, what the screen would show goes to the launcher instead (LauncherBackend over the
// backend in place).
//
// Threading: main thread, at start-up.
#pragma once

#include "installer/services/LauncherLink.h"

#include <cstdint>
#include <memory>

// The engine's launcher link (the engine hooks' makeLauncherLink, InstallerWiring.h).
std::unique_ptr<LauncherLink> MakeLauncherChannel(uint16_t port);

// Connects the engine to the launcher on the port through the link the engine hooks make; false
// when the connection or its hello fails.
bool ConnectLauncher(uint16_t port, bool toolsPatching);
