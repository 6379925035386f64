#include "installer/services/FileUtilities.h"

#include "core/Error.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "installer/services/FormatLocalized.h"
#include "installer/services/KRegCompat.h"
#include "installer/services/StringUtilities.h"

#include <fcntl.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr uint32_t k_pathSize = 1024;

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Links are reported as files and the walked folder itself must not be one, so no walk here
// ever reaches outside the tree it was given.
constexpr uint32_t k_walkFlags = Velmoran::File::k_processDirLinksAsFiles | Velmoran::File::k_processDirFolderNotLink;

struct LevelEntries
{
    std::string prefix;
    std::vector<std::string> files;
    std::vector<std::string> folders;
};

bool CollectEntry(const Velmoran::File::ProcessDirRecord* record)
{
    auto* level = static_cast<LevelEntries*>(record->context);
    std::string path = level->prefix + record->name;
    (record->folderFlag ? level->folders : level->files).push_back(std::move(path));
    return true;
}

bool IsExistingFile(const std::string& format, const std::string& folder)
{
    return Velmoran::File::IsFile(FormatToString(format.c_str(), folder.c_str()).c_str());
}

} // namespace

std::string GetFolderPart(const char* path)
{
    if (!path)
    {
        return {};
    }
    const char* last = nullptr;
    for (const char* at = path; *at; ++at)
    {
        if (*at == '\\' || *at == '/')
        {
            last = at;
        }
    }
    return last ? ToInternalPath(std::string(path, last + 1)) : std::string();
}

std::string FindExistingAncestor(const std::string& path)
{
    const size_t root = Velmoran::File::GetRootChars(ToNativePath(path).c_str());
    size_t n = path.size();
    while (n > root)
    {
        const std::string prefix = path.substr(0, n);
        if (Velmoran::File::IsDirectory(prefix.c_str()))
        {
            return prefix;
        }
        const size_t last = n >= 2 ? path.find_last_of("\\/", n - 2) : std::string::npos;
        if (last == std::string::npos)
        {
            break;
        }
        n = last + 1;
    }
    return path.substr(0, root);
}

bool IsPathInside(const std::string& path, const std::string& folder, bool strict)
{
    if (folder.empty())
    {
        return false;
    }
    const std::string prefix = IsSeparator(folder.back()) ? folder : folder + '\\';
    if (strict && folder.size() >= path.size())
    {
        return false;
    }
    if (prefix.size() > path.size())
    {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i)
    {
        const char a = path[i];
        const char b = prefix[i];
        if (IsSeparator(a) && IsSeparator(b))
        {
            continue;
        }
        if (std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(b)))
        {
            return false;
        }
    }
    return true;
}

namespace
{

bool NamesSystemFolder(const std::string& internal)
{
    static constexpr const char* k_systemFolders[] = {"\\usr",  "\\etc",  "\\bin", "\\sbin",
                                                      "\\boot", "\\proc", "\\sys", "\\dev"};
    for (const char* folder : k_systemFolders)
    {
        if (IsPathInside(internal, folder, false))
        {
            return true;
        }
    }
    // "/lib", "/lib32", "/lib64", "/libx32" and whatever else of that family the system has.
    if (internal.size() > 4 && Velmoran::String::EqualNoCaseN(internal.c_str(), "\\lib", 4))
    {
        const size_t end = internal.find('\\', 1);
        return end != std::string::npos;
    }
    return false;
}

// The real path of an absolute, normalised native path, as MakeAbsolutePath resolves it. A
// registration asks this for every file of a folder, and realpath reads each component as a link
// again; so the folder's real path is kept for the next file of the same folder while the folder
// text still reaches the same folder object. A folder that turns into a link, or a link that
// changes its target, reaches another object and is resolved afresh. Only a move of the folder
// itself or of an ancestor keeps the object while changing where it lies, and moving anything into
// a system folder takes the rights to change that folder already.
// realFolder: the folder's real path when it was resolved apart from the last component (that
// component is no link), else left empty.
bool ResolveNormalisedPath(const std::string& native, std::string& resolved, std::string* realFolder)
{
    const size_t slash = native.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : native.substr(slash + 1);
    if (slash != std::string::npos && slash > 0 && !name.empty() && name != "." && name != "..")
    {
        // The last component is judged on every call: a link there may lead anywhere.
        char target[1];
        const bool notLink =
            readlink(native.c_str(), target, sizeof target) < 0 && (errno == EINVAL || errno == ENOENT);
        const std::string folder = native.substr(0, slash);
        struct stat status;
        if (notLink && stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        {
            struct RememberedFolder
            {
                std::string text;
                dev_t device = 0;
                ino_t inode = 0;
                std::string real;
            };
            thread_local RememberedFolder s_last;
            if (s_last.text != folder || s_last.device != status.st_dev || s_last.inode != status.st_ino)
            {
                char real[PATH_MAX];
                s_last.text.clear();
                if (realpath(folder.c_str(), real))
                    s_last = RememberedFolder{
                        .text = folder, .device = status.st_dev, .inode = status.st_ino, .real = real};
            }
            if (!s_last.text.empty())
            {
                if (realFolder)
                    *realFolder = s_last.real;
                resolved = s_last.real;
                if (resolved.back() != '/')
                    resolved += '/';
                resolved += name;
                return true;
            }
        }
    }
    char buffer[k_pathSize];
    if (!Velmoran::File::MakeAbsolutePath(native.c_str(), buffer, sizeof buffer, true))
        return false;
    resolved = buffer;
    return true;
}

// Whether any of the forms names a system folder; "//usr" is "/usr".
bool AnyNamesSystemFolder(std::vector<std::string>& forms)
{
    for (std::string& form : forms)
    {
        const size_t first = form.find_first_not_of('\\');
        if (first != std::string::npos && first > 1)
        {
            form.erase(0, first - 1);
        }
        if (NamesSystemFolder(form))
        {
            return true;
        }
    }
    return false;
}

} // namespace

bool IsInSystemFolder(const std::string& path, std::string* realFolder)
{
    if (realFolder)
        realFolder->clear();
    // The text alone is not the folder: "//usr/x", "/./usr/x", "/home/../usr/x" and a link into
    // /usr all name a system folder, so the normalised path is judged, and its real one.
    std::vector<std::string> forms = {ToInternalPath(path)};
    char buffer[k_pathSize];
    if (Velmoran::File::MakeAbsolutePath(ToNativePath(path).c_str(), buffer, sizeof buffer, false))
    {
        forms.push_back(ToInternalPath(buffer));
        std::string resolved;
        if (ResolveNormalisedPath(buffer, resolved, realFolder))
            forms.push_back(ToInternalPath(resolved));
    }
    return AnyNamesSystemFolder(forms);
}

bool IsInSystemFolder(const std::string& path)
{
    return IsInSystemFolder(path, nullptr);
}

bool IsInSystemFolderWithin(const std::string& path, const std::string& realFolder, bool* everyName)
{
    if (everyName)
        *everyName = false;
    std::vector<std::string> forms = {ToInternalPath(path)};
    char buffer[k_pathSize];
    if (realFolder.empty() || !Velmoran::File::MakeAbsolutePath(ToNativePath(path).c_str(), buffer, sizeof buffer, false))
        return IsInSystemFolder(path);
    const std::string native = buffer;
    const size_t slash = native.rfind('/');
    const std::string name = slash == std::string::npos ? std::string() : native.substr(slash + 1);
    if (slash == std::string::npos || slash == 0 || name.empty() || name == "." || name == "..")
        return IsInSystemFolder(path);
    forms.push_back(ToInternalPath(native));
    forms.push_back(ToInternalPath(realFolder.back() == '/' ? realFolder + name : realFolder + '/' + name));
    // Each form is a folder's text, a separator and the name, and a system folder is a prefix that
    // ends in a separator: below a folder other than the root, the name cannot change the answer.
    const std::string& internal = forms.front();
    const size_t separator = internal.find_last_of('\\');
    if (everyName)
        *everyName = realFolder != "/" && separator != std::string::npos &&
                     internal.find_first_not_of('\\') < separator;
    return AnyNamesSystemFolder(forms);
}

std::string GetArchiveDisplayName(KFileArchiveHandle archive)
{
    if (!archive)
    {
        return "<any>";
    }
    char name[k_pathSize] = {};
    if (!KFileGetArchiveName(archive, name, sizeof name) || !name[0])
    {
        return "<unknown>";
    }
    return name;
}

void ReplaceExtension(std::string& path, const char* from, const char* to)
{
    const char* extension = Velmoran::String::FindExtension(path.c_str());
    const size_t position = size_t(extension - path.c_str());
    if (position == path.size() || !Velmoran::String::EqualNoCase(extension, from))
    {
        return;
    }
    path.replace(position, std::string::npos, to);
}

void FixupRegistryPath(std::string&) {}

std::string LoadRegistryPath(const char* key, const char* valueName, uint32_t rootFlags)
{
    std::string result;
    uint32_t size = 0;
    char buffer[k_pathSize] = {};
    if (KRegLoadData(key, valueName, rootFlags, nullptr, 0, &size) && size > 0)
    {
        if (KRegLoadAliasPath(key, valueName, rootFlags, buffer, sizeof buffer))
        {
            result = ToInternalPath(buffer);
        }
    }
    else if (KRegLoadString(key, valueName, rootFlags, buffer, sizeof buffer) && Velmoran::File::Exists(buffer))
    {
        result = ToInternalPath(buffer);
    }
    if (result.empty())
    {
        return result;
    }
    FixupRegistryPath(result);
    if (Velmoran::File::IsDirectory(result.c_str()))
    {
        result = AppendIfMissing(result, '\\');
    }
    if (Velmoran::String::Equal(valueName, "InstallPath"))
    {
        result = StripTrailingSeparators(result);
        char folder[k_pathSize] = {};
        char name[k_pathSize] = {};
        Velmoran::File::SplitPath(result.c_str(), folder, sizeof folder, name, sizeof name);
        if (Velmoran::String::EqualNoCase(Velmoran::String::FindExtension(name), "app"))
        {
            result = folder;
        }
        result = AppendIfMissing(ToInternalPath(result), '\\');
    }
    return result;
}

std::string GetRegistryPath(const char* spec, uint32_t rootFlags)
{
    const std::string key = GetDelimitedField(spec, '/', 0);
    const std::string value = GetDelimitedField(spec, '/', 1);
    return LoadRegistryPath(key.c_str(), value.c_str(), rootFlags);
}

bool IsExpansionLocaleCorrupted(const std::string& folder, const std::string& code)
{
    const std::string locale = FormatToString("%sData\\%s", folder.c_str(), code.c_str());
    return Velmoran::File::IsDirectory(locale.c_str()) &&
           Velmoran::File::IsFile(FormatToString("%sData\\expansion.DRQ", folder.c_str()).c_str()) &&
           !Velmoran::File::IsFile(
               FormatToString("%s\\expansion-locale-%s.DRQ", locale.c_str(), code.c_str()).c_str());
}

int32_t GetCommonArchiveLevel(const std::string& folder)
{
    static const int32_t s_level = [&folder] {
        int32_t level = 1;
        if (IsExistingFile("%sData\\common.DRQ", folder) || IsExistingFile("%s..\\Data\\common.DRQ", folder))
        {
            level = 2;
        }
        if (level == 2 &&
            (IsExistingFile("%sData\\common-2.DRQ", folder) || IsExistingFile("%s..\\Data\\common-2.DRQ", folder)))
        {
            level = 3;
        }
        return level;
    }();
    return s_level;
}

bool CollectTree(const std::string& folder, std::vector<std::string>& files, std::vector<std::string>& folders,
                 int32_t depth)
{
    if (depth <= 0)
    {
        return false;
    }
    LevelEntries level;
    level.prefix = AppendIfMissing(folder, '\\');
    if (!Velmoran::File::ProcessDir(level.prefix.c_str(), &level, CollectEntry, k_walkFlags))
    {
        return false;
    }
    files.insert(files.end(), level.files.begin(), level.files.end());
    folders.insert(folders.end(), level.folders.begin(), level.folders.end());
    for (const std::string& subfolder : level.folders)
    {
        if (!CollectTree(subfolder, files, folders, depth - 1))
        {
            return false;
        }
    }
    return true;
}

std::string WriteRefusalCause(const std::string& path)
{
    // Asked of the system itself: the file stack's open keeps only that it was refused. Never
    // through a link, never waiting on a FIFO, and nothing is changed.
    const int descriptor = open(ToNativePath(path).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor >= 0)
    {
        close(descriptor);
        return "";
    }
    // A file that is not there (any more) has no cause to name.
    return errno == ENOENT ? "" : std::string(" (") + std::strerror(errno) + ")";
}

InstallerStatus MoveFolderTree(const std::string& source, const std::string& destination, bool keepExisting)
{
    const std::string from = AppendIfMissing(source, '\\');
    const std::string to = AppendIfMissing(destination, '\\');
    std::vector<std::string> files;
    std::vector<std::string> folders;
    if (!CollectTree(from, files, folders, k_moveTreeDepth))
    {
        return InstallerStatus(k_severityError,
                               FormatLocalized("{CouldntCreateFolder%s}", ToNativePath(destination).c_str()));
    }
    InstallerStatus result;
    // The destination itself too: a tree of files alone would otherwise have nowhere to go.
    std::vector<std::string> targets = {from};
    targets.insert(targets.end(), folders.begin(), folders.end());
    for (const std::string& folder : targets)
    {
        const std::string counterpart = to + folder.substr(from.size());
        if (!Velmoran::File::IsDirectory(counterpart.c_str()) &&
            !Velmoran::File::CreateDirectory(counterpart.c_str(), true))
        {
            result.Merge(InstallerStatus(k_severityWarning, FormatLocalized("{CouldntCreateFolder%s}",
                                                                            ToNativePath(counterpart).c_str())));
        }
    }
    for (const std::string& file : files)
    {
        const std::string counterpart = to + file.substr(from.size());
        if (keepExisting && Velmoran::File::IsFile(counterpart.c_str()))
        {
            (void)Velmoran::File::Delete(file.c_str());
            continue;
        }
        if (!Velmoran::File::Move(file.c_str(), counterpart.c_str()))
        {
            result.Merge(InstallerStatus(k_severityWarning, FormatLocalized("{CouldntCreateFile%s}",
                                                                            ToNativePath(counterpart).c_str())));
        }
    }
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
    {
        (void)Velmoran::File::RemoveDirectory(folder->c_str());
    }
    (void)Velmoran::File::RemoveDirectory(from.c_str());
    return result;
}

bool IsTrashBesideItsObject(const std::string& path)
{
    constexpr size_t k_trashLength = 6; // ".Trash"
    if (path.size() <= k_trashLength ||
        !Velmoran::String::EqualNoCase(path.c_str() + path.size() - k_trashLength, ".Trash"))
        return false;
    const std::string object = path.substr(0, path.size() - k_trashLength);
    // ".Trash" alone names no object: the folder that holds it is not what it was moved away from.
    if (object.back() == '\\' || object.back() == '/')
        return false;
    bool isLink = false;
    return Velmoran::File::ExistsNoFollow(object.c_str(), &isLink) != Velmoran::File::missing && !isLink;
}

namespace
{

// The name's extension, after its last dot, is exactly `extension`.
bool HasExtension(const std::string& path, const char* extension)
{
    const size_t dot = path.find_last_of('.');
    const size_t separator = path.find_last_of("\\/");
    return dot != std::string::npos && (separator == std::string::npos || dot > separator) &&
           path.compare(dot + 1, std::string::npos, extension) == 0;
}

// What the clean-up may remove by its name: trash only while its object is back in place, since
// until then it may hold that object's only copy.
bool IsLeftover(const std::string& path, const char* extension)
{
    return HasExtension(path, extension) && (std::strcmp(extension, "Trash") != 0 || IsTrashBesideItsObject(path));
}

std::string ParentOf(const std::string& path)
{
    const size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

} // namespace

InstallerStatus DeleteFilesWithExtension(const std::string& folder, const char* extension, int32_t depth)
{
    return DeleteFilesWithExtensions(folder, {extension}, depth);
}

InstallerStatus DeleteFilesWithExtensions(const std::string& folder, std::initializer_list<const char*> extensions,
                                          int32_t depth)
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
    CollectTree(folder, files, folders, depth);
    // One walk serves every extension: a later extension's pass meets what an earlier one deleted
    // only as a failed delete, since a file has one extension and only empty folders go.
    for (const char* extension : extensions)
    {
        // Folders something was removed from: only they may go for being empty, so the install's
        // own new empty folders stay.
        std::set<std::string> emptied;
        for (const std::string& file : files)
        {
            if (IsLeftover(file, extension) && Velmoran::File::Delete(file.c_str()))
                emptied.insert(ParentOf(file));
        }
        // Children come after their parents in the walk's order, so backwards is deepest first.
        // Only empty folders are removed: what a leftover folder holds under other names may be
        // the user's.
        for (auto subfolder = folders.rbegin(); subfolder != folders.rend(); ++subfolder)
        {
            if ((IsLeftover(*subfolder, extension) || emptied.count(*subfolder) != 0) &&
                Velmoran::File::RemoveDirectory(subfolder->c_str()))
            {
                emptied.insert(ParentOf(*subfolder));
            }
        }
    }
    return InstallerStatus();
}

InstallerStatus CheckDiskSpace(const std::string& path, const std::string& name, const char* messageTemplate,
                               uint64_t need)
{
    const uint64_t free = Velmoran::File::GetFreeSpace(FindExistingAncestor(ToNativePath(path)).c_str());
    if (need <= free)
    {
        return InstallerStatus();
    }
    return InstallerStatus(k_severityError, FormatLocalized(messageTemplate, name.c_str(), FormatSize(free, 0).c_str(),
                                                            FormatSize(need, 0).c_str()));
}
