// The list files of a patch archive, beside its command file: "patch.lst" (what to patch, with
// the patch data and where each file lives), "revert.lst" (patches made against the base
// version), "hdfiles.lst" (targets that are loose files in the game folder), "optional.lst"
// (loose files that may be missing) and the expansion-only lists (files only installs with that
// expansion have). They fill the PatchFileMap and the HDFileMap. Lines end at CR, LF or CR LF;
// fields are separated by ';'. A name that would leave the game folder, a location without its
// four-character channel and a patch line without its fields end the reading with severity 3
// naming the list and the line.
//
// Threading: main thread only.
#pragma once

#include "installer/patcher/PatcherRecords.h"
#include "installer/services/InstallerStatus.h"
#include "installer/services/LineReader.h"

#include <cstdint>
#include <set>
#include <string>

inline constexpr const char* k_patchList = "patch.lst";
inline constexpr const char* k_revertList = "revert.lst";
inline constexpr const char* k_hdFilesList = "hdfiles.lst";
inline constexpr const char* k_optionalList = "optional.lst";

// The loose files that live in the uninstall folder, ordered without regard to case.
using UninstallFolderNames = std::set<std::string, TextLessNoCase>;

PatchFileEntry MakeDeleteEntry(const std::string& location);
PatchFileEntry MakeMigrateEntry(const char* sourceContainer, uint32_t size, const std::string& location);

// Among the target's entries, in map order, the first of the location's channel (no case) whose
// container is empty or, with separators made '/' and trailing ones dropped, is the location's.
PatchFileMap::iterator FindEntryForLocation(PatchFileMap& map, const std::string& target,
                                            const std::string& location);

// The lists of one open patch archive, in order: patch.lst, the expansion-only lists of the levels
// above the installed one, revert.lst, hdfiles.lst, optional.lst. `archive` points at the handle
// in the generator's list of open patch archives; the entries it adds remember it. patch.lst,
// revert.lst and hdfiles.lst must be there; the others are skipped when missing.
InstallerStatus ReadPatchArchiveLists(KFileArchiveHandle* archive, uint32_t installedExpansionLevel,
                                      PatchFileMap& map, HDFileMap& hdFiles,
                                      UninstallFolderNames& uninstallNames);
InstallerStatus ReadHDFilesList(KFileArchiveHandle archive, PatchFileMap& map, HDFileMap& hdFiles,
                                UninstallFolderNames& uninstallNames);

// The lists' steps after their reading, over the list's bytes.
InstallerStatus ParsePatchList(const void* bytes, uint32_t size, KFileArchiveHandle* archive,
                               PatchFileMap& map);
InstallerStatus ParseExpansionOnlyList(const void* bytes, uint32_t size, PatchFileMap& map);
InstallerStatus ParseRevertList(const void* bytes, uint32_t size, PatchFileMap& map);
InstallerStatus ParseHDFilesList(const void* bytes, uint32_t size, PatchFileMap& map, HDFileMap& hdFiles,
                                 UninstallFolderNames& uninstallNames);
InstallerStatus ParseOptionalList(const void* bytes, uint32_t size, PatchFileMap& map);

// Severity 3 for a location without a channel code, or with a container that would leave the
// game folder; success otherwise.
InstallerStatus CheckLocation(const std::string& location, const char* list, uint32_t line);

// Calls `function` (text, line number from 1) for every line of two characters or more, until
// it returns severity 3 or more; the merged result.
template <typename Function>
InstallerStatus ForEachListLine(const void* bytes, uint32_t size, Function function)
{
    LineReader reader;
    InstallerStatus status = reader.Attach(bytes, size);
    for (uint32_t number = 1; !reader.AtEnd() && status.m_severity < k_severityError; ++number)
    {
        const std::string text = reader.ReadLine();
        if (text.size() >= 2)
            status.Merge(function(text, number));
    }
    return status;
}
