// The middle stage of the patch file-list generator: which channels the patch covers (the base
// channel and the installed locales, checked against the channels its entries name), the scan
// that opens the game's archives and its earlier patch archives channel by channel to find where
// each file's current version lies and to carry over what the patch archives it rebuilds hold,
// and the listing of the locales' backup archives.
//
// Threading: main thread only. The channel table and the backup listings are computed once per
// process (PatcherStatics).
#pragma once

#include "installer/patcher/PatcherRecords.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>

// Priorities at which the scan opens archives: above the generator's own patch archives, so that
// a file's current version is found in the game before it is found in the patch.
inline constexpr uint32_t k_gameArchivePriority = 10000;
inline constexpr uint32_t k_earlierPatchArchivePriority = 20000;
inline constexpr uint32_t k_backupArchivePriority = 10000;

// Modes of LocatePatchSources.
inline constexpr uint32_t k_locateRevertPatches = 0;
inline constexpr uint32_t k_locateOtherPatches = 1;

// The cached table and its result, computed from the map by the first call. An installed channel
// the patch has no entry for is an error, unless the patch has base entries alone, is a component
// patch, or is a tools patch (which then covers only its own channels).
InstallerStatus GetPatchChannels(const std::string& gameFolder, const PatchFileMap& map, ChannelTable& out);

// For every channel of the table: opens the channel's game archives (the required ones must
// open), locates revert patches in them, opens the earlier patch archives unless the patch is
// universal, locates the other patches, and adds migrate and delete entries for what the earlier
// archives this patch rebuilds hold and the patch does not list. Every archive it opened is
// closed when its channel ends. With "FixFonts" in a destructive run, the fonts of the channel's
// font archives are blanked first.
InstallerStatus ScanGameArchives(const std::string& gameFolder, PatchFileMap& map,
                                 const PatchCommands& commands);

// Sets the source of every entry not yet located (of the channel, unless it is "") whose current
// version one of the scan's archives holds: its container's archive when that is open, else all.
// Always success.
InstallerStatus LocatePatchSources(const char* channel, const std::string& gameFolder, PatchFileMap& map,
                                   uint32_t mode);

// Records every file of the locale's backup archive and its unpacked size in the statics; a
// missing archive records nothing. A name that would leave the game folder is an error and the
// archive records nothing.
InstallerStatus ListBackupArchive(const std::string& backupArchivePath, const char* locale);
// Lists the backup archive and marks every file it holds as held in the backup, on the loose-file
// record of the locale, else of "base", else a new one; the flag becomes 1 when it holds any.
// Fails only as ListBackupArchive does.
InstallerStatus AddBackupArchiveFiles(const std::string& gameFolder, const std::string& backupArchivePath,
                                      const char* locale, uint32_t& backupFlag, HDFileMap& hdFiles);
