// The updater's start-up: reads the command line, fixes the bootstrap paths, opens the internal
// archive (the installer's own data), loads the product definitions, localization, product data
// and page tables from it, checks disk space, a running instance and the expansion's locale data,
// sets the system conditions and has the patch planner write the installer file list. Every
// failure is shown (or written to the message-log file of "errors") before it answers false.
//
// Threading: main thread only, once per process, before any other installer thread starts.
#pragma once

#include "core/HookTable.h"
#include "installer/engine/InstallRecord.h"

#include <cstdint>
#include <string>

// The title of start-up failures that come before the localization is loaded.
inline constexpr const char* k_startUpFailedTitle = "Velmoran Updater was unable to start up.";

// What start-up says of a patch archive that is there and does not open (fixed English: the
// localization is not loaded yet).
InstallerStatus DamagedPatchArchiveResult(const std::string& path);

// True to go on (the application then starts the install when a destination is known or the
// product data asks for an automatic start), false to quit. Over the arguments given (argv[0] is
// the program), or the process's own.
bool Initialize(int argc, const char* const* argv);
bool Initialize();

// The permanent symbols start-up takes from the internal archive's path and the product data:
// InternalArchive, ProductLocaleCode, OriginalInstallPath (through the registry store) and the
// automatic start.
void SetStartupSymbols(const std::string& internalArchivePath);

// The recovery of an interrupted update of the install folder (native or internal form), at
// start-up before anything else reads or changes the game: rolls the record back or forward and
// shows what that found. False when the run must stop: a record that cannot be used (exit 3), an
// undo that failed (exit 3), a recovery that could not delete everything (exit 4, the record
// stays); the exit status is set for the stop.
bool RecoverInterruptedUpdateAtStartUp(const std::string& installFolder, RecoveryResult& result);
// A start-up that finished an interrupted update and finds nothing left to do: the run ends as the
// interrupted one would have, with the success message (noting files that may be left behind when
// its postflight work had not run) and exit 0.
void EndAsFinishedUpdate(const RecoveryResult& result);

// What start-up needs of the rest of the program, installed whole as core/HookTable.h says: the
// wiring installs the launcher channel (installer/app/InstallerWiring.h), a test its stand-in.
struct StartUpHooks
{
    // Connects a hidden run to the launching process on the loopback port; false when that or its
    // hello fails. Null: no launcher can be reached.
    bool (*connectLauncher)(uint16_t port, bool toolsPatching) = nullptr;
};

// Null takes the stand-ins back. The table is not copied.
inline void InstallStartUpHooks(const StartUpHooks* hooks)
{
    Velmoran::ProcessHooks<StartUpHooks>().Install(hooks);
}
inline const Velmoran::HookTable<StartUpHooks>& GetStartUpHooks()
{
    return Velmoran::ProcessHooks<StartUpHooks>();
}
