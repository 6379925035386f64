// The two sections of the generated installer file list that write into the game's archives,
// inside the target of location "user": the backup-rebuild section, which rewrites each installed
// locale's backup archive from the lines the files-on-disk section prepared, and the
// patch-archives section, which writes each channel's patch archive of the current patch index:
// delete markers, files carried over from the archives it rebuilds, copy patches and patches of
// files whose current version lies in a game archive or an earlier patch archive. Old versions
// are read from archives opened on channel 0, patch data from the patch archives on channel 1.
//
// Threading: main thread only, like the generator's records it reads and changes.
#pragma once

#include "installer/patcher/FilesOnDiskSection.h"
#include "installer/patcher/PatcherRecords.h"
#include "installer/services/InstallerStatus.h"

#include <string>

class LineWriter;

// The game folder is in internal form with a trailing '\'.
InstallerStatus WriteBackupRebuildSection(LineWriter& writer, const ChannelTable& channels,
                                          const std::string& gameFolder, const LocaleBackupFlags& backupFlags,
                                          const PatchLineSets& lines);

// Removes every entry it writes from the map; entries of channels outside the table stay.
InstallerStatus WritePatchArchivesSection(LineWriter& writer, const std::string& gameFolder,
                                          const ChannelTable& channels, const PatchCommands& commands,
                                          PatchFileMap& files);
