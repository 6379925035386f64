// Self-update: a newer installer of the same product, stored earlier under the user's data
// folder, is launched in place of this one; otherwise a background thread asks the product's
// lookup URL whether one is published, downloads and checks its archive, stores the bundle among
// the local replacements and has the main thread launch it and quit. Every step is a line of the
// replacement log; nothing is shown to the user.
//
// Threading: LaunchReplacementInstaller and LaunchReplacementAndQuit on the main thread; the
// lookup and the download on the one replacement thread.
#pragma once

#include "core/Descriptor.h"
#include "installer/services/Version.h"

#include <string>

inline constexpr int32_t k_replacementLogId = 4;
inline constexpr const char* k_replacementBundleName = "Installer.app";

// Main thread: true when a newer local replacement was launched (start-up then ends).
bool LaunchReplacementInstaller();
// Main thread: reads the lookup URL from the product data, then, when there is one, starts
// DownloadReplacementInstaller on a detached thread and returns at once.
void StartReplacementInstallerLookup();
// The replacement thread's body: 1 when a replacement was stored and handed to the main thread.
// A replacement no newer than this installer is not stored; the lookup answer that named it is
// remembered, and not downloaded again while the lookup names it.
uint32_t DownloadReplacementInstaller();
// Main thread, at shutdown: ends the replacement thread's transfers and waits until it has ended;
// no replacement thread starts after it.
void StopReplacementDownload();
// The published archive's URL, "" for none; asks the lookup URL on the first call only.
std::string LookupReplacementInstallerURL();
// Forgets the lookup's result and a stop (tests).
void ResetReplacementLookup();

// A stored replacement as the scan checked it: every folder from the user data folder down to
// the program opened one level at a time, never through a link, and found this user's and
// writable by no one else on its descriptor. What it launches is the program it holds open,
// whatever the names name by then. Owns its descriptors.
class StoredReplacement
{
public:
    StoredReplacement() = default;
    StoredReplacement(const StoredReplacement&) = delete;
    StoredReplacement& operator=(const StoredReplacement&) = delete;

    const std::string& Path() const { return m_path; }
    // The bundle's descriptor, or -1 when the version folder holds none.
    int Bundle() const { return m_bundle.Get(); }
    // The bundle's program opened for reading, or -1 when the bundle holds none.
    int Program() const { return m_program.Get(); }

    // Either descriptor may hold nothing.
    void Set(std::string path, Velmoran::Descriptor bundle, Velmoran::Descriptor program);
    void Reset();

private:
    std::string m_path;
    Velmoran::Descriptor m_bundle;
    Velmoran::Descriptor m_program;
};

// The newest stored bundle for the product (its path "" when there is none). Only folders named
// exactly as a version count, and only where every level from the user data folder down to the
// program passes; a level that does not is logged and its version passed over.
void OpenNewestLocalReplacement(const std::string& productCode, StoredReplacement& found);
// The path of OpenNewestLocalReplacement's bundle, or "".
std::string FindNewestLocalReplacement(const std::string& productCode);
// Main thread: launches the stored replacement when it is newer than this installer, from the
// program it holds open; true when it was launched.
bool LaunchStoredReplacement(const StoredReplacement& replacement);
// Main thread: launches the newest replacement and, when it ran, quits.
int32_t LaunchReplacementAndQuit(void* unused);
// True once this run has handed over to a replacement (the run then did nothing itself).
bool HandedOverToReplacement();
// True when a stored replacement of the product is newer than this installer: the start-up's
// launch would hand over to it.
bool HasNewerLocalReplacement();
// True when the product data names a replacement lookup: the run may hand over to what it
// downloads.
bool HasReplacementLookup();

// The process's arguments without the program, double quotes removed, then "--path=" and the
// bootstrap executable unless an argument gave the path; one argument a line.
std::string BuildRelaunchArguments();
// This installer's version from its bundle; the invalid version when unknown.
VersionNumber GetInstallerVersion();
// "<shared user data>/Velmoran/InstallerReplacements[/<sub-folder>]"; "" without that folder.
std::string GetReplacementsFolder(const std::string& subFolder);
std::string GetReplacementLogPath();
// A lookup-URL template takes exactly %s, %d and %s in that order (%% aside).
bool IsLookupTemplate(const std::string& text);
