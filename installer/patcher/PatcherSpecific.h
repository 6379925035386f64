// The patch file-list generator's driver: at the end of start-up it finds the installed game,
// makes its folder the install destination, opens and authenticates the patch archives, reads
// their command file and lists, works out where the current version of every file to patch lies,
// and writes "InstallerFileList.xml" into the temporary data folder for the engine to run. Also
// the accessors the engine and the install log read afterwards.
//
// Threading: main thread only. The generator runs once per process; its statics (PatcherStatics)
// stay for the rest of the run.
#pragma once

#include "archive/KFile.h"
#include "installer/services/InstallerStatus.h"

#include <string>

// The signature name the patch archives are authenticated with.
inline constexpr const char* k_patchArchiveSignatureName = "ARCHIVE";

// The whole generation. The internal archive (open, or null) is taken as the patch archive of
// its own path instead of opening that file again; it stays open. A failed generation leaves no
// file list behind, and every patch archive it opened is closed again on every road.
InstallerStatus GeneratePatchFileList(KFileArchiveHandle internalArchive);

// The installed game's folder as the generation finds it (beside the updater, else through the
// registry-compatibility store); "" when there is none.
std::string FindGameFolder();

// After a generation refused by a version check: the game is already at the patch's target.
bool IsGameAtTargetVersion();

// The uninstall folder found by the generation, "" when none was.
std::string GetUninstallFolder();

// The install log's title: the product name and the installed and target versions, each escaped
// for the HTML page.
std::string GetPatchLogTitle();
