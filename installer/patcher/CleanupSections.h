// The clean-up and open-archives sections of the generated installer file list. The clean-up
// section deletes left-over temporary files anywhere in the game folder and empties the game's
// cache folders; the open-archives section opens the partial archives beside the first patch
// archive and every patch archive on channel 1, each checked against "{PublicKey}", and leaves
// those archive elements open for the sections after it (the closing section closes them).
//
// Threading: main thread only.
#pragma once

#include "archive/KFile.h"
#include "installer/patcher/PatcherRecords.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <string>
#include <vector>

class LineWriter;

// The game folder is in internal form with a trailing '\'.
InstallerStatus WriteCleanupSection(LineWriter& writer, const std::string& gameFolder,
                                    const ChannelTable& channels);

// Adds one to `openCount` for every archive element it writes. Without any patch archive there is
// no folder to look for partial archives in, and no archive element is written.
InstallerStatus WriteOpenArchivesSection(LineWriter& writer, const std::vector<std::string>& archivePaths,
                                         int32_t& openCount);
