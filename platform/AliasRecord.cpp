/*
 * Makes a small record of a file or folder that can find it again after a move. MakeAliasRecord
 * stores the resolved path with the object's Identity; ResolveAliasRecord checks the bytes, tries
 * the recorded path and otherwise has FindMovedObject search outward from there, with SearchBelow
 * walking each folder tree. Identify fills the identity on both sides, so saved and found objects
 * are compared by the same fields. WriteAliasFile and ResolveAliasFile do the same through a file
 * on disk. A failed resolve leaves the caller's path unchanged.
 */
#include "platform/AliasRecord.h"

#include "platform/ByteOrder.h"
#include "platform/FileReplace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Velmoran::Platform
{

namespace
{

constexpr uint32_t k_flagBirthTime = 1;
// PATH_MAX counts the terminating zero, which the stored length does not.
constexpr size_t k_longestPath = PATH_MAX - 1;

struct Identity
{
    uint16_t kind = 0; // 0: neither a regular file nor a folder
    uint32_t flags = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birthSeconds = 0;
    uint32_t birthNanoseconds = 0;
};

// A link is not followed, so it yields kind 0 and can match no record, since a valid record names
// a file or a folder.
bool Identify(int folder, const char* name, Identity& out)
{
    struct statx info;
    if (statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &info) !=
        0)
        return false;
    out = Identity{};
    if (S_ISREG(info.stx_mode))
        out.kind = k_aliasKindFile;
    else if (S_ISDIR(info.stx_mode))
        out.kind = k_aliasKindFolder;
    out.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    out.inode = info.stx_ino;
    // Not every file system reports a birth time; without the flag the two time fields stay 0 and
    // are not compared.
    if (info.stx_mask & STATX_BTIME)
    {
        out.flags |= k_flagBirthTime;
        out.birthSeconds = info.stx_btime.tv_sec;
        out.birthNanoseconds = info.stx_btime.tv_nsec;
    }
    return true;
}

// Device and inode numbers are reused once an object is gone; the birth time, where both sides
// know it, tells a newcomer from the object itself.
bool IsRecordedObject(const Identity& found, const Identity& wanted)
{
    if (found.kind != wanted.kind || found.device != wanted.device || found.inode != wanted.inode)
        return false;
    if ((found.flags & wanted.flags & k_flagBirthTime) == 0)
        return true;
    return found.birthSeconds == wanted.birthSeconds && found.birthNanoseconds == wanted.birthNanoseconds;
}

std::string ParentOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "/a/b" gives "/a"; "/a" and "/" both give "/", so a caller that climbs must stop there
    // itself.
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string Join(const std::string& folder, const char* name)
{
    std::string path = folder;
    if (path != "/")
        path += '/';
    path += name;
    return path;
}

struct DirCloser
{
    void operator()(DIR* directory) const { closedir(directory); }
};

// Breadth first below `top`, on the wanted volume only, never through a link, leaving out the
// folder `skip` (searched already). 1 found, 0 not there, -1 the budget ran out.
int SearchBelow(const std::string& top, const std::string& skip, const Identity& wanted, uint32_t& budget,
                std::string& found)
{
    std::deque<std::string> folders{top};
    while (!folders.empty())
    {
        std::string folder = std::move(folders.front());
        folders.pop_front();
        // A folder that cannot be opened is passed over and the search goes on. O_NOFOLLOW refuses
        // one that has become a link since it was queued.
        int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        std::unique_ptr<DIR, DirCloser> directory(fdopendir(descriptor));
        if (!directory)
        {
            // fdopendir takes over the descriptor only when it succeeds; from then on closedir
            // closes it.
            close(descriptor);
            continue;
        }
        while (dirent* entry = readdir(directory.get()))
        {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            // Each entry costs one, match or not, so the limit bounds the entries looked at and
            // not the number of folders.
            if (budget == 0)
                return -1;
            --budget;
            // The entry's own inode number and type spare a look at every file that cannot match.
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN && entry->d_ino != 0 &&
                entry->d_ino != wanted.inode)
                continue;
            Identity identity;
            if (!Identify(dirfd(directory.get()), entry->d_name, identity))
                continue;
            std::string path = Join(folder, entry->d_name);
            if (path.size() > k_longestPath)
                continue;
            if (IsRecordedObject(identity, wanted))
            {
                found = path;
                return 1;
            }
            if (identity.kind == k_aliasKindFolder && identity.device == wanted.device && path != skip)
                folders.push_back(std::move(path));
        }
    }
    return 0;
}

// A moved object is usually near its old place: search the nearest folder that still exists,
// then each folder above it, until the volume ends or the budget does.
bool FindMovedObject(const std::string& recordedPath, const Identity& wanted, std::string& found)
{
    std::string folder = ParentOf(recordedPath);
    Identity identity;
    // With /a/b/c/f recorded and /a/b/c gone, this stops at /a/b. The loop further down then
    // searches /a/b, next /a without /a/b, then / without /a, as long as the volume stays the
    // same.
    while (!(Identify(AT_FDCWD, folder.c_str(), identity) && identity.kind == k_aliasKindFolder))
    {
        if (folder == "/")
            return false;
        folder = ParentOf(folder);
    }
    // One budget serves all levels; climbing does not renew it.
    uint32_t budget = k_aliasSearchLimit;
    std::string searched;
    // If the nearest existing folder is already on another volume, as when the old one is not
    // mounted, nothing is searched.
    while (identity.device == wanted.device)
    {
        int result = SearchBelow(folder, searched, wanted, budget, found);
        if (result != 0)
            return result > 0;
        if (folder == "/")
            return false;
        searched = folder;
        folder = ParentOf(folder);
        if (!Identify(AT_FDCWD, folder.c_str(), identity))
            return false;
    }
    return false;
}

} // namespace

bool MakeAliasRecord(const char* path, std::vector<uint8_t>& record)
{
    if (path == nullptr || path[0] == 0)
    {
        errno = EINVAL;
        return false;
    }
    // realpath follows links, so the record describes the target and holds an absolute path. It
    // allocates the text with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> absolute(realpath(path, nullptr), &std::free);
    if (!absolute)
        return false;
    size_t length = std::strlen(absolute.get());
    Identity identity;
    if (!Identify(AT_FDCWD, absolute.get(), identity))
        return false;
    if (identity.kind == 0 || length > k_longestPath)
    {
        errno = identity.kind == 0 ? EINVAL : ENAMETOOLONG;
        return false;
    }
    // Numbers are big-endian at fixed offsets that must match those in ResolveAliasRecord. The
    // path follows the header without a terminating zero, so a 10-byte path makes a record of
    // k_aliasHeaderSize + 10 bytes.
    record.assign(k_aliasHeaderSize + length, 0);
    uint8_t* p = record.data();
    StoreBig32(p, k_aliasMagic);
    StoreBig16(p + 4, k_aliasVersion);
    StoreBig16(p + 6, identity.kind);
    StoreBig32(p + 8, identity.flags);
    StoreBig64(p + 12, identity.device);
    StoreBig64(p + 20, identity.inode);
    StoreBig64(p + 28, static_cast<uint64_t>(identity.birthSeconds));
    StoreBig32(p + 36, identity.birthNanoseconds);
    StoreBig32(p + 40, static_cast<uint32_t>(length));
    std::memcpy(p + k_aliasHeaderSize, absolute.get(), length);
    return true;
}

bool ResolveAliasRecord(const uint8_t* record, size_t size, std::string& path)
{
    if (record == nullptr || size < k_aliasHeaderSize || LoadBig32(record) != k_aliasMagic ||
        LoadBig16(record + 4) != k_aliasVersion)
        return false;
    Identity wanted;
    wanted.kind = LoadBig16(record + 6);
    wanted.flags = LoadBig32(record + 8);
    wanted.device = LoadBig64(record + 12);
    wanted.inode = LoadBig64(record + 20);
    wanted.birthSeconds = static_cast<int64_t>(LoadBig64(record + 28));
    wanted.birthNanoseconds = LoadBig32(record + 36);
    uint32_t length = LoadBig32(record + 40);
    const char* text = reinterpret_cast<const char*>(record + k_aliasHeaderSize);
    // The length must account for every byte after the header; the size test above keeps that
    // subtraction from wrapping. A zero inside the path would cut it short as a C string.
    if ((wanted.kind != k_aliasKindFile && wanted.kind != k_aliasKindFolder) || length == 0 ||
        length > k_longestPath || length != size - k_aliasHeaderSize || text[0] != '/' ||
        std::memchr(text, 0, length) != nullptr)
        return false;
    std::string recorded(text, length);
    Identity there;
    // Only the kind is compared, not the inode: a file replaced at the same path still resolves
    // there, even if the original has moved elsewhere.
    if (Identify(AT_FDCWD, recorded.c_str(), there) && there.kind == wanted.kind)
    {
        path = recorded;
        return true;
    }
    return FindMovedObject(recorded, wanted, path);
}

bool WriteAliasFile(const char* objectPath, const char* aliasPath)
{
    std::vector<uint8_t> record;
    if (aliasPath == nullptr)
    {
        errno = EINVAL;
        return false;
    }
    return MakeAliasRecord(objectPath, record) && ReplaceFile(aliasPath, record.data(), record.size(), 0644);
}

bool ResolveAliasFile(const char* aliasPath, std::string& path)
{
    if (aliasPath == nullptr)
        return false;
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then turns away.
    int file = open(aliasPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return false;
    struct stat info;
    std::vector<uint8_t> record;
    bool read = fstat(file, &info) == 0 && S_ISREG(info.st_mode) &&
                info.st_size <= static_cast<off_t>(k_aliasHeaderSize + k_longestPath);
    if (read)
    {
        record.resize(static_cast<size_t>(info.st_size));
        read = ReadExactly(file, record.data(), record.size());
    }
    close(file);
    return read && ResolveAliasRecord(record.data(), record.size(), path);
}

} // namespace Velmoran::Platform
