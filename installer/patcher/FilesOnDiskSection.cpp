/*
 * Emits the file-list commands that patch the game's loose files, in four phases that draw on one
 * shared PatchFileMap: old versions from backup archives, old versions on disk, whole copies, then
 * reverts from base archives. The phases take entries out of the map as they go, so their order
 * decides which source a file is patched from. Alongside, they fill PatchLineSets: a file in a
 * backup archive starts as a copy line, which is removed once a patch for the same path is found.
 * Write results gather in one SectionWriter, whose status ends the section early on an error.
 */
#include "installer/patcher/FilesOnDiskSectionInternal.h"

#include "core/File.h"
#include "core/String.h"
#include "installer/patcher/FileListSectionsInternal.h"
#include "installer/patcher/FileListTextInternal.h"
#include "installer/patcher/OrhPatcherSpecificInternal.h"
#include "installer/patcher/PatcherHelpersInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/StringUtilities.h"

#include <algorithm>
#include <cstring>

using namespace Velmoran;

namespace
{

std::string Esc(const std::string& text)
{
    return EscapeXML(text);
}

// The slots of the table in order, up to the first empty one.
uint32_t SlotCount(const ChannelTable& channels)
{
    uint32_t count = 0;
    while (count < ChannelTable::k_slotCount && channels.Slot(count)[0] != 0)
        ++count;
    return count;
}

bool IsLastSlot(const ChannelTable& channels, uint32_t index)
{
    return index + 1 >= ChannelTable::k_slotCount || channels.Slot(index + 1)[0] == 0;
}

// What one PatchFileMap entry's lines are wrapped in and where its file lives.
struct EntryPlace
{
    const char* opening;
    const char* closing;
    const char* uninstall;
    // False when the entry belongs in the uninstall folder but that folder is not known. Both
    // folder strings are then empty and must not be used to build a path.
    bool folderKnown;
    std::string targetFolder;
    std::string sourceFolder;
};

EntryPlace PlaceOf(const PatchFileEntry& entry, const std::string& outputGameFolder,
                   const std::string& inputGameFolder)
{
    const bool inUninstall = entry.isInUninstallFolder != 0;
    return EntryPlace{.opening = entry.isOptional ? "<nonfatal>" : "",
                      .closing = entry.isOptional ? "</nonfatal>" : "",
                      .uninstall = entry.isRunOnce ? " uninstall=\"skip\"" : "",
                      .folderKnown = !inUninstall || !s_patcher->uninstallFolder.empty(),
                      .targetFolder = inUninstall ? s_patcher->uninstallFolder : outputGameFolder,
                      .sourceFolder = inUninstall ? s_patcher->uninstallFolder : inputGameFolder};
}

// "Versions\B<build>\" of the path with the build the game was installed with: revert patches
// apply to the base archive's copy, which carries the install's build in its folder name.
std::string BaseArchiveName(const std::string& path, const std::string& installBuild)
{
    // The build is whatever stands between the marker and the next backslash. With install build
    // 200, "Versions\B100\a.dll" has its mark at 0 and its end at 13, which gives
    // "Versions\B200\a.dll". A path without the marker, or with no backslash after the build,
    // comes back unchanged.
    static const std::string s_marker = "Versions\\B";
    const size_t mark = path.find(s_marker);
    if (mark == std::string::npos)
        return path;
    const size_t end = path.find('\\', mark + s_marker.size());
    if (end == std::string::npos)
        return path;
    return path.substr(0, mark) + s_marker + installBuild + path.substr(end);
}

// The filter shared by the first three phases. Revert patches of loose files fail it and so stay
// in the map for the fourth.
bool IsLooseNonRevert(const PatchFileEntry& entry)
{
    return entry.isHDFile != 0 && entry.isRevertPatch == 0;
}

// Phase 1: loose files that the locale backup archives hold.
void WriteBackupPatches(SectionWriter& out, const std::string& outputGameFolder, const ChannelTable& channels,
                        const std::string& inputGameFolder, const LocaleBackupFlags& backupFlags,
                        PatchFileMap& files, HDFileMap& hdFiles, RepackItemList& items, PatchLineSets& lines)
{
    // Set once a locale with a backup archive has been handled. Base entries match every locale,
    // but their file on disk is to be written once, while each locale's archive needs its own
    // patch line. With backups for enUS and deDE, a base file held by both gets one repack item,
    // from enUS, and two lines in backupPatchLines.
    bool baseDone = false;
    const uint32_t slots = SlotCount(channels);
    for (uint32_t i = 0; i < slots && !s_patcher->ignoreBackupDrq; ++i)
    {
        const char* locale = channels.Slot(i);
        if (IsSharedChannel(locale))
            continue;
        const std::string backupArchive = GetBackupArchivePath(locale);
        // Skipped before baseDone is set, so a locale without a backup archive does not use up the
        // base files' one write.
        if (backupFlags[i] == 0)
            continue;

        PatchLineMap& unchanged = lines.perChannel[i];
        const auto listing = s_patcher->backupArchiveCache.find(locale);
        // Files that the archive holds are first taken as unchanged; the patches found below and
        // in later phases remove their paths again. Without a cached listing no copy line is made
        // for this locale.
        if (listing != s_patcher->backupArchiveCache.end())
        {
            for (const auto& [path, info] : hdFiles)
            {
                if (ChannelMatches(info.channel, locale) && info.inBackup && listing->second.count(path))
                    unchanged.emplace(
                        path, PatchLine{locale, FormatLine("      <repack type=\"drqcopy\" input0=\"%s\" "
                                                           "size=\"%u\" />",
                                                           Esc(path).c_str(), info.size)});
            }
        }

        const bool last = IsLastSlot(channels, i);
        for (auto it = files.begin(); it != files.end();)
        {
            // The loop iterator moves on before the entry can be erased, so erasing current does
            // not break the loop.
            auto current = it++;
            const std::string& path = current->first;
            const PatchFileEntry& entry = current->second;
            const EntryPlace place = PlaceOf(entry, outputGameFolder, inputGameFolder);
            if (!ChannelMatches(entry.channel, locale) || !IsLooseNonRevert(entry) || !place.folderKnown)
                continue;
            // An entry with no copy in this locale's backup stays in the map, for another locale
            // or for a later phase.
            const auto record = FindHDFile(hdFiles, path, locale);
            if (record == hdFiles.end() || !record->second.inBackup)
                continue;
            // The larger of the recorded size and the entry's size is used: 5000 on record and
            // 4200 in the entry give size="5000?".
            const uint32_t size = std::max(record->second.size, entry.size);
            const bool isBase = std::strcmp(entry.channel, "base") == 0;
            if (!isBase || !baseDone)
                items.push_back(RepackItem{.input = path,
                                           .secondText = entry.patchFile,
                                           .output = place.targetFolder + path,
                                           .size = size,
                                           .isOptional = entry.isOptional,
                                           .isRunOnce = entry.isRunOnce});
            lines.backupPatchLines.push_back(PatchLine{
                locale, FormatLine("      %s<repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" "
                                   "size=\"%u?\" />%s",
                                   place.opening, Esc(path).c_str(), Esc(entry.patchFile).c_str(),
                                   Esc(path).c_str(), size, place.closing)});
            // The archive would otherwise get the path twice, once copied and once patched. This
            // has to come before the erase from files, because path refers to the key of that
            // entry.
            unchanged.erase(path);
            // Later locales patch their own backup copy of a base file too.
            if (!isBase || last)
                files.erase(current);
        }
        baseDone = true;

        // The items are held back until the whole map has been walked, so that the archive element
        // is written only when it has content.
        if (!items.empty())
        {
            out.Line(FormatLine("    <!-- patching HD files with backup-%s.DRQ -->", locale));
            out.Line(FormatLine("    <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                Esc(inputGameFolder + backupArchive).c_str()));
            for (const RepackItem& item : items)
                out.Line(FormatLine(
                    "     %s<repack_into type=\"file\" conflict=\"replace\"%s><repack type=\"patch\" "
                    "input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" /></repack_into>%s",
                    item.isOptional ? "<nonfatal>" : "", item.isRunOnce ? " uninstall=\"skip\"" : "",
                    Esc(item.input).c_str(), Esc(item.secondText).c_str(), Esc(item.output).c_str(),
                    item.size, item.isOptional ? "</nonfatal>" : ""));
            out.Line("    </archive>");
            items.clear();
        }
    }
}

// Phase 2: loose files patched from their version on disk.
void WriteDiskPatches(SectionWriter& out, const std::string& outputGameFolder, const ChannelTable& channels,
                      const std::string& inputGameFolder, PatchFileMap& files, PatchLineSets& lines)
{
    // Shared slots are not skipped here, unlike in the backup and revert phases, so prln entries
    // are handled in this loop. Base entries match whatever the first slot is and are erased
    // there, which keeps them from being written again for each locale.
    const uint32_t slots = SlotCount(channels);
    for (uint32_t i = 0; i < slots; ++i)
    {
        const char* code = channels.Slot(i);
        out.Line(FormatLine("    <!-- patching HD files for %s from the hard drive -->", code));
        for (auto it = files.begin(); it != files.end();)
        {
            auto current = it++;
            const std::string& path = current->first;
            const PatchFileEntry& entry = current->second;
            if (!ChannelMatches(entry.channel, code) || !IsLooseNonRevert(entry))
                continue;
            const EntryPlace place = PlaceOf(entry, outputGameFolder, inputGameFolder);
            // With the folder unknown no line is written, but the entry is still erased below, so
            // no later phase takes it up.
            if (place.folderKnown)
            {
                out.Line(FormatLine(
                    "    %s<repack_into type=\"file\" conflict=\"replace\"%s><repack type=\"patch\" "
                    "input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" /></repack_into>%s",
                    place.opening, place.uninstall, Esc(place.sourceFolder + path).c_str(),
                    Esc(entry.patchFile).c_str(), Esc(place.targetFolder + path).c_str(), entry.size,
                    place.closing));
                if (!s_patcher->ignoreBackupDrq)
                {
                    lines.diskPatchLines.push_back(PatchLine{
                        code,
                        FormatLine("     %s<repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" "
                                   "size=\"%u?\" />%s",
                                   place.opening, Esc(place.sourceFolder + path).c_str(),
                                   Esc(entry.patchFile).c_str(), Esc(path).c_str(), entry.size,
                                   place.closing)});
                    // A base file may have a copy line under several locales, so the path is
                    // removed from all the maps. A locale's own file is removed from its slot's
                    // map alone.
                    if (IsSharedChannel(code))
                    {
                        for (PatchLineMap& map : lines.perChannel)
                            map.erase(path);
                    }
                    else
                        lines.perChannel[i].erase(path);
                }
            }
            files.erase(current);
        }
    }
}

// Phase 3: loose files whose whole new version is the patch data.
void WriteLooseCopyPatches(SectionWriter& out, const std::string& outputGameFolder,
                           const ChannelTable& channels, const std::string& inputGameFolder,
                           PatchFileMap& files)
{
    bool any = false;
    for (const auto& [path, entry] : files)
        any = any || IsLooseNonRevert(entry);
    if (!any)
        return;
    out.Line("    <!-- copy patching HD files -->");
    out.Line("\t  <repack_into type=\"file\" conflict=\"replace\">");
    for (auto it = files.begin(); it != files.end();)
    {
        auto current = it++;
        const PatchFileEntry& entry = current->second;
        // Entries passed over here stay in the map. If a revert patch is also present, the next
        // phase reports a loose non-revert one that matches a locale as an error.
        if (!IsChannelInTable(entry.channel, channels) || !IsLooseNonRevert(entry) || entry.sourceContainer)
            continue;
        const EntryPlace place = PlaceOf(entry, outputGameFolder, inputGameFolder);
        // Without its folder the target would be a bare relative name under location root.
        if (place.folderKnown)
            out.Line(FormatLine(
                "\t\t\t<repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />",
                Esc(entry.patchFile).c_str(), Esc(place.targetFolder + current->first).c_str(), entry.size));
        files.erase(current);
    }
    out.Line("\t  </repack_into>");
}

// Phase 4: revert patches of loose files, old version from the locales' base archives.
InstallerStatus WriteRevertPatches(SectionWriter& out, const std::string& outputGameFolder,
                                   const ChannelTable& channels, const std::string& inputGameFolder,
                                   PatchFileMap& files, PatchLineSets& lines, const PatchCommands& commands)
{
    bool any = false;
    for (const auto& [path, entry] : files)
        any = any || (entry.isHDFile && entry.isRevertPatch);
    if (!any)
        return InstallerStatus();
    bool baseDone = false;
    const uint32_t slots = SlotCount(channels);
    for (uint32_t i = 0; i < slots; ++i)
    {
        const char* locale = channels.Slot(i);
        if (IsSharedChannel(locale))
            continue;
        const std::string baseArchive = GetBaseArchivePath(locale);
        // Once there is any revert patch, each locale in the table must have its base archive,
        // even one without an entry of its own. The error return leaves the list unfinished, with
        // the target element still open.
        if (!File::IsFile((inputGameFolder + baseArchive).c_str()))
            return InstallerStatus(k_severityError, FormatLocalized("{File%sNotFound} {ContactTechSupport}",
                                                                    baseArchive.c_str()));
        out.Line("    <!-- patching HD files from base.DRQ -->");
        out.Line(FormatLine("    <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                            Esc(inputGameFolder + baseArchive).c_str()));
        const bool last = IsLastSlot(channels, i);
        for (auto it = files.begin(); it != files.end();)
        {
            auto current = it++;
            const std::string& path = current->first;
            const PatchFileEntry& entry = current->second;
            if (!ChannelMatches(entry.channel, locale) || !entry.isHDFile)
                continue;
            // Loose non-revert entries are the work of the earlier phases. One that is still here
            // and matches this locale was taken by none of them, so the section fails instead of
            // dropping the file silently.
            if (!entry.isRevertPatch)
                return InstallerStatus(
                    k_severityError,
                    FormatLocalized("A loose file of the patch is neither patched nor reverted: \"%s\". "
                                    "{ContactTechSupport} (WriteFilesOnDiskSection)",
                                    path.c_str()));
            const bool isBase = std::strcmp(entry.channel, "base") == 0;
            const EntryPlace place = PlaceOf(entry, outputGameFolder, inputGameFolder);
            if (place.folderKnown)
            {
                if (!isBase || !baseDone)
                    out.Line(FormatLine("     %s<repack_into type=\"file\" conflict=\"replace\"%s><repack "
                                        "type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" "
                                        "/></repack_into>%s",
                                        place.opening, place.uninstall,
                                        Esc(BaseArchiveName(path, commands.installBuild)).c_str(),
                                        Esc(entry.patchFile).c_str(), Esc(place.targetFolder + path).c_str(),
                                        entry.size, place.closing));
                if (!s_patcher->ignoreBackupDrq)
                {
                    lines.basePatchLines.push_back(PatchLine{
                        locale,
                        FormatLine("     %s<repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" "
                                   "size=\"%u?\" />%s",
                                   place.opening, Esc(path).c_str(), Esc(entry.patchFile).c_str(),
                                   Esc(path).c_str(), entry.size, place.closing)});
                    lines.perChannel[i].erase(path);
                }
            }
            // A base entry has to outlive the first locale, because each locale adds its own
            // rebuild line. With slots base, enUS, deDE it is met at 1 and 2, written to the game
            // folder at 1 only, and erased at 2. A locale's own entry goes at once.
            if (!isBase || last)
                files.erase(current);
        }
        baseDone = true;
        out.Line("    </archive>");
    }
    return InstallerStatus();
}

} // namespace

bool IsSharedChannel(const char* code)
{
    return std::strcmp(code, "base") == 0 || std::strcmp(code, "prln") == 0;
}

bool ChannelMatches(const char* channel, const char* code)
{
    // The match is one-sided: a base entry matches the slot enUS, but an enUS entry does not match
    // the slot base. A prln entry matches the prln slot alone.
    return std::strcmp(channel, "base") == 0 || std::strcmp(channel, code) == 0;
}

InstallerStatus WriteFilesOnDiskSection(LineWriter& writer, const std::string& outputGameFolder,
                                        const ChannelTable& channels, const std::string& inputGameFolder,
                                        const LocaleBackupFlags& backupFlags, PatchFileMap& files,
                                        HDFileMap& hdFiles, RepackItemList& items, PatchLineSets& lines,
                                        const PatchCommands& commands)
{
    SectionWriter out(writer);
    out.Heading(3, "Patching to files on disk");
    out.Line("   <target location=\"root\">");

    // Goes first so that a file held in a backup archive is patched from that copy before the disk
    // phase can take its entry.
    WriteBackupPatches(out, outputGameFolder, channels, inputGameFolder, backupFlags, files, hdFiles, items,
                       lines);
    if (out.Stopped())
        return out.Status();
    // In a universal run the loose entries that the backup phase left go straight to the copy
    // phase. In other runs the disk phase has by then erased the loose non-revert entries that
    // match a slot.
    if (!commands.universal)
    {
        WriteDiskPatches(out, outputGameFolder, channels, inputGameFolder, files, lines);
        if (out.Stopped())
            return out.Status();
    }
    WriteLooseCopyPatches(out, outputGameFolder, channels, inputGameFolder, files);
    // The phase's own error joins the results of the writes, so the one check below covers both
    // this phase and the copies. On an error the closing target line is not written.
    out.Merge(WriteRevertPatches(out, outputGameFolder, channels, inputGameFolder, files, lines, commands));
    if (out.Status().IsError())
        return out.Status();
    out.Line("   </target>");
    return out.Status();
}
