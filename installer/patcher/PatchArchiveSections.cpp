/*
 * Writes two sections of the installer file list as nested repack_into, archive and repack
 * elements. The backup section prints lines prepared beforehand, filtered by channel, and leaves
 * its inputs unchanged. The patch section walks the channel table and lets
 * WriteChannelPatchArchive consume the shared file map: a step erases the entries it has written,
 * so later steps can take what is left as theirs. The order of deletions, migrations, copy patches
 * and patches is therefore part of the logic. Errors travel back through the SectionWriter's
 * status.
 */
#include "installer/patcher/PatchArchiveSectionsInternal.h"

#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "installer/patcher/FileListSectionsInternal.h"
#include "installer/patcher/FileListTextInternal.h"
#include "installer/patcher/OrhPatcherSpecificInternal.h"
#include "installer/patcher/PatcherHelpersInternal.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerFile.h"
#include "installer/services/StringUtilities.h"

#include <map>
#include <unordered_map>
#include <vector>

using namespace Velmoran;

namespace
{

std::string Esc(const std::string& text)
{
    return EscapeXML(text);
}

// The banner of one patch archive, shorter than the sections' own.
std::string ShortBanner()
{
    return "    <!-- " + std::string(38, '=') + " -->";
}

// Compares four characters at most, so text after the fourth does not tell two channels apart.
bool HasChannel(const PatchFileEntry& entry, const char* code)
{
    return String::EqualN(entry.channel, code, 4);
}

// Prints the prepared lines as they stand and in list order. A locale without a matching line adds
// nothing, so the caller decides whether an element is opened around the result.
void WriteMatchingLines(SectionWriter& out, const PatchLineList& lines, const char* locale)
{
    for (const PatchLine& line : lines)
    {
        if (ChannelMatches(line.channel.c_str(), locale))
            out.Line(line.line);
    }
}

// The last extension group and its message; one per slot of the patch-archives section.
struct ProgressState
{
    // Restores the values a new object starts with, so the next phase does not inherit the last
    // extension of the one before.
    void Reset()
    {
        lastExtension = "<none>";
        message.clear();
    }
    // Writes a progress line when the file starts a new extension group.
    void Line(SectionWriter& out, bool migrate, const char* indent, const std::string& target,
              const std::string& archive)
    {
        // Whether a line comes out depends on what earlier calls left in lastExtension, so the
        // calls must follow the order in which the files are written.
        if (MakeProgressMessage(migrate, String::FindExtension(target.c_str()), lastExtension, archive,
                                message))
            out.Line(FormatLine("%s<progress message=\"%s\" />", indent, message.c_str()));
    }

    std::string lastExtension = "<none>";
    std::string message;
};

using EntryList = std::vector<PatchFileMap::iterator>;

// The optional archives that a group with a view also reads old versions from, through the view.
void WriteViewArchives(SectionWriter& out, const char* code, const std::string& view)
{
    // One element is opened per template and left open, so the caller must close as many after the
    // group. Its closing loop counts to 4 on its own: a template added or removed here needs the
    // same change there, or the XML no longer nests.
    static constexpr const char* k_templates[] = {
        "Versions\\B$\\Patch.QZ2Archive", "Versions\\B$\\Patch-2.QZ2Archive",
        "Versions\\B$\\Patch-3.QZ2Archive", "Versions\\B$\\Patch-4.QZ2Archive"};
    for (const char* pathTemplate : k_templates)
    {
        const std::string path = StripTrailingSeparators(LocalizeArchivePath(pathTemplate, code));
        out.Line(FormatLine("     <archive origin=\"target\" channel=\"0\" path=\"%s\"%s optional=\"1\">",
                            Esc(path).c_str(), view.c_str()));
    }
}

// Steps 4 to 8 for one channel's patch archive. Each step gathers its entries in one walk of the
// map, so a patch of many files costs time in proportion to its size.
InstallerStatus WriteChannelPatchArchive(SectionWriter& out, const std::string& gameFolder, uint32_t slot,
                                         const char* code, const PatchCommands& commands, PatchFileMap& files)
{
    // The slot number, not the code, selects the base form of the archive path, so the table has
    // to keep the base channel in slot 0.
    const bool isBaseChannel = slot == 0;
    const std::string patchArchive = GetPatchArchivePath(isBaseChannel, commands.patchIndex, code);
    out.Line("");
    out.Line(ShortBanner());
    out.Line(FormatLine("    <!-- Write patches to %s -->", Esc(patchArchive).c_str()));
    out.Line(ShortBanner());
    out.Line(
        FormatLine("    <repack_into type=\"drq\" options=\"type_and_creator/Q!rxOrh!\" conflict=\"replace\" "
                   "container=\"%s\">",
                   Esc(patchArchive).c_str()));

    // Index 0 has no predecessor to check. With index 2 the archive of index 1 is looked for on
    // disk now, while the list is generated, and the warning is written into the list only when it
    // is absent.
    if (commands.patchIndex > 0)
    {
        const std::string previous = GetPatchArchivePath(isBaseChannel, commands.patchIndex - 1, code);
        if (!File::IsFile((gameFolder + previous).c_str()))
            out.Line(FormatLine(
                "     <warn message=\"The patch file being installed, &quot;%s,&quot; will be ignored "
                "by the game because &quot;%s&quot; does not exist.\" />",
                Esc(String::FindFileName(patchArchive.c_str())).c_str(),
                Esc(String::FindFileName(previous.c_str())).c_str()));
    }

    out.Line("     <!-- write delete markers -->");
    for (auto it = files.begin(); it != files.end();)
    {
        // The loop steps on before the erase, because erasing invalidates the iterator of the
        // erased entry.
        auto current = it++;
        if (current->second.isDeleted && HasChannel(current->second, code))
        {
            out.Line(FormatLine("     <repack type=\"deletemarker\" to=\"%s\" size=\"0\" />",
                                Esc(current->second.container + current->first).c_str()));
            files.erase(current);
        }
    }

    // Carried-over files, grouped by the archive they come from, groups in the order of their
    // first file.
    ProgressState progress;
    out.Line("     <!-- migrate previous files -->");
    // The groups are keyed by pointer, not by text. This works because the scan sets
    // sourceContainer to interned names, so entries from one archive share one pointer; a name
    // that is not interned would split a group.
    std::vector<std::pair<const char*, EntryList>> groups;
    std::unordered_map<const char*, size_t> groupOf;
    for (auto it = files.begin(); it != files.end(); ++it)
    {
        if (!it->second.isMigrated || !HasChannel(it->second, code))
            continue;
        const char* source = it->second.sourceContainer;
        // This pass only collects, so the error leaves before any migrate entry is written or
        // erased; the delete markers are already written and gone from the map.
        if (!source)
            return InstallerStatus(
                k_severityError,
                FormatLocalized("A carried-over file has no archive: \"%s\". {ContactTechSupport} "
                                "(WritePatchArchivesSection)",
                                it->first.c_str()));
        // The index is taken before the group is appended, so it is the position the new group
        // gets. For sources A, B, A the calls yield 0, 1 and again 0, and A ends up with the first
        // and third file.
        const auto [group, added] = groupOf.emplace(source, groups.size());
        if (added)
            groups.emplace_back(source, EntryList());
        groups[group->second].second.push_back(it);
    }
    for (auto& [source, entries] : groups)
    {
        out.Line(
            FormatLine("     <archive origin=\"target\" channel=\"0\" path=\"%s\">", Esc(source).c_str()));
        for (const auto& entry : entries)
        {
            progress.Line(out, true, "     ", entry->first, patchArchive);
            out.Line(FormatLine("      <repack type=\"drqcopy\" input0=\"%s\" size=\"%u?\" />",
                                Esc(entry->first).c_str(), entry->second.size));
            // Erased last, since the lines above still read the entry. The iterators waiting in
            // the lists must survive this, so the map type has to keep other iterators valid
            // across an erase.
            files.erase(entry);
        }
        out.Line("     </archive>");
    }
    if (!groups.empty() && out.Stopped())
        return out.Status();

    out.Line("     <!-- ========== apply patches ========== -->");
    // Patches are announced afresh, even if the first one has the same extension as the last
    // migrated file.
    progress.Reset();
    EntryList copyPatches;
    std::map<std::string, EntryList> sources; // byte-wise order of the archive paths
    // Deleted and migrated entries of this channel are already erased, so what remains are
    // patches. HD files are passed over and stay in the map.
    for (auto it = files.begin(); it != files.end(); ++it)
    {
        if (!HasChannel(it->second, code) || it->second.isHDFile)
            continue;
        // A known source means a patch applied to the old version in that archive; without one the
        // file is built from the patch data alone.
        if (it->second.sourceContainer)
            sources[it->second.sourceContainer].push_back(it);
        else
            copyPatches.push_back(it);
    }

    out.Line("     <!-- apply copypatches -->");
    for (const auto& entry : copyPatches)
    {
        progress.Line(out, false, "     ", entry->first, patchArchive);
        out.Line(
            FormatLine("     <repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />",
                       Esc(entry->second.patchFile).c_str(),
                       Esc(entry->second.container + entry->first).c_str(), entry->second.size));
        files.erase(entry);
    }
    if (!copyPatches.empty() && out.Stopped())
        return out.Status();

    for (const auto& [source, entries] : sources)
    {
        // The whole group takes its view from its first entry in map order. The string is a
        // complete attribute with its leading space, so an empty one stands both for no view and
        // for no extra archives. Index 0 never uses a view.
        const PatchFileEntry& first = entries.front()->second;
        const std::string view = !first.container.empty() && commands.patchIndex > 0
                                     ? FormatLine(" view=\"%s\"", Esc(first.container).c_str())
                                     : std::string();
        out.Line(FormatLine("     <!-- apply patches to data from %s -->", Esc(source).c_str()));
        out.Line(
            FormatLine("     <archive origin=\"target\" channel=\"0\" path=\"%s\">", Esc(source).c_str()));
        if (!view.empty())
            WriteViewArchives(out, code, view);
        for (const auto& entry : entries)
        {
            progress.Line(out, false, "      ", entry->first, patchArchive);
            out.Line(FormatLine(
                "      <repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />",
                Esc(entry->first).c_str(), Esc(entry->second.patchFile).c_str(),
                Esc(entry->second.container + entry->first).c_str(), entry->second.size));
            files.erase(entry);
        }
        // A stopped writer leaves here with the group's elements still open, and the entries of
        // this group are already out of the map.
        if (out.Stopped())
            return out.Status();
        out.Line("     </archive>");
        // Closes the four elements WriteViewArchives left open around the group's patches; the
        // line before closes one more, five in total for the five opened.
        if (!view.empty())
        {
            for (int i = 0; i < 4; ++i)
                out.Line("     </archive>");
        }
    }
    out.Line("    </repack_into>");
    return InstallerStatus();
}

} // namespace

InstallerStatus WriteBackupRebuildSection(LineWriter& writer, const ChannelTable& channels,
                                          const std::string& gameFolder, const LocaleBackupFlags& backupFlags,
                                          const PatchLineSets& lines)
{
    SectionWriter out(writer);
    out.Heading(4, "Update (rebuild) backup.DRQ archives");
    // Looks at the lines of all locales together, so one line for a single locale is enough to
    // keep every locale's archive in the section.
    const bool noLines =
        lines.backupPatchLines.empty() && lines.basePatchLines.empty() && lines.diskPatchLines.empty();
    // The walk ends at the first empty slot, so the table must have no gaps. With ignoreBackupDrq
    // set only the heading is written.
    for (uint32_t i = 0;
         i < ChannelTable::k_slotCount && channels.Slot(i)[0] != 0 && !s_patcher->ignoreBackupDrq; ++i)
    {
        const char* locale = channels.Slot(i);
        if (IsSharedChannel(locale))
            continue;
        const std::string backupArchive = GetBackupArchivePath(locale);
        const std::string baseArchive = GetBaseArchivePath(locale);
        // Unchanged copies alone would rebuild an archive into what it already is.
        if (noLines)
            continue;
        out.Line("    <!-- updating backup.DRQ -->");
        out.Line(FormatLine(
            "    <repack_into type=\"drq\" options=\"type_and_creator/Q!rxOrh!\" conflict=\"replace\" "
            "container=\"%s\">",
            Esc(backupArchive).c_str()));
        // The per-channel lines and the backup flags are indexed by table slot, so both must have
        // been built from a table in the same order.
        const PatchLineMap& unchanged = lines.perChannel[i];
        bool patched = false;
        for (const PatchLine& line : lines.backupPatchLines)
            patched = patched || ChannelMatches(line.channel.c_str(), locale);
        // The old backup archive is opened only if there is something to take from it and its flag
        // is set. With the flag at 0 neither unchanged copies nor backup patches are written for
        // the locale.
        if ((patched || !unchanged.empty()) && backupFlags[i])
        {
            out.Line(FormatLine("     <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                Esc(gameFolder + backupArchive).c_str()));
            for (const auto& [path, line] : unchanged)
            {
                if (ChannelMatches(line.channel.c_str(), locale))
                    out.Line(line.line);
            }
            WriteMatchingLines(out, lines.backupPatchLines, locale);
            out.Line("     </archive>");
        }
        if (!lines.basePatchLines.empty())
        {
            out.Line(FormatLine("     <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                Esc(gameFolder + baseArchive).c_str()));
            WriteMatchingLines(out, lines.basePatchLines, locale);
            out.Line("     </archive>");
        }
        // These lines stand directly in repack_into, outside the archive elements, as they do not
        // read from the backup or base archive.
        WriteMatchingLines(out, lines.diskPatchLines, locale);
        out.Line("    </repack_into>");
    }
    out.Merge(InstallerStatus());
    return out.Status();
}

InstallerStatus WritePatchArchivesSection(LineWriter& writer, const std::string& gameFolder,
                                          const ChannelTable& channels, const PatchCommands& commands,
                                          PatchFileMap& files)
{
    SectionWriter out(writer);
    out.Heading(4, "Update patch.DRQ archives");
    // Stops early once the map is empty, as the channels before have then consumed everything.
    for (uint32_t i = 0; i < ChannelTable::k_slotCount && !files.empty(); ++i)
    {
        const char* code = channels.Slot(i);
        // Skipping here keeps a channel without archive entries from getting an empty repack_into.
        // An empty slot is passed over and does not end the walk.
        if (code[0] == 0 || !ChannelHasArchiveEntries(files, code))
            continue;
        // Only an error ends the section; a lesser status is merged and the next channel follows.
        out.Merge(WriteChannelPatchArchive(out, gameFolder, i, code, commands, files));
        if (out.Status().IsError())
            return out.Status();
    }
    out.Merge(InstallerStatus());
    return out.Status();
}
