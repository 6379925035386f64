// Small operations that several parts of the patch file-list generator share: blanking the font
// files of the game's font archives, lookups in the channel table and the file maps, the progress
// text of a run of files of one type, the filter for left-over temporary files, and the folder walk
// that lists files as file-list lines.
//
// Threading: main thread only (the localization table is read, the archives are written).
#pragma once

#include "installer/patcher/PatcherRecordsInternal.h"

#include "core/FileStack.h"

#include <cstdint>
#include <string>

class LineWriter;

// Blanks the five font files in order, stopping at the first that fails: true when all five were.
bool FixFonts(const char* archivePath);
// Overwrites the stored bytes of the archived file with zeros, inside its stored range only; the
// archive's tables stay as they are, so the file stays listed and reads as zeros. False, nothing
// written, when the archive or the file does not open, the file has no stored bytes in the archive
// file, or its range does not lie inside the archive file.
bool ZeroArchivedFile(const char* archivePath, const char* name);

// Whether the table holds the code (four characters, case counts) before its first empty slot.
bool IsChannelInTable(const char* code, const ChannelTable& table);
// The first record for the path whose channel equals the code without regard to case, or end.
HDFileMap::iterator FindHDFile(HDFileMap& map, const std::string& path, const char* channel);
// Whether an entry that is not a loose file has the channel (four characters, case counts).
bool ChannelHasArchiveEntries(const PatchFileMap& map, const char* channel);
// Whether the extension is "Temporary" or "Trash", without regard to case.
bool IsTemporaryOrTrash(const char* path);

// For a run of files of one extension: false when the extension equals `last` (no case);
// otherwise `last` becomes it and `message` the XML-escaped "{Installing%sInto%s}" (or
// "{Migrating%sInto%s}") of the extension's meaning and the archive's file name.
bool MakeProgressMessage(bool migrate, const char* extension, std::string& last,
                         const std::string& archivePath, std::string& message);

// What a folder walk lists: for every file below folder A (for which the filter, when set, is
// true) one line of `format` filled with the file's path below A and the same path below B (both
// internal form, XML-escaped) and the low 32 bits of its size ("%u"). Folders are entered while
// depth is above 0, one level less each time; symbolic links are listed as files, never entered.
struct FolderWalkContext
{
    bool (*filter)(const char* path) = nullptr;
    LineWriter* writer = nullptr;
    std::string folderA;
    std::string folderB;
    const char* format = nullptr; // null lists nothing
    int32_t depth = 0;
    // Where the writes' results are merged, when set; the walk goes on whatever they are.
    InstallerStatus* written = nullptr;
};

// Walks context.folderA; false when it cannot be listed.
bool ListFolderFiles(const FolderWalkContext& context);
// The walk's per-entry step (a ProcessDir callback with a FolderWalkContext); always goes on.
bool ListFolderFilesCallback(const Velmoran::File::ProcessDirRecord* record);
