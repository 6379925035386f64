// Everything that names the game's own files, for the patch file-list generator: the bundle and
// manifest names, the trial edition's registry key, the game's archive set per game generation,
// the patch archive names, the locale list, the expansion detection and the expected-version
// message. The generator's other parts take every such name from here.
//
// Threading: main thread only. The expansion level and the installed locales are computed by the
// first call and kept for the run, whatever folder later calls pass.
#pragma once

#include "installer/patcher/ComponentLocator.h"
#include "installer/patcher/PatcherRecords.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>
#include <vector>

const char* GetGameAppName();
const char* GetGameManifestName();
const char* GetTrialRegistryKey();

uint32_t GetExpansionLevelCount();
uint32_t GetMaxPatchIndex();
// "" for level 0, the list of what only that expansion's installs have for 1 and 2, null above.
const char* GetExpansionOnlyList(uint32_t level);

// The thirteen channel codes, "base" first.
inline constexpr uint32_t k_localeCount = 13;
extern const char* const k_localeList[k_localeCount];

// One archive of the game. "****" in the path stands for the locale code.
struct GameArchiveRecord
{
    const char* pathTemplate;
    uint32_t required;
    uint32_t lowestGeneration;
    uint32_t highestGeneration;
    uint32_t locale; // the archive belongs to locale channels
    uint32_t fonts;  // the archive holds the fonts that FixFonts blanks
};

// The first and the numbered ("%d") patch archives of a channel kind.
struct PatchArchiveRecord
{
    const char* firstTemplate;
    const char* numberedTemplate;
    uint32_t lowestGeneration;
    uint32_t highestGeneration;
    uint32_t locale;
    uint32_t reserved;
};

uint32_t GetGameArchiveRecordCount();
const GameArchiveRecord* GetGameArchiveRecords();
// Also the highest number of a numbered patch archive that the archive scan opens.
uint32_t GetPatchArchiveRecordCount();
const PatchArchiveRecord* GetPatchArchiveRecords();

// The game generation, 1 to 3, from the folder's common archives. The game folder ends with '\'.
int32_t GetInstalledMajorVersion(const std::string& gameFolder);
// 0, 1 with "Data\expansion.DRQ", 2 with "Data\grimveil.DRQ" as well (each in the folder or its
// parent).
uint32_t GetExpansionLevel(const std::string& gameFolder);
// "base", then every locale of the list whose locale archive is there (all of them while
// streaming). Always success.
InstallerStatus GetInstalledLocales(const std::string& gameFolder, ChannelTable& out);

// Every "****" of the template replaced by the code, which must have four characters.
std::string LocalizeArchivePath(const char* pathTemplate, const char* localeCode);
std::string GetBackupArchivePath(const char* locale);
std::string GetBaseArchivePath(const char* locale);
std::string GetPartialArchiveName(int32_t number);
// The channel's first (index 0) or numbered (index + 1) patch archive, interned.
const char* GetPatchArchivePath(bool isBaseChannel, int32_t patchIndex, const char* locale);

// Severity 3: "{%sExpectedVersion%d.%d.%d.%d}" localized, filled with the game's name and the
// version that major version expects.
InstallerStatus MakeExpectedVersionError(int32_t majorVersion);

// A copy of the blueprints of the game's component database.
std::vector<Version::ComponentBlueprint> GetGameBlueprints();

// Forgets the expansion level and the installed locales (tests).
void ResetOrhPatcherCaches();
