#pragma once
// Unpacking the installer's own data. It lives in up to three archives (a preload and a main
// user-interface archive and the installer-data archive; the internal archive chosen at start-up
// serves for any the product data does not name), each given by a spec
// "display name:volume name:path relative to the bootstrap folder or the disc's root". Files and
// whole InstallCD folders are unpacked into the temporary data folder (InstallerResources.h), Ogg
// Vorbis sounds decoded into WAVE files on the way by the decoder of the service hooks
// (ServiceHooks.h). A file already there is never extracted again, and each installer-data name
// is tried once per run. Archived names never write outside the temporary data folder: a name that
// would leave it is refused.
//
// Threading: the main thread (start-up, the engine's start) and the engine's preload thread, which
// use different archive kinds; the installer-data unpack set takes no lock.

#include "installer/services/DRQArchive.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

// Archive kinds.
inline constexpr int32_t k_archivePreloadUIData = 1;
inline constexpr int32_t k_archiveMainUIData = 2;
inline constexpr int32_t k_archiveInstallerData = 3;

// Opens the archive of the kind into the (closed) wrapper, asking for its disc where it lives on
// one; severity 4 when the user cancels (or no disc can be asked for), with nothing opened.
InstallerStatus OpenInternalArchive(DRQArchive& archive, int32_t kind, uint32_t flags);
// The user-interface archive the run is at: true unless its open fails with severity 3 or more.
bool OpenUIDataArchive(DRQArchive& archive);
// Which user-interface archive the run is at: the preload one until the engine's preload has
// started, the main one from then on. The engine, which runs the preload, passes its state down.
void SetUIDataPreloadStarted(bool started);

// Extracts the archived file to the destination unless something is there already; an ".ogg"
// destination is written decoded, with the extension "wav".
InstallerStatus ExtractDRQFile(KFileArchiveHandle archive, const std::string& name, const std::string& destination);
// One file (its InstallCD folder dropped from the destination), or with `folder` every file below
// the folder prefix (ending in '\'), from the archive of the kind.
InstallerStatus UnpackResource(const std::string& name, bool folder, int32_t kind, uint32_t flags);
// Unpacks the resource (a name relative to the temporary data folder, or a path inside it) from
// the user-interface archive unless it is there already.
InstallerStatus EnsureResourceUnpacked(const std::string& name);
// The InstallCD folder of that name: the locale folder's and then the global folder's when the
// product definitions have "LocCode", else "InstallCD\<name>\".
InstallerStatus UnpackInstallCDFolder(const std::string& name, int32_t kind, uint32_t flags);
