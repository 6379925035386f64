// Test helper: PatchFileMap entries and HDFileMap records as the list readers and the archive
// scan leave them, filled field by field so a case says only what matters to it.
//
// Threading: one test at a time.
#pragma once

#include "core/String.h"
#include "installer/patcher/PatcherRecordsInternal.h"

#include <string>

namespace Velmoran::Testing
{

struct EntryFields
{
    const char* channel = "base";
    std::string container = {}; // ending with '\' when not empty
    std::string patchFile = {};
    uint32_t size = 0;
    const char* source = nullptr; // interned for the entry
    uint32_t hd = 0;
    uint32_t revert = 0;
    uint32_t optional = 0;
    uint32_t runOnce = 0;
    uint32_t inUninstallFolder = 0;
    uint32_t migrated = 0;
    uint32_t deleted = 0;
};

inline void AddEntry(PatchFileMap& map, const std::string& target, const EntryFields& fields)
{
    PatchFileEntry entry;
    Velmoran::String::Copy(entry.channel, fields.channel, sizeof entry.channel);
    entry.container = fields.container;
    entry.patchFile = fields.patchFile;
    entry.size = fields.size;
    entry.sourceContainer = fields.source ? InternArchiveName(fields.source) : nullptr;
    entry.hasSource = fields.source || fields.migrated || fields.deleted ? 1 : 0;
    entry.isHDFile = fields.hd;
    entry.isRevertPatch = fields.revert;
    entry.isOptional = fields.optional;
    entry.isRunOnce = fields.runOnce;
    entry.isInUninstallFolder = fields.inUninstallFolder;
    entry.isMigrated = fields.migrated;
    entry.isDeleted = fields.deleted;
    map.emplace(target, entry);
}

inline void AddHDFile(HDFileMap& map, const std::string& path, const char* channel, uint32_t size,
                      uint32_t inBackup)
{
    HDFileInfo info;
    Velmoran::String::Copy(info.channel, channel, sizeof info.channel);
    info.size = size;
    info.inBackup = inBackup;
    map.emplace(path, info);
}

inline ChannelTable MakeChannels(std::initializer_list<const char*> codes)
{
    ChannelTable table;
    uint32_t slot = 0;
    for (const char* code : codes)
        table.SetSlot(slot++, code);
    return table;
}

} // namespace Velmoran::Testing
