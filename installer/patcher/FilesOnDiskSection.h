// The files-on-disk section of the generated installer file list: every loose file of the game
// folder that the patch lists is patched in place (rebuilt first from its locale's backup archive
// when that archive holds it, reverted from the locale's base archive for revert patches), and
// the lines that will rebuild each locale's backup archive are collected for the backup-rebuild
// section. Every entry dealt with leaves the PatchFileMap, so the archive sections see the rest.
//
// Threading: main thread only, like the generator's records it reads and changes.
#pragma once

#include "installer/patcher/PatcherRecords.h"
#include "installer/services/InstallerStatus.h"

#include <string>

class LineWriter;

// The lines the files-on-disk section prepares for the backup-rebuild section.
struct PatchLineSets
{
    // One per ChannelTable slot: files copied unchanged from the locale's current backup archive.
    PatchLineMap perChannel[ChannelTable::k_slotCount];
    PatchLineList backupPatchLines; // loose files whose old version is in the backup archive
    PatchLineList basePatchLines;   // revert patches, old version in the locale's base archive
    PatchLineList diskPatchLines;   // old version on disk
};

// Both folders are the game folder (internal form, trailing '\'): the output one is where files
// are written, the input one where their old versions are read.
InstallerStatus WriteFilesOnDiskSection(LineWriter& writer, const std::string& outputGameFolder,
                                        const ChannelTable& channels, const std::string& inputGameFolder,
                                        const LocaleBackupFlags& backupFlags, PatchFileMap& files,
                                        HDFileMap& hdFiles, RepackItemList& items, PatchLineSets& lines,
                                        const PatchCommands& commands);

// Whether the slot code is "base" or "prln", which are channels but no locale.
bool IsSharedChannel(const char* code);
// Whether the entry's channel is "base" or the code (exact).
bool ChannelMatches(const char* channel, const char* code);
