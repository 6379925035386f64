#pragma once
// Where the installer's own files (pages, images, sounds, templates, release notes) are found.
// They live in "InstallCD" folders of its data archives and are used from disk once unpacked
// (InstallerUnpack.h) into the private temporary data folder. The InstallCD folder rules:
//   base    "InstallCD\<ProductCode>" when the product definitions have "ProductCode", else
//           "InstallCD";
//   locale  "<base>\<LocCode>" when they have "LocCode", else the base;
//   global  "<base>\Global";
// files lie in an "Unpack" folder under the locale or global folder, optionally in a subfolder
// named after the application's language. The index maps a file name to the InstallCD folder of
// the user-interface archive that holds it, a locale file winning over a global one.
//
// Threading: the temporary data folder and the index are made on first use, on the main thread,
// before the install and preload threads exist; later users only read them. ReleaseInstallCDIndex
// runs when the application quits, after those threads have ended.

#include "archive/KFile.h"
#include "installer/services/InstallerStatus.h"

#include <string>
#include <unordered_map>
#include <vector>

// The application's language folder name: "Language" of the bundle's localized strings
// (Contents/Resources/Localizable.strings, a property list), "English" when the bundle has none
// or it is not a plain name.
std::string InstallerGetLanguage();

// "<private temporary folder>\Velmoran Installer Temporary Data - <8 hex digits>\", created
// exclusively on the first call; "" when it cannot be made, which must stop start-up (nothing
// may then be unpacked). Later calls return the same text.
const std::string& GetTemporaryDataFolder();
// Why GetTemporaryDataFolder came back empty, as SystemCause words it (" (Too many open files)"):
// the messages that report it come later than the failure.
const std::string& TemporaryDataFolderCause();

class InstallCDIndex
{
public:
    // Appends the folder (a prefix ending in '\'); each name maps to it, also over an earlier folder.
    void AddFolder(const std::string& folder, const std::vector<std::string>& names);
    // Puts the folder that holds the name in front of it; false and no change when none does.
    bool Qualify(std::string& name) const;
    const std::vector<std::string>& Folders() const { return m_folders; }

    // Fills the index from the user-interface data archive; empty when it cannot be opened.
    void Build();

private:
    std::vector<std::string> m_folders;
    std::unordered_map<std::string, size_t> m_names;
};

// The process's index, built on the first call.
InstallCDIndex& GetInstallCDIndex();
// Deletes it; the next GetInstallCDIndex builds it again.
void ReleaseInstallCDIndex();

// Empties the list, then fills it with the archive's names below the prefix (relative to it,
// without delete markers); true when there is at least one.
bool ListArchiveFolder(KFileArchiveHandle archive, const std::string& prefix, std::vector<std::string>& names);

// The same for an archive OpenInternalArchive opened, with the listing's failure: each listing of
// an archive reads all of its names, so the names below the prefix's first folder are listed once
// and later prefixes below that folder are answered from them, until the archive's file changes
// size or time or the index is released. A failed listing is not kept; its names so far are
// given with its error.
InstallerStatus ListInternalArchiveFolder(KFileArchiveHandle archive, const std::string& prefix,
                                          std::vector<std::string>& names);

// The archived name of a path under the temporary data folder (or of a name relative to it): the
// part after the temporary data folder and after the last index folder it contains, with "wav"
// read as "ogg" (sounds are archived as Ogg Vorbis); with `qualify`, its index folder in front.
std::string MapToArchiveName(const InstallCDIndex& index, const std::string& path, bool qualify);

// The first of the name's InstallCD places that the archive holds: the locale folder's Unpack
// (language subfolder first), then the global folder's, then the base folder; "" when none does.
std::string FindInstallCDFile(KFileArchiveHandle archive, const std::string& name);

// Warns, until the user asks to skip such warnings, when the file found on disk is spelled with
// another case than the data's name for it.
void CheckFilenameCase(const std::string& name, const std::string& path);

// The file of the resource on disk, in native form: beside the installer (in its language folder,
// then directly), else unpacked in the temporary data folder (language folder first); the name
// itself when there is none. `status` is that of unpacking it.
std::string ResolveResource(const std::string& name, InstallerStatus& status);
