/*
 * Finds, channel by channel, which archive holds the present version of a patched file and records
 * it in the shared PatchFileMap. GetPatchChannels fixes the channel table once; ScanGameArchives
 * runs ScanChannel for its slots, which opens archives and has LocatePatchSources search them
 * while they are open. A number stored on an archive leads from a search hit back to its interned
 * relative path, which becomes the entry's source. CarryOver then adds entries for files the patch
 * does not list. Backup archives go a separate way, through a per-locale cache of names and sizes.
 */
#include "installer/patcher/PatchChannelsInternal.h"

#include "archive/IODRQFileUnit.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "installer/patcher/OrhPatcherSpecificInternal.h"
#include "installer/patcher/PatchCommandsInternal.h"
#include "installer/patcher/PatchListsInternal.h"
#include "installer/patcher/PatcherHelpersInternal.h"
#include "installer/services/DRQArchive.h"
#include "installer/services/DRQEnumerator.h"
#include "installer/services/DRQFile.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/StreamingControl.h"
#include "installer/services/StringUtilities.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

using namespace Velmoran;

namespace
{

// An archive's user data is one 32-bit word: the scan keeps there the number of the archive's
// interned relative path in this table, from 1 (0 marks archives the scan did not open).
std::vector<const char*>& ArchiveNameTags()
{
    // Names are added but not removed, so a tag keeps its meaning for the life of the process,
    // even after the archive it was set on is closed and opened again.
    static std::vector<const char*> s_names;
    return s_names;
}

// Compares pointers, so the argument must be interned; equal text at another address would get a
// second tag. The first name gets 1, a second name 2, and the first name again 1.
uint32_t TagFor(const char* interned)
{
    std::vector<const char*>& names = ArchiveNameTags();
    for (uint32_t i = 0; i < names.size(); ++i)
    {
        if (names[i] == interned)
            return i + 1;
    }
    names.push_back(interned);
    return static_cast<uint32_t>(names.size());
}

// The reverse of TagFor. With two names in the table, tag 2 gives the second, while 0 and 3 give
// null, which callers take as an archive that is not the scan's.
const char* NameForTag(uint32_t tag)
{
    const std::vector<const char*>& names = ArchiveNameTags();
    return tag > 0 && tag <= names.size() ? names[tag - 1] : nullptr;
}

// Tags with the path relative to the game folder, since this very pointer later becomes
// sourceContainer and is written into the list as the archive's path.
void TagArchive(const DRQArchive& archive, const std::string& relativePath)
{
    // Only an open archive takes a tag, and every archive tagged here was just opened.
    (void)KFileSetArchiveUserData(archive.GetHandle(), TagFor(InternArchiveName(relativePath.c_str())));
}

InstallerStatus ComputePatchChannels(const std::string& gameFolder, const PatchFileMap& map,
                                     ChannelTable& table)
{
    (void)GetInstalledLocales(gameFolder, table); // always succeeds
    // Reduces the map to its distinct channel codes. An empty map gives an empty set, which does
    // not pass the test for base alone, so every installed channel then counts as missing unless
    // this is a component patch.
    std::set<std::string> channels;
    for (const auto& [target, entry] : map)
        channels.insert(entry.channel);
    // In these two cases the installed table stays as it is, including channels the patch has no
    // entry for.
    if ((channels.size() == 1 && *channels.begin() == "base") || s_patcher->componentPatch)
        return InstallerStatus();
    // The step forward happens only for a channel that is kept. After a removal the next code has
    // moved into this slot and must be tested too.
    for (uint32_t slot = 0; slot < ChannelTable::k_slotCount && table.Slot(slot)[0] != 0;)
    {
        const std::string code = table.Slot(slot);
        if (channels.contains(code))
        {
            ++slot;
            continue;
        }
        // The table is emptied along with the error, so a caller that ignores the status finds no
        // channels to work on.
        if (!s_patcher->toolsPatch)
        {
            table.Clear();
            return InstallerStatus(
                k_severityError,
                FormatLocalized("{PatchMissingData%s} {ContactTechSupport} (SetLanguage)", code.c_str()));
        }
        // Closes the gap by moving later codes down one slot: base, A, B becomes base, B. Other
        // loops stop at the first empty slot and would miss B if a gap remained.
        for (uint32_t later = slot; later + 1 < ChannelTable::k_slotCount; ++later)
            table.SetSlot(later, table.Slot(later + 1));
        table.SetSlot(ChannelTable::k_slotCount - 1, "");
    }
    return InstallerStatus();
}

bool IsBaseKindChannel(const char* channel)
{
    return String::Equal(channel, "base") || String::Equal(channel, "prln");
}

// Whether a record of the archive tables belongs to the channel in this game generation. While
// streaming every channel takes every record, since the streamed game may lack none.
bool RecordApplies(uint32_t lowest, uint32_t highest, uint32_t locale, int32_t generation,
                   const char* channel)
{
    // Both bounds are inclusive, so a record with lowest and highest 2 applies to generation 2
    // alone.
    if (generation < static_cast<int32_t>(lowest) || generation > static_cast<int32_t>(highest))
        return false;
    // The two sides must differ: a record with locale 0 goes with "base" or "prln", one with a
    // nonzero locale goes with the other channels. Locale 1 with "base" compares true with true
    // and is refused.
    return IsStreaming() || (locale != 0) != IsBaseKindChannel(channel);
}

// The earlier patch archives opened for one channel, in the order they opened.
struct EarlierPatchArchive
{
    DRQArchive archive;
    // 1 when this patch writes the archive anew, so that its files have to be carried over or they
    // would be lost.
    uint32_t rebuild = 0;
};

// Adds what one earlier archive holds and the map lacks. Entries already there win, whether the
// patch listed them or a previous call added them, so the order of the calls decides which archive
// supplies a file.
InstallerStatus CarryOver(const EarlierPatchArchive& earlier, const char* channel, PatchFileMap& map)
{
    const KFileArchiveHandle handle = earlier.archive.GetHandle();
    const char* source = NameForTag(KFileGetArchiveUserData(handle));
    DRQEnumerator enumerator;
    InstallerStatus status = enumerator.Open(handle, "", k_enumerateFilesAndDeleteMarkers);
    while (!status.IsError())
    {
        std::string name;
        bool deleted = false;
        status.Merge(enumerator.Enumerate(name, deleted));
        if (name.empty() || status.IsError())
            break;
        if (FindEntryForLocation(map, name, channel) != map.end())
            continue;
        // A delete marker is carried over as well; otherwise the file it hides could come back
        // from an older archive.
        if (deleted)
        {
            map.emplace(name, MakeDeleteEntry(channel));
            continue;
        }
        DRQFile file;
        status.Merge(file.Open(name.c_str(), handle));
        if (status.IsError())
            break;
        // The size only estimates the copy; without it the entry goes on with 0, and a warning.
        uint32_t size = 0;
        status.Merge(AsWarning(file.GetFileSize(size)));
        map.emplace(name, MakeMigrateEntry(source, size, channel));
    }
    return status;
}

// The archive objects are local, so every search that depends on them has to happen before this
// returns. Revert patches are located while only the game's archives are open, the rest after the
// earlier patch archives have joined them.
InstallerStatus ScanChannel(const char* channel, const std::string& gameFolder, PatchFileMap& map,
                            const PatchCommands& commands)
{
    const int32_t generation = GetCommonArchiveLevel(gameFolder);
    // FixFonts writes into the game's archives directly, outside the install's undo.
    const bool destructive = !GetStartupOptions().nonDestructive;
    // Sized once, with one element per record, so that record and archive share an index; records
    // that do not apply leave theirs unopened.
    std::vector<DRQArchive> gameArchives(GetGameArchiveRecordCount());
    const GameArchiveRecord* records = GetGameArchiveRecords();
    for (uint32_t r = 0; r < gameArchives.size(); ++r)
    {
        const GameArchiveRecord& record = records[r];
        if (!RecordApplies(record.lowestGeneration, record.highestGeneration, record.locale, generation,
                           channel))
            continue;
        const std::string relative = LocalizeArchivePath(record.pathTemplate, channel);
        const std::string path = gameFolder + relative;
        // Done before the archive is opened below, so the scan reads it as changed.
        if (s_patcher->fixFonts && record.fonts && destructive)
            FixFonts(path.c_str());
        // The message of a failure names the system's words for this open's failure, never an older one's.
        Velmoran::SetLastErrorCode(0);
        // The record's position is added to the priority, so archives of one channel get distinct
        // ones: record 3 opens at 10003. A failure to open is passed over unless the record is
        // required.
        if (!gameArchives[r].Open(path.c_str(), k_gameArchivePriority + r, 0).IsError())
            TagArchive(gameArchives[r], relative);
        else if (record.required)
        {
            // A streamed archive that could not be read says why: the server's answer or the disk's.
            std::string text = FormatLocalized("{CouldntOpenFile%s}%s {ContactTechSupport}",
                                               String::FindFileName(record.pathTemplate),
                                               SystemCause(Velmoran::GetLastErrorCode()).c_str());
            for (const std::string& failure : StreamedReadFailures())
                text += " " + failure;
            return InstallerStatus(k_severityError, text.c_str());
        }
    }
    InstallerStatus status = LocatePatchSources(channel, gameFolder, map, k_locateRevertPatches);
    // A universal patch stops here, so its other patches are not located and nothing is carried
    // over.
    if (status.IsError() || commands.universal)
        return status;

    // Without streaming at most one record applies to a channel; streaming lets both apply.
    EarlierPatchArchive earlier[4];
    uint32_t opened = 0;
    const PatchArchiveRecord* patchRecords = GetPatchArchiveRecords();
    const int32_t index = commands.patchIndex;
    for (uint32_t r = 0; r < GetPatchArchiveRecordCount(); ++r)
    {
        const PatchArchiveRecord& record = patchRecords[r];
        if (!RecordApplies(record.lowestGeneration, record.highestGeneration, record.locale, generation,
                           channel))
            continue;
        const std::string first = LocalizeArchivePath(record.firstTemplate, channel);
        // The bound is tested first, so a full array is not indexed. An open that fails leaves
        // opened unchanged and the next candidate reuses the element.
        if (opened < std::size(earlier) &&
            !earlier[opened]
                 .archive.Open((gameFolder + first).c_str(), k_earlierPatchArchivePriority + r, 0)
                 .IsError())
        {
            earlier[opened].rebuild = index == 0 ? 1 : 0;
            TagArchive(earlier[opened++].archive, first);
        }
        for (int32_t n = 2; n <= static_cast<int32_t>(GetPatchArchiveRecordCount()); ++n)
        {
            const std::string numbered =
                LocalizeArchivePath(FormatToString(record.numberedTemplate, n).c_str(), channel);
            if (opened < std::size(earlier) &&
                !earlier[opened]
                     .archive.Open((gameFolder + numbered).c_str(), k_earlierPatchArchivePriority + r, 0)
                     .IsError())
            {
                earlier[opened].rebuild = (n > 2) == (index > 2) && n >= index + 1 ? 1 : 0;
                TagArchive(earlier[opened++].archive, numbered);
            }
        }
    }
    status.Merge(LocatePatchSources(channel, gameFolder, map, k_locateOtherPatches));
    // Goes from the last archive opened to the first and stops at the first one not rebuilt. With
    // rebuild flags 0, 1, 1 it takes the third, then the second. CarryOver keeps existing entries,
    // so the archive opened later wins for a name in both.
    for (uint32_t k = opened; k > 0 && earlier[k - 1].rebuild && !status.IsError(); --k)
        status.Merge(CarryOver(earlier[k - 1], channel, map));
    return status;
}

// The listing's result, and apart from it the error for a name that would leave the game folder
// (the only failure that stops the generation).
InstallerStatus ListBackupArchiveNames(const std::string& backupArchivePath, const char* locale,
                                       InstallerStatus& refused)
{
    DRQArchive archive;
    InstallerStatus status = archive.Open(backupArchivePath.c_str(), k_backupArchivePriority, 0);
    if (status.IsError())
        return status;
    DRQEnumerator enumerator;
    status.Merge(enumerator.Open(archive.GetHandle(), "", k_enumerateFiles));
    // Collected locally first, so a refused name further on returns before anything of this
    // archive reaches the cache.
    std::map<std::string, uint32_t> listed;
    while (!status.IsError())
    {
        std::string name;
        status.Merge(enumerator.Next(name));
        if (name.empty() || status.IsError())
            break;
        // These names become loose files of the game folder.
        if (!File::IsContainedName(name.c_str()))
        {
            refused = UnsafePathError(name, ToNativePath(backupArchivePath).c_str(), 0);
            return status;
        }
        DRQFile file;
        uint32_t size = 0;
        // A file that cannot be opened or measured is left out without changing the status.
        if (!file.Open(name.c_str(), archive.GetHandle()).IsError() && !file.GetFileSize(size).IsError())
            listed.emplace(name, size);
    }
    // The locale's cache entry is created even for an archive without files. emplace keeps sizes
    // recorded earlier, so listing an archive again does not overwrite them.
    std::map<std::string, uint32_t>& cache = s_patcher->backupArchiveCache[locale];
    for (const auto& [name, size] : listed)
        cache.emplace(name, size);
    return status;
}

} // namespace

// Only the first call looks at its folder and map; later calls get the same table and status
// whatever they pass, an error included. The first call must therefore come when the map holds the
// patch's own entries.
InstallerStatus GetPatchChannels(const std::string& gameFolder, const PatchFileMap& map, ChannelTable& out)
{
    if (!s_patcher->channelsComputed)
    {
        s_patcher->patchChannelStatus = ComputePatchChannels(gameFolder, map, s_patcher->patchChannels);
        s_patcher->channelsComputed = true;
    }
    out = s_patcher->patchChannels;
    return s_patcher->patchChannelStatus;
}

InstallerStatus ScanGameArchives(const std::string& gameFolder, PatchFileMap& map,
                                 const PatchCommands& commands)
{
    ChannelTable table;
    InstallerStatus status = GetPatchChannels(gameFolder, map, table);
    // Channels are handled one after another, so one channel's archives are closed before the next
    // are opened, and an error ends the walk.
    for (uint32_t slot = 0; !status.IsError() && slot < ChannelTable::k_slotCount && table.Slot(slot)[0] != 0;
         ++slot)
        status.Merge(ScanChannel(table.Slot(slot), gameFolder, map, commands));
    return status;
}

InstallerStatus LocatePatchSources(const char* channel, const std::string& gameFolder, PatchFileMap& map,
                                   uint32_t mode)
{
    const uint32_t wantRevert = mode == k_locateRevertPatches ? 1 : 0;
    for (auto& [target, entry] : map)
    {
        // Entries already located are skipped, so repeated calls do not replace a source. Each
        // mode handles only its own kind, and an empty channel matches all.
        if (entry.hasSource || entry.isHDFile || entry.isRevertPatch != wantRevert ||
            (channel[0] != 0 && !String::Equal(entry.channel, channel)))
            continue;
        // A null handle searches all open archives; that is also the case when the entry's
        // container is not open.
        KFileArchiveHandle search = nullptr;
        if (!entry.container.empty())
            search = KFileFindOpenArchive(
                ToInternalPath(StripTrailingSeparators(gameFolder + entry.container)).c_str());
        KFileArchiveHandle found = nullptr;
        if (KFileHasFile(search, target.c_str(), 0, &found) == k_lookupNotFound || !found)
            continue;
        const char* source = NameForTag(KFileGetArchiveUserData(found));
        IODarqaUnit* file = nullptr;
        // An archive without a name is not one of the scan's and cannot be a source. The test
        // comes before the open, so nothing needs releasing when it fails.
        if (!source || !KFileOpenFile(found, target.c_str(), 0, &file))
            continue;
        int64_t size = 0;
        if (!file->GetSize(&size))
            size = 0;
        IOUnit::ReleaseQuietly(file);
        entry.hasSource = 1;
        entry.sourceContainer = source;
        // Keeps the larger of the two sizes: 100 in the entry and 250 in the archive give 250. An
        // unreadable size counts as 0 and leaves the entry's value.
        entry.size = std::max(entry.size, static_cast<uint32_t>(size));
    }
    return InstallerStatus();
}

// Folds both results into one, so an archive that cannot be opened shows in the status too, which
// AddBackupArchiveFiles lowers to a warning or drops.
InstallerStatus ListBackupArchive(const std::string& backupArchivePath, const char* locale)
{
    InstallerStatus refused;
    InstallerStatus status = ListBackupArchiveNames(backupArchivePath, locale, refused);
    status.Merge(refused);
    return status;
}

InstallerStatus AddBackupArchiveFiles(const std::string&, const std::string& backupArchivePath,
                                      const char* locale, uint32_t& backupFlag, HDFileMap& hdFiles)
{
    InstallerStatus refused;
    const InstallerStatus listed = ListBackupArchiveNames(backupArchivePath, locale, refused);
    // Returns before any record or the flag is touched.
    if (refused.IsError())
        return refused;
    // Most games have no backup archive for a locale; one that is there and cannot be listed is
    // said, and what it holds is not marked.
    const InstallerStatus result =
        File::IsFile(ToNativePath(backupArchivePath).c_str()) ? AsWarning(listed) : InstallerStatus();
    // Uses find, since indexing would create an entry for a locale whose archive was never listed.
    const auto cached = s_patcher->backupArchiveCache.find(locale);
    if (cached == s_patcher->backupArchiveCache.end())
        return result;
    for (const auto& [name, size] : cached->second)
    {
        // Set inside the loop, so an empty listing leaves the caller's value as it was; it is not
        // reset to 0 here.
        backupFlag = 1;
        auto record = FindHDFile(hdFiles, name, locale);
        if (record == hdFiles.end())
            record = FindHDFile(hdFiles, name, "base");
        // Neither the locale nor "base" knows the file, so a new record is made under the locale.
        // Size and backup mark are then set in the same way for old and new records.
        if (record == hdFiles.end())
        {
            HDFileInfo info;
            String::Copy(info.channel, locale, sizeof info.channel);
            record = hdFiles.emplace(name, info);
        }
        record->second.size = size;
        record->second.inBackup = 1;
    }
    return result;
}
