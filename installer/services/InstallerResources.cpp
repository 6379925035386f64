/*
 * Finds installer resources in the data archives and on disk. ResolveResource has a resource
 * unpacked first, then looks beside the installer and in the temporary data folder, and warns when
 * the spelling on disk differs. On the archive side, the product definitions and the application's
 * language yield the InstallCD folders, from which an index of file names is built on first use;
 * path mapping reads that index, while direct lookups probe the archive itself. The index and one
 * kept archive listing are shared, unlocked state that is released together, whereas the temporary
 * folder is settled once for the whole run.
 */
#include "installer/services/InstallerResources.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/PosixPath.h"
#include "core/String.h"
#include "core/Time.h"
#include "installer/services/DRQArchive.h"
#include "installer/services/DRQEnumerator.h"
#include "installer/services/FileUtilities.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/InstallerStartup.h"
#include "installer/services/InstallerUnpack.h"
#include "installer/services/ShowMessages.h"
#include "installer/services/StringUtilities.h"
#include "installer/services/SymbolTable.h"
#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/PropertyList.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace
{

std::unique_ptr<InstallCDIndex> s_index;

// The names below one top folder of one archive file, as ListInternalArchiveFolder listed them.
struct TopFolderListing
{
    // Archive path, size, modification time and top folder together are the key: a difference in
    // one of them makes the kept names stale.
    std::string archive;
    int64_t size = 0;
    int64_t modified = 0;
    std::string top; // "InstallCD\"
    std::vector<std::string> names; // relative to the top folder, in the listing's order
};
std::unique_ptr<TopFolderListing> s_topListing;
// Once set it stays set for the rest of the run; releasing the index does not reset it.
bool s_skipCaseWarnings = false;

// Sets `end` to the offset just past the first match, and leaves it alone when there is none. For
// text "A\Temp\x" and part "temp\" the match starts at 2 and `end` becomes 7.
bool ContainsNoCase(const std::string& text, const std::string& part, size_t& end)
{
    // An empty part counts as absent, so a temporary data folder that could not be made does not
    // count as a match in MapToArchiveName.
    if (part.empty())
    {
        return false;
    }
    const char* found = Velmoran::String::FindNoCase(text.c_str(), part.c_str(), uint32_t(text.size()));
    if (!found)
    {
        return false;
    }
    end = size_t(found - text.c_str()) + part.size();
    return true;
}

} // namespace

std::string InstallerGetLanguage()
{
    // The language names a folder of the internal archive, so only a plain name is taken.
    std::string bundle;
    Velmoran::Platform::StringDictionary strings;
    if (Velmoran::Platform::GetApplicationBundlePath(bundle) &&
        Velmoran::Platform::ReadPropertyList(bundle + "/Contents/Resources/Localizable.strings", strings))
    {
        // The name is also joined into disk paths by ResolveResource, where a separator or ".."
        // would lead out of the intended folder. A missing bundle, list or entry falls through to
        // "English" as well.
        const auto language = strings.find("Language");
        if (language != strings.end() && !language->second.empty() && language->second != "." &&
            language->second != ".." && language->second.find_first_of("/\\") == std::string::npos)
            return language->second;
    }
    return "English";
}

namespace
{

// Written only while GetTemporaryDataFolder runs its one attempt; stays empty when that succeeds.
std::string s_temporaryDataFolderCause;

} // namespace

const std::string& GetTemporaryDataFolder()
{
    // The initializer of a local static runs once, so a failure is remembered too: later calls
    // return the same empty text and do not try again.
    static const std::string s_folder = [] {
        std::string parent;
        if (!Velmoran::Platform::GetPrivateTemporaryFolder(parent))
        {
            // The error code is taken right after the failing call, before other work can
            // overwrite it.
            s_temporaryDataFolderCause = SystemCause(Velmoran::File::CodeFromErrno(errno));
            return std::string();
        }
        // Only the low 32 bits of the tick count go into the name, which keeps it at eight digits:
        // 0x123456789 gives "23456789". The trailing '\' lets callers append a file name directly.
        const std::string folder =
            FormatToString("%sVelmoran Installer Temporary Data - %08x\\",
                           AppendIfMissing(ToInternalPath(parent), '\\').c_str(),
                           unsigned(Velmoran::Time::GetTickMicroseconds() & 0xFFFFFFFFu));
        // Made here and nowhere else: an existing folder of that name is not ours to use.
        if (!Velmoran::File::CreateDirectory(folder.c_str(), false))
        {
            s_temporaryDataFolderCause = SystemCause(Velmoran::GetLastErrorCode());
            return std::string();
        }
        return folder;
    }();
    return s_folder;
}

const std::string& TemporaryDataFolderCause()
{
    (void)GetTemporaryDataFolder(); // the cause is known once the folder was asked for
    return s_temporaryDataFolderCause;
}


namespace
{

struct InstallCDFolders
{
    std::string base;
    std::string locale;
    std::string global;
    std::string language;
};

// InstallerProductDefs must be set before this is called. With ProductCode "X" and LocCode "enUS"
// the base is "InstallCD\X", the locale "InstallCD\X\enUS" and the global folder
// "InstallCD\X\Global". Without LocCode the locale equals the base, so its Unpack folder lies
// directly under the base.
InstallCDFolders GetInstallCDFolders()
{
    InstallCDFolders folders;
    folders.base = InstallerProductDefs->HasSymbol("ProductCode") ? InstallerProductDefs->Substitute("InstallCD\\{ProductCode}")
                                                                  : std::string("InstallCD");
    folders.locale = InstallerProductDefs->HasSymbol("LocCode")
                         ? InstallerProductDefs->Substitute(FormatToString("%s\\{LocCode}", folders.base.c_str()))
                         : folders.base;
    folders.global = folders.base + "\\Global";
    folders.language = InstallerGetLanguage();
    return folders;
}

// The archive's form of a folder name, as a listing matches it: '\' separators.
std::string ListingForm(std::string folder)
{
    std::replace(folder.begin(), folder.end(), '/', '\\');
    return folder;
}

// The first candidate folder that lists any name is added to the index. Every listing of an
// archive reads all of its names, so the candidates below `above` are found in its one listing
// (`listed`, relative to it); one elsewhere is listed on its own.
void AddFirstListed(InstallCDIndex& index, KFileArchiveHandle archive, const std::string& above,
                    const std::vector<std::string>& listed, const std::vector<std::string>& candidates)
{
    std::vector<std::string> names;
    for (const std::string& folder : candidates)
    {
        const std::string form = ListingForm(folder);
        if (form.compare(0, above.size(), above) != 0)
        {
            if (ListArchiveFolder(archive, folder, names))
            {
                index.AddFolder(folder, names);
                return;
            }
            continue;
        }
        // With `above` "InstallCD\" and the candidate "InstallCD\Global\Unpack\", `relative` is
        // "Global\Unpack\" and the listed "Global\Unpack\a.htm" gives "a.htm". For the base folder
        // itself `relative` is empty and every listed name matches. The view points into `form`,
        // which must outlive it.
        const std::string_view relative = std::string_view(form).substr(above.size());
        names.clear();
        for (const std::string& name : listed)
        {
            if (name.compare(0, relative.size(), relative) == 0)
            {
                names.push_back(name.substr(relative.size()));
            }
        }
        if (!names.empty())
        {
            // Stopping here means one call adds at most one folder: names found only in a later
            // candidate do not reach the index.
            index.AddFolder(folder, names);
            return;
        }
    }
}

} // namespace

void InstallCDIndex::AddFolder(const std::string& folder, const std::vector<std::string>& names)
{
    // Pushed before the names are mapped, because they store the position of this last entry.
    // Positions stay valid as more folders are appended.
    m_folders.push_back(folder);
    for (const std::string& name : names)
    {
        m_names[name] = m_folders.size() - 1;
    }
}

bool InstallCDIndex::Qualify(std::string& name) const
{
    // The lookup is exact, including case and separators, so the name must be spelled as the
    // archive lists it.
    const auto found = m_names.find(name);
    if (found == m_names.end())
    {
        return false;
    }
    name = m_folders[found->second] + name;
    return true;
}

void InstallCDIndex::Build()
{
    DRQArchive archive;
    if (!OpenUIDataArchive(archive))
    {
        return;
    }
    const InstallCDFolders folders = GetInstallCDFolders();
    const char* language = folders.language.c_str();
    const std::string above = ListingForm(folders.base + "\\");
    std::vector<std::string> listed;
    (void)ListInternalArchiveFolder(archive.GetHandle(), above, listed);
    // The global group must go in before the locale group: AddFolder lets a later folder take over
    // a name, and that is how a locale file wins. Swapping the two calls would reverse it.
    AddFirstListed(*this, archive.GetHandle(), above, listed,
                   {FormatToString("%s\\Unpack\\%s\\", folders.global.c_str(), language),
                    FormatToString("%s\\Unpack\\", folders.global.c_str()), FormatToString("%s\\", folders.base.c_str())});
    AddFirstListed(*this, archive.GetHandle(), above, listed,
                   {FormatToString("%s\\Unpack\\%s\\", folders.locale.c_str(), language),
                    FormatToString("%s\\Unpack\\", folders.locale.c_str())});
}

InstallCDIndex& GetInstallCDIndex()
{
    // An index left empty because the archive could not be opened is kept as well; it is built
    // again only after ReleaseInstallCDIndex.
    if (!s_index)
    {
        s_index = std::make_unique<InstallCDIndex>();
        s_index->Build();
    }
    return *s_index;
}

void ReleaseInstallCDIndex()
{
    // References handed out by GetInstallCDIndex dangle from here on, so no caller may still hold
    // one.
    s_index.reset();
    s_topListing.reset();
}

namespace
{

// Replaces the contents of `names`. Names gathered before an error stay in the list, so the caller
// must look at the status to know whether it is complete.
InstallerStatus ListEveryName(KFileArchiveHandle archive, const std::string& prefix, std::vector<std::string>& names)
{
    names.clear();
    DRQEnumerator enumerator;
    InstallerStatus status = enumerator.Open(archive, prefix.c_str(), k_enumerateFiles);
    std::string name;
    while (!status.IsError())
    {
        status.Merge(enumerator.Next(name));
        // An empty name marks the end of the enumeration; a warning alone does not stop it.
        if (status.IsError() || name.empty())
        {
            break;
        }
        names.push_back(name);
    }
    return status;
}

} // namespace

bool ListArchiveFolder(KFileArchiveHandle archive, const std::string& prefix, std::vector<std::string>& names)
{
    // The names listed before a failure are what it gives; the failure itself has no reader here.
    (void)ListEveryName(archive, prefix, names);
    return !names.empty();
}

InstallerStatus ListInternalArchiveFolder(KFileArchiveHandle archive, const std::string& prefix,
                                          std::vector<std::string>& names)
{
    // The form the enumerator matches names by.
    std::string form = ListingForm(prefix);
    // The closing separator makes the prefix match whole folder names: "InstallCD\Glob" must not
    // pick up names from "InstallCD\Global\".
    if (!form.empty() && form.back() != '\\')
    {
        form += '\\';
    }
    const size_t topEnd = form.find('\\');
    char name[1024] = {};
    Velmoran::File::FileInfo info{};
    // Without a top folder, or without the archive file's size and time, a kept listing could not
    // be checked for staleness, so the prefix is listed directly and nothing is kept.
    if (topEnd == std::string::npos || !KFileGetArchiveName(archive, name, sizeof name) ||
        !Velmoran::File::GetFileInfo(ToNativePath(name).c_str(), &info))
    {
        return ListEveryName(archive, prefix, names);
    }
    const std::string top = form.substr(0, topEnd + 1);
    const TopFolderListing* kept = s_topListing.get();
    // Only one listing is kept, so switching between archives or top folders reads the names again
    // each time.
    if (!kept || kept->archive != name || kept->size != info.size || kept->modified != info.modificationTime ||
        kept->top != top)
    {
        auto listing = std::make_unique<TopFolderListing>(
            TopFolderListing{.archive = name, .size = info.size, .modified = info.modificationTime, .top = top, .names = {}});
        // On failure the requested prefix is listed by itself, so that the caller gets the names
        // and error belonging to it. The listing kept earlier is not replaced.
        if (ListEveryName(archive, top, listing->names).IsError())
        {
            return ListEveryName(archive, prefix, names);
        }
        s_topListing = std::move(listing);
    }
    names.clear();
    // For "InstallCD\X\Global\" the top is "InstallCD\" and `below` is "X\Global\", so the kept
    // name "X\Global\a.htm" comes out as "a.htm". When the prefix is the top folder itself,
    // `below` is empty and all kept names are returned.
    const std::string_view below = std::string_view(form).substr(top.size());
    for (const std::string& listed : s_topListing->names)
    {
        if (listed.compare(0, below.size(), below) == 0)
        {
            names.push_back(listed.substr(below.size()));
        }
    }
    return InstallerStatus();
}

std::string MapToArchiveName(const InstallCDIndex& index, const std::string& path, bool qualify)
{
    size_t start = 0;
    size_t end = 0;
    if (ContainsNoCase(path, GetTemporaryDataFolder(), end))
    {
        start = end;
    }
    // Each folder is sought in the whole path, not after the previous match, and a hit replaces
    // `start`. When several match, the one added to the index last decides.
    for (const std::string& folder : index.Folders())
    {
        if (ContainsNoCase(path, folder, end))
        {
            start = end;
        }
    }
    std::string name = ToInternalPath(path.substr(start));
    // The extension has to change before Qualify, because the index is keyed by the archive's own
    // names: "a.wav" is looked up as "a.ogg".
    ReplaceExtension(name, "wav", "ogg");
    if (qualify)
    {
        // A name the index does not hold stays as it is, without a folder; the caller is not told.
        index.Qualify(name);
    }
    return name;
}

std::string FindInstallCDFile(KFileArchiveHandle archive, const std::string& name)
{
    const InstallCDFolders folders = GetInstallCDFolders();
    const char* language = folders.language.c_str();
    // Locale places come first because the first hit wins here, the reverse of the order in Build,
    // where the last one added wins. Each place is tried for this very name, so a file can be
    // found in a folder the index passed over.
    const std::string candidates[] = {
        FormatToString("%s\\Unpack\\%s\\%s", folders.locale.c_str(), language, name.c_str()),
        FormatToString("%s\\Unpack\\%s", folders.locale.c_str(), name.c_str()),
        FormatToString("%s\\Unpack\\%s\\%s", folders.global.c_str(), language, name.c_str()),
        FormatToString("%s\\Unpack\\%s", folders.global.c_str(), name.c_str()),
        FormatToString("%s\\%s", folders.base.c_str(), name.c_str()),
    };
    for (const std::string& candidate : candidates)
    {
        // Any result other than not found ends the search, not just one particular kind of hit.
        if (KFileHasFile(archive, candidate.c_str(), 0, nullptr) != k_lookupNotFound)
        {
            return candidate;
        }
    }
    return {};
}

void CheckFilenameCase(const std::string& name, const std::string& path)
{
    if (s_skipCaseWarnings)
    {
        return;
    }
    // The file layer finds a miscased name the way the Mac did, so the spelling on disk comes
    // from it: the system alone would not find the file at all.
    Velmoran::File::NativePath spelled;
    if (!Velmoran::File::TranslatePath(ToNativePath(path).c_str(), Velmoran::File::k_systemPathLimit, &spelled))
    {
        return;
    }
    char resolved[PATH_MAX];
    if (!realpath(spelled.text, resolved))
    {
        return;
    }
    const std::string actual = resolved;
    // Guards the subtraction below, which would wrap for a name longer than the path and make
    // substr throw.
    if (actual.size() < name.size())
    {
        return;
    }
    const std::string tail = actual.substr(actual.size() - name.size());
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
    {
        // Either separator matches the other, so "images\a.htm" agrees with "images/a.htm", while
        // "Images\a.htm" differs at its first letter and leads to the warning.
        const bool separators = (name[i] == '/' || name[i] == '\\') && (tail[i] == '/' || tail[i] == '\\');
        same = separators || name[i] == tail[i];
    }
    if (same)
    {
        return;
    }
    const InstallerStatus warning(
        k_severityWarning, FormatToString("A problem with filename case has been detected. The data references a file "
                                          "named \"%s\", but the actual filename is \"%s\".",
                                          name.c_str(), ToInternalPath(tail).c_str()));
    // Answer 2 is the second button, "Skip Warnings"; any other answer leaves later warnings on.
    if (ShowMessage(warning, FormatLocalized("{UnableToLoadData}"), FormatLocalized("{OK}"), "Skip Warnings", 1) == 2)
    {
        s_skipCaseWarnings = true;
    }
}

std::string ResolveResource(const std::string& name, InstallerStatus& status)
{
    // Unpacking comes before the search so that a file just written to the temporary data folder
    // can be found. An error does not stop the search, since a copy beside the installer may still
    // serve.
    status = EnsureResourceUnpacked(name);
    const std::string installer = GetInstallerFolder();
    const std::string& temporary = GetTemporaryDataFolder();
    const std::string language = InstallerGetLanguage();
    // An empty folder (start-up has not run, or the temporary data folder could not be made)
    // would look the bare name up against the working directory.
    std::vector<std::string> candidates;
    if (!installer.empty())
    {
        // The order is the precedence: for "a.htm" in English, "English/a.htm" beside the
        // installer is tried before "a.htm" there, and both before the unpacked copies. The folder
        // texts are joined without adding a separator, so they must end in one.
        candidates.push_back(installer + language + "/" + name);
        candidates.push_back(installer + name);
    }
    if (!temporary.empty())
    {
        candidates.push_back(temporary + language + "/" + name);
        candidates.push_back(temporary + name);
    }
    for (const std::string& candidate : candidates)
    {
        if (Velmoran::File::IsFile(candidate.c_str()))
        {
            CheckFilenameCase(name, candidate);
            return ToNativePath(candidate);
        }
    }
    // A missing file shows only as the unchanged name, not as an empty result.
    return name;
}
