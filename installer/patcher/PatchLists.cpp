/*
 * Builds the map of files a patch touches from the text lists in one patch archive.
 * ReadPatchArchiveLists runs the steps in a fixed order: the patch list fills the map, the
 * expansion lists take entries out, and the revert, HD and optional lists set flags on what is
 * left. The map is keyed by target path, and entries with the same target are told apart by
 * channel and container. The order matters because a flag needs its entry to be present, and the
 * optional flag needs the HD flag. After an error the map keeps what was done so far.
 */
#include "installer/patcher/PatchListsInternal.h"

#include "core/ByteBuffer.h"
#include "core/Path.h"
#include "core/String.h"
#include "installer/patcher/OrhPatcherSpecificInternal.h"
#include "installer/patcher/PatchCommandsInternal.h"
#include "installer/services/DRQFile.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/StringUtilities.h"

#include <array>

using namespace Velmoran;

namespace
{

constexpr const char* k_runOnceTarget = "KTF\\RunOnce.ktf";
constexpr const char* const k_uninstallFolderFiles[] = {"Uninstall.exe", "UninstallLocalization.xml"};

// Index 0 is the first field: in "a;b;c", field 1 is "b".
std::string Field(const std::string& line, uint32_t index)
{
    return GetDelimitedField(line.c_str(), ';', index);
}

InstallerStatus CheckName(const std::string& name, const char* list, uint32_t line)
{
    return CheckListedName(name, list, line);
}

// The unpacked size of the patch data, found by name in the open archives; 0 when it cannot be.
uint32_t PatchDataSize(const std::string& name)
{
    DRQFile file;
    uint32_t size = 0;
    // The size is asked for only after the open succeeded. A failure is not passed on:
    // ParsePatchList still adds the entry, with size 0.
    if (file.OpenWithMD5(name.c_str(), std::array<uint8_t, 16>{}).IsShown() ||
        file.GetFileSize(size).IsShown())
        return 0;
    return size;
}

// The location as FindEntryForLocation compares it.
std::string NormalLocation(const std::string& location)
{
    return StripTrailingSeparators(ReplaceChar(location, '\\', '/'));
}

} // namespace

PatchFileEntry MakeDeleteEntry(const std::string& location)
{
    // The 1 in fourth place marks the deletion. No patch data belongs to it, so the name, size and
    // archive stay empty.
    return PatchFileEntry("", nullptr, 0, 1, 0, 0, nullptr, location);
}

PatchFileEntry MakeMigrateEntry(const char* sourceContainer, uint32_t size, const std::string& location)
{
    // The 1 in third place marks the migration. The content comes from the source container, so
    // there is no patch file name and no archive, but the size is given.
    return PatchFileEntry("", sourceContainer, 1, 0, size, 0, nullptr, location);
}

// Returns the first entry of the target that fits the location, or map.end(). The first four
// characters of the location are the channel, compared without regard to case.
PatchFileMap::iterator FindEntryForLocation(PatchFileMap& map, const std::string& target,
                                            const std::string& location)
{
    const std::string channel = location.substr(0, 4);
    const std::string wanted = NormalLocation(location);
    auto [first, last] = map.equal_range(target);
    for (auto it = first; it != last; ++it)
    {
        const PatchFileEntry& entry = it->second;
        if (!String::EqualNoCase(entry.channel, channel.c_str()))
            continue;
        // An entry without a container fits on its channel alone. Otherwise channel and container
        // are joined and compared with the whole location: "Data\patch.drq\" finds channel "data"
        // with container "patch.drq".
        if (entry.container.empty() ||
            String::EqualNoCase(NormalLocation(std::string(entry.channel) + "/" + entry.container).c_str(),
                                wanted.c_str()))
            return it;
    }
    return map.end();
}

// A location is a four-character channel, optionally followed by a separator and a path. "base"
// passes by itself; in "base/Patch/x.drq" the part "Patch/x.drq" goes through the name check.
// Anything under four characters is an error.
InstallerStatus CheckLocation(const std::string& location, const char* list, uint32_t line)
{
    if (location.size() < 4)
        return InstallerStatus(k_severityError,
                               FormatLocalized("Invalid location \"%s\" in %s, line %u. {ContactTechSupport}",
                                               location.c_str(), list, line));
    if (location.size() > 4 && String::IsPathSeparator(location[4]))
        return CheckName(location.substr(5), list, line);
    return InstallerStatus();
}

// Takes two forms of line: "D:target;location" for a deletion and "target;patch file;location" for
// a patched file. Each line passes its checks before its entry is added.
InstallerStatus ParsePatchList(const void* bytes, uint32_t size, KFileArchiveHandle* archive,
                               PatchFileMap& map)
{
    return ForEachListLine(
        bytes, size,
        [&](const std::string& line, uint32_t number)
        {
            const std::string target = Field(line, 0);
            if (target.size() >= 2 && target[1] == ':')
            {
                // Lines with another letter before the colon are skipped without an error.
                if (target[0] != 'D')
                    return InstallerStatus();
                // Cuts off "D:", so a deletion is filed under the same key as a patch of that
                // target.
                const std::string key = target.substr(2);
                const std::string location = Field(line, 1);
                InstallerStatus status = CheckName(key, k_patchList, number);
                status.Merge(CheckLocation(location, k_patchList, number));
                if (!status.IsError())
                    map.emplace(key, MakeDeleteEntry(location));
                return status;
            }
            const std::string patchFile = Field(line, 1);
            const std::string location = Field(line, 2);
            if (patchFile.empty() || location.empty())
                return InstallerStatus(
                    k_severityError,
                    FormatLocalized("Incomplete line \"%s\" in %s, line %u. {ContactTechSupport}",
                                    line.c_str(), k_patchList, number));
            InstallerStatus status = CheckName(target, k_patchList, number);
            status.Merge(CheckName(patchFile, k_patchList, number));
            status.Merge(CheckLocation(location, k_patchList, number));
            if (status.IsError())
                return status;
            // The target is compared without regard to case, so a different spelling in the list
            // still gets the flag.
            const uint32_t isRunOnce = String::EqualNoCase(target.c_str(), k_runOnceTarget) ? 1 : 0;
            // The size lookup opens the patch file by name, so it waits until the names have
            // passed.
            map.emplace(target, PatchFileEntry(patchFile, nullptr, 0, 0, PatchDataSize(patchFile), isRunOnce,
                                               archive, location));
            return status;
        });
}

// The whole line is the target, and erasing by key removes its entries at every location. A target
// that is not in the map changes nothing.
InstallerStatus ParseExpansionOnlyList(const void* bytes, uint32_t size, PatchFileMap& map)
{
    return ForEachListLine(bytes, size,
                           [&](const std::string& line, uint32_t)
                           {
                               map.erase(line);
                               return InstallerStatus();
                           });
}

InstallerStatus ParseRevertList(const void* bytes, uint32_t size, PatchFileMap& map)
{
    return ForEachListLine(bytes, size,
                           [&](const std::string& line, uint32_t number)
                           {
                               const std::string location = Field(line, 1);
                               InstallerStatus status = CheckLocation(location, k_revertList, number);
                               if (status.IsError())
                                   return status;
                               // A line with no matching entry is ignored, which also covers
                               // targets that an expansion list has already taken out.
                               const auto entry = FindEntryForLocation(map, Field(line, 0), location);
                               if (entry != map.end())
                                   entry->second.isRevertPatch = 1;
                               return status;
                           });
}

// Records each listed path in `hdFiles` whether or not the patch touches it, and flags the
// matching patch entry if there is one.
InstallerStatus ParseHDFilesList(const void* bytes, uint32_t size, PatchFileMap& map, HDFileMap& hdFiles,
                                 UninstallFolderNames& uninstallNames)
{
    InstallerStatus status =
        ForEachListLine(bytes, size,
                        [&](const std::string& line, uint32_t number)
                        {
                            const std::string path = Field(line, 0);
                            const std::string channel = Field(line, 1);
                            InstallerStatus result = CheckName(path, k_hdFilesList, number);
                            result.Merge(CheckLocation(channel, k_hdFilesList, number));
                            if (result.IsError())
                                return result;
                            HDFileInfo info;
                            // Keeps the four-character channel and drops any path after it.
                            String::Copy(info.channel, channel.substr(0, 4).c_str(), sizeof info.channel);
                            hdFiles.emplace(path, info);
                            auto [first, last] = map.equal_range(path);
                            for (auto it = first; it != last; ++it)
                            {
                                // The whole second field must equal the entry's channel, case
                                // included. The first such entry gets the flag and the search
                                // ends.
                                if (channel == it->second.channel)
                                {
                                    it->second.isHDFile = 1;
                                    break;
                                }
                            }
                            return result;
                        });
    if (status.IsError())
        return status;
    for (const char* name : k_uninstallFolderFiles)
        uninstallNames.insert(name);
    // A separate pass after the list, since isHDFile is final only once all lines are read. Names
    // the caller had already put into the set count as well.
    for (auto& [target, entry] : map)
    {
        if (entry.isHDFile && uninstallNames.contains(target))
            entry.isInUninstallFolder = 1;
    }
    return status;
}

// The whole line is the target. Entries without the HD flag are passed over, so this has to run
// after ParseHDFilesList.
InstallerStatus ParseOptionalList(const void* bytes, uint32_t size, PatchFileMap& map)
{
    return ForEachListLine(bytes, size,
                           [&](const std::string& line, uint32_t)
                           {
                               auto [first, last] = map.equal_range(line);
                               for (auto it = first; it != last; ++it)
                               {
                                   if (it->second.isHDFile)
                                       it->second.isOptional = 1;
                               }
                               return InstallerStatus();
                           });
}

InstallerStatus ReadHDFilesList(KFileArchiveHandle archive, PatchFileMap& map, HDFileMap& hdFiles,
                                UninstallFolderNames& uninstallNames)
{
    ByteBuffer bytes;
    InstallerStatus status = ReadWholeFile(k_hdFilesList, archive, bytes);
    if (status.IsError())
        return status;
    status.Merge(ParseHDFilesList(bytes.Data(), bytes.Size(), map, hdFiles, uninstallNames));
    return status;
}

InstallerStatus ReadPatchArchiveLists(KFileArchiveHandle* archive, uint32_t installedExpansionLevel,
                                      PatchFileMap& map, HDFileMap& hdFiles,
                                      UninstallFolderNames& uninstallNames)
{
    InstallerStatus status;
    {
        ByteBuffer bytes;
        status.Merge(ReadWholeFile(k_patchList, *archive, bytes));
        if (status.IsError())
            return status;
        status.Merge(ParsePatchList(bytes.Data(), bytes.Size(), archive, map));
        if (status.IsError())
            return status;
    }
    // Covers the levels above the installed one: with level 1 installed and a count of 4, the
    // lists of levels 2 and 3 are applied. Files meant for expansions the user does not have drop
    // out this way.
    for (uint32_t level = installedExpansionLevel + 1; level < GetExpansionLevelCount(); ++level)
    {
        ByteBuffer bytes;
        const char* list = GetExpansionOnlyList(level);
        // A level may have no list name, and a list that cannot be read is skipped; neither stops
        // the patch.
        if (list && list[0] && !ReadWholeFile(list, *archive, bytes).IsError())
            status.Merge(ParseExpansionOnlyList(bytes.Data(), bytes.Size(), map));
    }
    {
        ByteBuffer bytes;
        status.Merge(ReadWholeFile(k_revertList, *archive, bytes));
        // Looks at the merged status, so an error from the expansion lists above ends the work
        // here too.
        if (status.IsError())
            return status;
        status.Merge(ParseRevertList(bytes.Data(), bytes.Size(), map));
        if (status.IsError())
            return status;
    }
    // Has to precede the optional list, which relies on the flags set here.
    status.Merge(ReadHDFilesList(*archive, map, hdFiles, uninstallNames));
    if (status.IsError())
        return status;
    ByteBuffer optional;
    // This list may be absent: a read error is dropped, while an error from parsing it is
    // returned.
    if (!ReadWholeFile(k_optionalList, *archive, optional).IsError())
        status.Merge(ParseOptionalList(optional.Data(), optional.Size(), map));
    return status;
}
