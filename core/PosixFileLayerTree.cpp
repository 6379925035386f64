// The POSIX layer's requests that shape the tree by name: new folders, moves, copies, attribute
// changes, and absolute paths. The layer's table and its other requests are in PosixFileLayer.cpp.
#include "core/PosixFileLayer.h"
#include "core/PosixFileLayerInternal.h"
#include "core/PosixFileLayerSharedInternal.h"

#include "core/ContainedPath.h"
#include "core/Descriptor.h"
#include "core/Error.h"
#include "core/File.h"
#include "core/FolderNameCacheInternal.h"
#include "core/Memory.h"
#include "core/PosixPath.h"
#include "platform/ResourceFork.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Velmoran::File
{

using namespace PosixShared;

// ---- Directories, moves and copies ----

namespace
{

constexpr uint32_t k_copyChunk = 0xA00000;

bool DeleteThroughTop(const char* path)
{
    FileStackRequest request = TopRequest(k_opDelete, path);
    return Dispatch(&request);
}

bool CopyThroughTop(const char* from, const char* to)
{
    FileStackRequest request = TopRequest(k_opCopy, from);
    request.secondPath = to;
    return Dispatch(&request);
}

int SystemRenameNoReplace(int fromFolder, const char* from, int toFolder, const char* to)
{
    return renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE);
}

std::atomic<PosixInternal::RenameFunction> s_renameNoReplace{SystemRenameNoReplace};

} // namespace

void PosixInternal::SetRenameNoReplaceForTesting(RenameFunction function)
{
    s_renameNoReplace = function ? function : SystemRenameNoReplace;
}

namespace
{

// Renames without ever replacing what is at the destination; 0 or the errno of the failure. A
// check before a plain rename would leave a window in which another writer's object is lost, so
// the test is the kernel's own: the no-replace rename, or, on a file system that refuses that
// flag, a second name made with link (which fails on an existing name) and the old one removed.
// A folder cannot take a second name; there, and where links are refused too, the checked rename
// is the best left.
int MoveNoReplace(const ChangeFolder& source, const ChangeFolder& destination)
{
    const int fromFolder = source.Folder();
    const int toFolder = destination.Folder();
    const char* from = source.Name();
    const char* to = destination.Name();
    if (s_renameNoReplace.load()(fromFolder, from, toFolder, to) == 0)
        return 0;
    int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return error;
    struct stat status;
    if (fstatat(fromFolder, from, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(status.st_mode))
    {
        if (linkat(fromFolder, from, toFolder, to, 0) == 0)
        {
            if (unlinkat(fromFolder, from, 0) == 0)
                return 0;
            error = errno;
            unlinkat(toFolder, to, 0);
            return error;
        }
        if (errno == EEXIST || errno == EXDEV || errno == ENOENT)
            return errno;
    }
    if (fstatat(toFolder, to, &status, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return renameat(fromFolder, from, toFolder, to) == 0 ? 0 : errno;
}

bool SameObject(const char* first, const char* second)
{
    struct stat a;
    struct stat b;
    return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The kernel may move the bytes itself only when nothing above this layer would see them: both
// ends are plain files of one file system, neither streamed nor a fork, and no layer takes the
// positioned reads and writes that the copy would otherwise send through the top.
bool CanCopyInKernel(FileHandle* source, FileHandle* destination)
{
    const FileStackLayer* top = GetTopLayer();
    const auto& posix = s_posixLayerTemplate.operations;
    if (!top || top->operations[OperationIndex(k_opReadAt)] != posix[OperationIndex(k_opReadAt)] ||
        top->operations[OperationIndex(k_opWriteAt)] != posix[OperationIndex(k_opWriteAt)] ||
        IsStreamed(source) || IsStreamed(destination) || source->forkOffset != 0 ||
        destination->forkOffset != 0)
        return false;
    struct stat from;
    struct stat to;
    return fstat(source->descriptor, &from) == 0 && fstat(destination->descriptor, &to) == 0 &&
           S_ISREG(from.st_mode) && S_ISREG(to.st_mode) && from.st_dev == to.st_dev;
}

// Copies [from, end) while the kernel manages it and answers how far it got; the read and write
// loop does the rest, so a failure here is met again there and reported as usual.
int64_t CopyInKernel(FileHandle* source, FileHandle* destination, int64_t from, int64_t end)
{
    destination->infoCurrent = 0;
    off_t to = from;
    while (from < end)
    {
        size_t count = static_cast<size_t>(std::min<int64_t>(end - from, k_copyChunk));
        ssize_t moved = copy_file_range(source->descriptor, &from, destination->descriptor, &to, count, 0);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved <= 0)
            break;
    }
    return from;
}

// A hole of the source reads as zeros, and a new destination reads as zeros where nothing was
// written: the holes are left unwritten, so a sparse file stays sparse. Only the file's own
// bytes on both ends tell their holes so; a streamed file's or a fork's do not.
bool CanSkipHoles(FileHandle* source, FileHandle* destination)
{
    return !IsStreamed(source) && !IsStreamed(destination) && source->forkOffset == 0 &&
           destination->forkOffset == 0;
}

// The next stretch at or after `offset` that holds data, [*begin, *end); false when none is left.
// A file system that cannot tell its holes makes the rest one stretch.
bool NextData(FileHandle* source, bool skipHoles, int64_t offset, int64_t size, int64_t* begin, int64_t* end)
{
    *begin = offset;
    *end = size;
    if (!skipHoles || offset >= size)
        return offset < size;
    const off_t data = lseek(source->descriptor, offset, SEEK_DATA);
    if (data < 0)
        return errno != ENXIO; // ENXIO: nothing but a hole from here on
    if (data >= size)
        return false;
    const off_t hole = lseek(source->descriptor, data, SEEK_HOLE);
    *begin = data;
    *end = hole > data && hole < size ? hole : size;
    return true;
}

bool CopyLink(int sourceFolder, const char* name, const std::string& to)
{
    char target[PATH_MAX];
    const ssize_t length = readlinkat(sourceFolder, name, target, sizeof target - 1);
    if (length < 0)
        return false;
    target[length] = 0;
    return symlink(target, to.c_str()) == 0;
}

// A copy belongs to whoever made it. Set-user-id and set-group-id bits granted the source's
// owner and group; on a copy that has another owner or group they would grant the mover's, so
// they go, as a plain copy drops them.
mode_t ModeForCopy(const struct stat& source, const struct stat& copy)
{
    mode_t mode = source.st_mode & 07777;
    if (copy.st_uid != source.st_uid || copy.st_gid != source.st_gid)
        mode &= ~(S_ISUID | S_ISGID);
    return mode;
}

// The files of one tree copy that have several names, by the source's device and inode: a
// later name of one is made a link to its first copy, so the copy keeps one file, not several.
using CopiedFiles = std::map<std::pair<dev_t, ino_t>, std::string>;

bool CopyTreeFile(const std::string& source, const std::string& target, const struct stat& status,
                  CopiedFiles& copied)
{
    const auto key = std::make_pair(status.st_dev, status.st_ino);
    if (status.st_nlink > 1)
    {
        const auto first = copied.find(key);
        if (first != copied.end())
            return link(first->second.c_str(), target.c_str()) == 0;
    }
    struct stat made;
    if (!CopyThroughTop(source.c_str(), target.c_str()) || lstat(target.c_str(), &made) != 0 ||
        chmod(target.c_str(), ModeForCopy(status, made)) != 0)
        return false;
    if (status.st_nlink > 1)
        copied.emplace(key, target);
    return true;
}

// A folder cannot be renamed onto another volume: its tree is made again in `to`, a folder just
// made. Folders and links are made anew and never followed, files are copied through the top of
// the stack, and each keeps the source's permission bits. A folder gets its own bits once it is
// filled, so a read-only one can still be filled.
bool FillCopy(const std::string& from, const std::string& to, mode_t mode, CopiedFiles& files)
{
    const int folder = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = folder >= 0 ? fdopendir(folder) : nullptr;
    if (!listing)
    {
        if (folder >= 0)
            close(folder);
        return false;
    }
    bool copied = true;
    for (;;)
    {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (!entry)
        {
            copied = errno == 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string source = from + "/" + entry->d_name;
        const std::string target = to + "/" + entry->d_name;
        struct stat status;
        if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            copied = false;
        else if (S_ISDIR(status.st_mode))
            copied = mkdir(target.c_str(), 0700) == 0 && FillCopy(source, target, status.st_mode, files);
        else if (S_ISLNK(status.st_mode))
            copied = CopyLink(folder, entry->d_name, target);
        else if (S_ISREG(status.st_mode))
            copied = CopyTreeFile(source, target, status, files);
        else
            copied = false; // a device, pipe or socket has no bytes to copy
        if (!copied)
            break;
    }
    closedir(listing);
    return copied && chmod(to.c_str(), mode & 07777) == 0;
}

// The folder that names lead to from `top`, one level at a time with never more than two
// descriptors open, no link followed; no names: `top` itself, not owned.
class FolderBelow
{
public:
    FolderBelow(int top, const std::vector<std::string>& names, size_t count) : m_folder(top)
    {
        for (size_t i = 0; i < count && m_folder >= 0; ++i)
        {
            m_owned.Reset(openat(m_folder, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            m_folder = m_owned.Get();
        }
    }
    int Get() const { return m_folder; }

private:
    Descriptor m_owned;
    int m_folder;
};

// Removes a folder that a failed copy made, and all it holds. The copy failed perhaps for want of
// descriptors, one per level it held open, so the removal holds a few whatever the depth: it goes
// down one level at a time and, to remove an emptied folder, walks again from `parent` to the
// folder above it. Every step is by descriptor, so the copy goes as deep as its paths let it, where
// a removal by path would give up sooner. Nothing below is followed; a read-only folder of the copy
// is opened up first, since the copy is ours to remove. A folder that cannot be emptied stays, and
// so do the folders above it; the rest goes.
bool RemoveCopy(int parent, const char* name)
{
    // From parent down to the folder at hand, each level with the folders inside it still to go.
    struct Level
    {
        std::string name;
        bool listed = false;
        std::vector<std::string> folders;
    };
    std::vector<Level> levels(1);
    levels[0].name = name;
    const auto walk = [&](size_t count)
    {
        std::vector<std::string> names;
        for (size_t i = 0; i < count; ++i)
            names.push_back(levels[i].name);
        return FolderBelow(parent, names, count);
    };
    bool removed = true;
    while (!levels.empty())
    {
        Level& level = levels.back();
        if (!level.listed)
        {
            level.listed = true;
            const FolderBelow folder = walk(levels.size());
            if (folder.Get() < 0)
            {
                removed = false;
                levels.pop_back();
                continue;
            }
            (void)fchmod(folder.Get(), S_IRWXU); // a folder that stays read-only fails its emptying below
            std::vector<std::string> entries;
            if (DIR* listing = fdopendir(dup(folder.Get())))
            {
                while (const dirent* entry = readdir(listing))
                    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
                        entries.emplace_back(entry->d_name);
                closedir(listing);
            }
            else
                removed = false;
            for (std::string& entry : entries)
            {
                struct stat status;
                if (fstatat(folder.Get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                    removed = false;
                else if (S_ISDIR(status.st_mode))
                    level.folders.push_back(std::move(entry));
                else
                    removed = unlinkat(folder.Get(), entry.c_str(), 0) == 0 && removed;
            }
        }
        if (!level.folders.empty())
        {
            Level inside;
            inside.name = std::move(level.folders.back());
            level.folders.pop_back();
            levels.push_back(std::move(inside)); // `level` is not used past this
            continue;
        }
        const FolderBelow above = walk(levels.size() - 1);
        removed = above.Get() >= 0 && unlinkat(above.Get(), level.name.c_str(), AT_REMOVEDIR) == 0 && removed;
        levels.pop_back();
    }
    return removed;
}

// Nothing is replaced: a destination already there fails the move before anything is copied. A
// copy that fails part-way is removed.
bool CopyTreeAcross(const char* from, const ChangeFolder& destination, const char* to, mode_t mode)
{
    if (mkdirat(destination.Folder(), destination.Name(), 0700) != 0)
        return Fail(k_codeFailed);
    CopiedFiles files;
    if (FillCopy(from, to, mode, files))
        return true;
    (void)RemoveCopy(destination.Folder(), destination.Name()); // what stays is named by no error
    return Fail(k_codeFailed);
}

std::string_view FolderPart(const char* path)
{
    std::string_view text(path);
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    const size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash + 1);
}

// A sidecar is rare, and renaming one that is not there costs a failing call for every move. The
// destination's translation has mostly just searched the folder both names share, so the folder's
// cached listing, brought up to date after the file's own rename, tells whether one is there as
// surely as the rename would; elsewhere the rename itself asks.
bool SidecarMayExist(const NativePath& from, const NativePath& to, const ChangeFolder& source)
{
    if (!to.folderSearched || FolderPart(from.text) != FolderPart(to.text))
        return true;
    return PosixInternal::HasExactNameInFolder(to.folder, source.Sibling("._").c_str()) != 0;
}

} // namespace

bool PosixShared::PosixCreateDirectory(FileStackLayer*, FileStackRequest* request)
{
    NativePath path;
    if (!TranslatePath(request->path, k_posixPathLimit, &path))
        return false;
    // The third argument asks for a new folder: one already there (a folder or not) fails the
    // call, so that nobody else's folder is taken for ours.
    bool exclusive = request->extra != 0;
    const bool recursive = request->recursive != 0;
    // The folders on the way (made when recursive) and the new one are reached by descriptor, so
    // none of them is made through a link that leads out of the guarded folder.
    ChangeFolder at;
    if (!OpenForChange(path.text, &at, recursive))
    {
        if (at.Result() == k_changeFolderOutside)
            return false;
        if (at.Error() == EINVAL && !exclusive && KindThroughTop(path.text) == k_kindFolder)
            return true; // the root, or a path ending in "." or ".."
        return Fail(recursive || at.Error() == EEXIST ? k_codeFailed : CodeFromErrno(at.Error()));
    }
    if (mkdirat(at.Folder(), at.Name(), 0777) == 0)
        return true;
    const int error = errno;
    // EEXIST is fine when the folder was there (or another thread made it), not when a file is.
    if (error == EEXIST && !exclusive && KindThroughTop(path.text) == k_kindFolder)
        return true;
    return Fail(error == EEXIST || recursive ? k_codeFailed : CodeFromErrno(error));
}

bool PosixShared::PosixMove(FileStackLayer*, FileStackRequest* request)
{
    NativePath from;
    NativePath to;
    // The source must exist, so it is taken as spelled and looked up only when the move fails
    // for want of it. A destination name that differs only in case is the same name to the game;
    // the no-replace rename refuses an exact one by itself, so only a name of another spelling
    // needs the folder's listing, which the folder the walk opened names.
    if (!TranslateSpelling(request->path, k_posixPathLimit, &from) ||
        !TranslateSpelling(request->secondPath, k_posixPathLimit, &to))
        return false;
    ChangeFolder source;
    ChangeFolder destination;
    const bool exact = request->extra == k_moveExactNames;
    LastName last = LastName::k_unknown;
    if (OpenForChange(to.text, &destination) && exact)
    {
        // Asked only for what the folder's listing tells of a sidecar: the name stays as written.
        // A folder the cache holds already needs no question before the move.
        struct stat status;
        if (destination.Status(&status) && PosixInternal::IsFolderCached(status))
        {
            to.folderSearched = true;
            to.folder = status;
        }
        else
        {
            NativePath probe = to;
            MatchLastName(&probe, destination);
            to.folderSearched = probe.folderSearched;
            to.folder = probe.folder;
        }
        last = LastName::k_asWritten;
    }
    else if (destination.IsOpen())
        last = MatchLastName(&to, destination);
    else if (exact)
        return destination.Result() == k_changeFolderOutside ? false : Fail(k_codeFailed);
    else if (destination.Result() == k_changeFolderOutside)
        return false;
    if (last == LastName::k_ambiguous)
        return Fail(k_codeFailed);
    if (last != LastName::k_asWritten)
    {
        if (last == LastName::k_unknown && !ResolveCase(&to))
            return Fail(k_codeFailed);
        if (!OpenForChange(to.text, &destination) && destination.Result() == k_changeFolderOutside)
            return false;
    }
    bool spelled = true;
    bool rewalked = false;
    int error = 0;
    for (;;)
    {
        // A move within one folder (a temporary name taking its final one) walks that folder once.
        const bool opened =
            (source.ShareFolder(destination, from.text) || OpenForChange(from.text, &source)) && destination.IsOpen();
        if (!opened && source.Result() == k_changeFolderOutside)
            return false;
        error = opened ? MoveNoReplace(source, destination) : ENOENT;
        // A kept folder removed since its walk is walked again, once. Both ends are forgotten,
        // whichever of them was kept.
        const auto forgetBoth = [&] {
            const bool sourceKept = KeptWalks::Forget(source);
            const bool destinationKept = KeptWalks::Forget(destination);
            return sourceKept || destinationKept;
        };
        if (opened && error == ENOENT && !rewalked && forgetBoth())
        {
            rewalked = true;
            if (!OpenForChange(to.text, &destination) && destination.Result() == k_changeFolderOutside)
                return false;
            continue;
        }
        const bool sourceMayBeMisspelled =
            !exact && (opened ? error == ENOENT || error == ENOTDIR : !source.IsOpen());
        if (!spelled || !sourceMayBeMisspelled)
            break;
        const std::string written = from.text;
        spelled = false;
        if (!ResolveCase(&from))
            return Fail(k_codeFailed);
        if (written == from.text)
            break;
    }
    if (error == 0)
    {
        KeptWalks::ForgetAt(source, from.text);
        const bool oneFolder = to.folderSearched && FolderPart(from.text) == FolderPart(to.text);
        if (!(oneFolder && DeferSidecarMove(to.folder, from.text, to.text)) && SidecarMayExist(from, to, source))
            MoveSidecar(source, destination);
        return true;
    }
    if (error != EXDEV)
        return Fail(k_codeFailed);
    struct stat status;
    const bool folder =
        fstatat(source.Folder(), source.Name(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    if (folder ? !CopyTreeAcross(from.text, destination, to.text, status.st_mode) : !CopyThroughTop(from.text, to.text))
        return false;
    char fromSidecar[PATH_MAX];
    char toSidecar[PATH_MAX];
    bool sidecar = Platform::ResourceForkSidecarPath(from.text, fromSidecar, sizeof fromSidecar) &&
                   Platform::ResourceForkSidecarPath(to.text, toSidecar, sizeof toSidecar) &&
                   fstatat(source.Folder(), source.Sibling("._").c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (sidecar && !CopyThroughTop(fromSidecar, toSidecar))
    {
        if (folder)
            (void)RemoveCopy(destination.Folder(), destination.Name());
        else
            DeleteThroughTop(to.text);
        return Fail(k_codeFailed);
    }
    if (folder)
    {
        // The copy is whole by now. A source the removal could only empty in part keeps what is
        // left of it and the copy stays, so the move fails without losing anything: removing the
        // copy as well would lose what the removal took.
        if (!RemoveDirectoryTree(from.text))
            return Fail(k_codeFailed);
        if (sidecar)
            DeleteThroughTop(fromSidecar);
        return true;
    }
    // Reporting success while the source is still there would leave two objects.
    if (!DeleteThroughTop(from.text))
    {
        DeleteThroughTop(to.text);
        return Fail(k_codeFailed);
    }
    return true;
}

bool PosixShared::PosixCopy(FileStackLayer*, FileStackRequest* request)
{
    NativePath from;
    NativePath to;
    if (!TranslatePath(request->path, k_posixPathLimit, &from) ||
        !TranslatePath(request->secondPath, k_posixPathLimit, &to))
        return false;
    // Truncating the destination would empty the source, and the failed copy would then delete it.
    if (SameObject(from.text, to.text))
        return Fail(k_codeFailed);
    FileStackRequest openSource = TopRequest(k_opOpen, from.text);
    openSource.mode = k_modeReadExisting;
    if (!Dispatch(&openSource))
        return Fail(k_codeNotFound);
    FileHandle* source = openSource.handle;
    FileStackRequest openDestination = TopRequest(k_opOpen, to.text);
    openDestination.mode = request->overwrite ? k_modeCreateForWrite : k_modeCreateNewForWrite;
    if (!Dispatch(&openDestination))
    {
        const int32_t code =
            GetLastErrorCode() == k_codeOutsideFolder ? k_codeOutsideFolder : k_codeOpenRefused;
        CloseQuietly(source);
        return Fail(code);
    }
    FileHandle* destination = openDestination.handle;
    const int64_t size = GetHandleFileInfoPtr(source)->size;
    bool result = size >= 0;
    const bool inKernel = size > 0 && CanCopyInKernel(source, destination);
    const bool skipHoles = size > 0 && CanSkipHoles(source, destination);
    uint8_t* buffer = nullptr;
    const uint32_t chunk = size < k_copyChunk ? static_cast<uint32_t>(std::max<int64_t>(size, 0)) : k_copyChunk;
    int64_t offset = 0;
    int64_t end = 0;
    int64_t filled = 0; // where the last stretch of data ended
    while (result && NextData(source, skipHoles, offset, size, &offset, &end))
    {
        filled = end;
        if (inKernel)
            offset = CopyInKernel(source, destination, offset, end);
        while (offset < end)
        {
            if (!buffer)
                buffer = static_cast<uint8_t*>(Memory::Allocate(chunk));
            const int64_t remaining = end - offset;
            uint32_t count = remaining < chunk ? static_cast<uint32_t>(remaining) : chunk;
            if (!ReadAt(source, buffer, offset, &count, 0) || count == 0 ||
                !WriteAt(destination, buffer, offset, &count, 0))
            {
                result = false;
                break;
            }
            offset += count;
        }
    }
    Memory::Free(buffer);
    // A hole at the end takes no write: the length says where the file ends.
    if (result && filled < size)
        result = SetEOF(destination, size, k_originBegin);
    CloseQuietly(source);
    // The last write of the copy may only fail at the close.
    if (!Close(destination))
        result = false;
    if (!result)
    {
        int32_t code = GetLastErrorCode();
        DeleteThroughTop(to.text);
        SetLastErrorCode(code);
    }
    return result;
}

// ---- Paths and attributes ----

namespace
{

constexpr uint32_t k_maskModificationTime = 0x08000000;
constexpr uint32_t k_maskReadOnly = 0x20000000;

// Splits at separators; records whether the path ended in one.
std::vector<std::string> SplitComponents(const std::string& path, size_t start, bool* trailing)
{
    std::vector<std::string> parts;
    std::string current;
    for (size_t i = start; i < path.size(); ++i)
    {
        if (path[i] == '/')
        {
            parts.push_back(current);
            current.clear();
        }
        else
            current += path[i];
    }
    *trailing = !path.empty() && path.size() > start && path.back() == '/';
    if (!*trailing)
        parts.push_back(current);
    return parts;
}

std::string Normalise(const std::string& path)
{
    size_t rootLength = 0;
    while (rootLength < path.size() && rootLength < 2 && path[rootLength] == '/')
        ++rootLength;
    bool trailing = false;
    std::vector<std::string> parts = SplitComponents(path, rootLength, &trailing);
    std::vector<std::string> kept;
    for (size_t i = 0; i < parts.size(); ++i)
    {
        const std::string& part = parts[i];
        bool last = i + 1 == parts.size() && !trailing;
        if (part.empty())
            continue;
        if (part == "." && !last)
            continue;
        if (part == ".." && !last && !kept.empty() && kept.back() != "..")
        {
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string result = path.substr(0, rootLength);
    for (size_t i = 0; i < kept.size(); ++i)
    {
        if (i)
            result += '/';
        result += kept[i];
    }
    if (trailing && !kept.empty())
        result += '/';
    if (result.size() > 2 && result.compare(result.size() - 2, 2, "/.") == 0)
        result.pop_back();
    return result;
}

// Resolving a prefix of a path and adding the next name resolves as the longer prefix does, and
// no prefix resolves past one that does not: so the path resolves as its longest resolvable
// prefix (each prefix ending at a separator keeps it), with the rest added as written. That
// prefix is sought from the end, one realpath each, rather than resolving every prefix again from
// the root: an existing file costs one walk of its path, a new one two.
std::string ResolveLinks(const std::string& path)
{
    std::vector<size_t> ends; // the end of each prefix, its separator included
    for (size_t start = 0; start < path.size();)
    {
        size_t end = path.find('/', start);
        end = end == std::string::npos ? path.size() : end + 1;
        ends.push_back(end);
        start = end;
    }
    for (size_t k = ends.size(); k-- > 0;)
    {
        std::string candidate = path.substr(0, ends[k]);
        char resolved[PATH_MAX];
        if (realpath(candidate.c_str(), resolved))
        {
            std::string result = resolved;
            if (candidate.back() == '/' && result.back() != '/')
                result += '/';
            return result + path.substr(ends[k]);
        }
    }
    return path;
}

int64_t ClampToSeconds(int64_t time)
{
    constexpr int64_t k_low = -(2147483648LL + k_secondsFrom1970To2000) * k_nanosecondsPerSecond;
    constexpr int64_t k_high = (2147483647LL - k_secondsFrom1970To2000) * k_nanosecondsPerSecond - 1;
    if (time <= k_low)
        return INT32_MIN;
    if (time > k_high)
        return INT32_MAX;
    return (time + k_secondsFrom1970To2000 * k_nanosecondsPerSecond) / k_nanosecondsPerSecond;
}

} // namespace

bool PosixShared::PosixMakeAbsolutePath(FileStackLayer*, FileStackRequest* request)
{
    if (!request->textBuffer || request->textSize < 1 || !request->path)
        return Fail(k_codeFailed);
    std::string work;
    FileStackRequest absolute = TopRequest(k_opIsAbsolutePath, request->path);
    if (!Dispatch(&absolute))
    {
        char directory[PATH_MAX];
        FileStackRequest cwd = TopRequest(k_opGetWorkingDirectory, nullptr);
        cwd.textBuffer = directory;
        cwd.textSize = sizeof directory;
        if (!Dispatch(&cwd))
            return Fail(k_codeFailed);
        work = directory;
        if (work.empty() || work.back() != '/')
            work += '/';
    }
    work += request->path;
    for (char& c : work)
    {
        if (c == '\\')
            c = '/';
    }
    work = Normalise(work);
    if (request->resolve)
        work = ResolveLinks(work);
    // A cut path would name another object.
    if (work.size() + 1 > request->textSize)
    {
        request->textBuffer[0] = 0;
        return Fail(k_codeFailed);
    }
    std::memcpy(request->textBuffer, work.c_str(), work.size() + 1);
    return !work.empty();
}

bool PosixShared::PosixSetAttributes(FileStackLayer*, FileStackRequest* request)
{
    if (!request->info)
        return Fail(k_codeFailed);
    if ((request->attributeMask & k_maskModificationTime) && request->handle)
    {
        int64_t seconds = ClampToSeconds(request->info->modificationTime);
        struct timespec times[2];
        times[0].tv_sec = static_cast<time_t>(seconds);
        times[0].tv_nsec = 0;
        times[1] = times[0];
        if (futimens(request->handle->descriptor, times) != 0)
            return Fail(k_codeFailed);
        request->handle->info.modificationTime = request->info->modificationTime;
        request->attributeMask &= ~k_maskModificationTime;
    }
    if (request->attributeMask & k_maskReadOnly)
    {
        NativePath path;
        ChangeFolder at;
        if (!TranslatePath(request->path, k_posixPathLimit, &path))
            return Fail(k_codeFailed);
        if (!OpenForChange(path.text, &at))
            return at.Result() == k_changeFolderOutside ? false : Fail(k_codeFailed);
        // chmod would change a link's target; a link is an object of its own and is left alone. The
        // object is held by a descriptor of its own, so it cannot turn into a link in between.
        const int object = openat(at.Folder(), at.Name(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        if (object >= 0 && fstat(object, &status) == 0 && !S_ISLNK(status.st_mode))
        {
            mode_t mode = (request->info->attributes & k_attributeReadOnly) ? (status.st_mode & 0xFF6D)
                                                                            : (status.st_mode | 0x92);
            char held[64];
            std::snprintf(held, sizeof held, "/proc/self/fd/%d", object);
            const bool changed = chmod(held, mode & 07777) == 0;
            close(object);
            if (!changed)
                return Fail(k_codeFailed);
            request->attributeMask &= ~k_maskReadOnly;
        }
        else if (object >= 0)
            close(object);
    }
    return request->attributeMask == 0;
}

} // namespace Velmoran::File
