// The working records of the patch file-list generator: the command file's settings, the map of
// files to patch, the map of loose files, the channel table, the repack and patch-line lists, the
// pool of archive paths and the generator's process-wide state. Plain records with their defaults;
// the generator's readers, scan and sections fill and read them. Paths are in the installer's
// internal form ('\' separators), folders ending with '\'.
//
// Threading: main thread only; nothing is locked.
#pragma once

#include "core/Bound.h"
#include "archive/KFile.h"
#include "installer/services/InstallerStatus.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Ordering of texts without regard to ASCII case.
struct TextLessNoCase
{
    bool operator()(const std::string& a, const std::string& b) const;
};

// Thirteen slots of a four-character channel code and its terminator: slot 0 "base", then the
// installed locales in the order of the game's locale list; the first empty slot ends the table.
struct ChannelTable
{
    static constexpr uint32_t k_slotCount = 13;
    static constexpr uint32_t k_slotSize = 5;

    // The slot's code, "" for an empty slot. The index must be below k_slotCount.
    const char* Slot(uint32_t index) const { return m_slots[index]; }
    // Stores the first four characters of the code into the slot.
    void SetSlot(uint32_t index, const char* code);
    void Clear();

    char m_slots[k_slotCount][k_slotSize] = {};
};

// The command file's settings.
struct PatchCommands
{
    // shortcutName starts as the product data's "{StartMenuShortcutName}".
    PatchCommands();

    int32_t patchIndex = 0;
    int32_t universal = 0;
    std::string launcher;
    std::string patchVersion;
    std::string shortcutName;
    std::string component;
    std::string baseBuild;
    std::string installBuild;
};

// One file to patch, delete or carry over.
struct PatchFileEntry
{
    PatchFileEntry() = default;
    // The location is a channel code, optionally followed by '\' or '/' and the container path;
    // hasSource is set for migrated and deleted entries.
    PatchFileEntry(const std::string& patchFile, const char* sourceContainer, uint32_t isMigrated,
                   uint32_t isDeleted, uint32_t size, uint32_t isRunOnce, KFileArchiveHandle* patchArchive,
                   const std::string& location);

    std::string patchFile;                 // the patch data inside the patch archive
    const char* sourceContainer = nullptr; // an InternArchiveName path; null until located
    char channel[5] = {};                  // "base", "prln" or a locale code
    std::string container;                 // the location after the channel, ending with '\'
    uint32_t hasSource = 0;
    uint32_t isOptional = 0;
    uint32_t isMigrated = 0;
    uint32_t isDeleted = 0;
    uint32_t isRevertPatch = 0;
    uint32_t isHDFile = 0;
    uint32_t isInUninstallFolder = 0;
    uint32_t isRunOnce = 0;
    uint32_t size = 0;
    KFileArchiveHandle* patchArchive = nullptr; // the open patch archive whose patch.lst named it
};

// Targets by extension first, then whole, both without regard to case; two targets are one key
// when they are equal without regard to case.
struct ExtensionThenNameLess
{
    bool operator()(const std::string& a, const std::string& b) const;
};

using PatchFileMap = std::multimap<std::string, PatchFileEntry, ExtensionThenNameLess>;

struct HDFileInfo
{
    uint32_t inBackup = 0;
    char channel[8] = {};
    uint32_t size = 0;
};

using HDFileMap = std::multimap<std::string, HDFileInfo, TextLessNoCase>;

// One flag per ChannelTable slot: the locale's backup archive lists at least one file.
using LocaleBackupFlags = uint32_t[ChannelTable::k_slotCount];

struct RepackItem
{
    std::string input;
    std::string secondText; // the patch data of a patch item
    std::string output;
    uint32_t size = 0;
    uint32_t isOptional = 0;
    uint32_t isRunOnce = 0;
};

using RepackItemList = std::vector<RepackItem>;

// One complete file-list line and the channel it belongs to.
struct PatchLine
{
    std::string channel;
    std::string line;
};

// One per ChannelTable slot: one line per target.
using PatchLineMap = std::map<std::string, PatchLine, ExtensionThenNameLess>;
// In the order of insertion (BackupPatchLines, BasePatchLines, DiskPatchLines).
using PatchLineList = std::vector<PatchLine>;

// A stable copy of the path: equal texts (case counts) give the same pointer, valid for the run.
const char* InternArchiveName(const char* path);

// The generator's process-wide state, empty at start, filled once by its run and kept for the
// rest of the process (the install log and the engine read it afterwards).
struct PatcherStatics
{
    std::string targetVersion;
    std::string installedVersion; // "%d.%d.%d.%d" of the last version condition, or "Universal"
    uint32_t componentPatch = 0;
    uint32_t toolsPatch = 0;
    uint32_t ignoreBackupDrq = 0;
    uint32_t fixFonts = 0;
    std::string uninstallFolder;
    // Locale code to archived name to unpacked size.
    std::map<std::string, std::map<std::string, uint32_t>> backupArchiveCache;
    // The channels the patch covers and whether it covers the installed ones, computed by the
    // first request.
    bool channelsComputed = false;
    ChannelTable patchChannels;
    InstallerStatus patchChannelStatus;
};

// The planner's statics, bound by start-up to the instance the application owns (core/Bound.h).
extern Velmoran::Bound<PatcherStatics> s_patcher;

// Puts the state back as it is at start (tests). Interned names stay valid.
void ResetPatcherStatics();
