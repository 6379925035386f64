// The one place where the program connects its libraries' upward seams: the operation classes the
// file-list parser creates by element name, and the hook tables through which the application
// services (ServiceHooks.h), the engine (EngineHooks.h), start-up (InstallerInitialize.h) and the
// downloader (downloader/RegistryHooks.h: the registry-compatibility store) reach the code above
// them. Every program of the installer makes this call before its start-up: the
// updater, enginerun and the crash driver (through enginerun's body). A test that wants a stand-in
// installs its own table after it.
//
// Threading: main thread, before any installer thread starts; calling it again changes nothing.
#pragma once

void WireInstaller();
