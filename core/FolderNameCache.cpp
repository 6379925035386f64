#include "core/FolderNameCacheInternal.h"

#include "core/Descriptor.h"
#include "core/Lock.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>

namespace Velmoran::File::PosixInternal
{

namespace
{

// Enough for the folders one install works in at a time; the least recently asked goes first,
// also while the names of all of them together pass the second bound (about 100 bytes each).
constexpr size_t k_maximumFolders = 64;
constexpr size_t k_maximumNames = 500000;

constexpr uint32_t k_watchedChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_UNMOUNT | IN_ONLYDIR;

// File systems whose every change passes through this machine's kernel, so that a watch sees it.
bool ChangesAreAllLocal(int descriptor)
{
    struct statfs volume;
    if (fstatfs(descriptor, &volume) != 0)
        return false;
    switch (static_cast<uint32_t>(volume.f_type))
    {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
    case 0x2FC12FC1: // zfs
    case 0x794C7630: // overlay
    case 0x4D44:     // msdos, vfat
    case 0x2011BAB0: // exfat
    case 0x7366746E: // ntfs3
        return true;
    default:
        return false;
    }
}

std::string Folded(const char* name, size_t length)
{
    std::string folded(name, length);
    for (char& c : folded)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

struct FolderKey
{
    dev_t device;
    ino_t inode;
    bool operator==(const FolderKey& other) const { return device == other.device && inode == other.inode; }
};

struct FolderKeyHash
{
    size_t operator()(const FolderKey& key) const
    {
        return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9E3779B97F4A7C15ULL ^
                                     static_cast<uint64_t>(key.device));
    }
};

// Folded name to the spellings on disk; more than one spelling makes a lookup ambiguous. A cache
// holds hundreds of thousands of names, so a name spelled as its folded form (nearly all of them)
// stores no spelling at all; any other entry lists every spelling, each ended by '/', which no
// name holds.
using NameTable = std::unordered_map<std::string, std::string>;

// Visits the entry's spellings until visit answers true; answers whether it did.
template <typename Visit>
bool AnySpelling(const NameTable::value_type& entry, Visit visit)
{
    const std::string& list = entry.second;
    if (list.empty())
        return visit(std::string_view(entry.first));
    for (size_t start = 0; start < list.size();)
    {
        const size_t end = list.find('/', start);
        if (visit(std::string_view(list).substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

void AddName(NameTable* names, const char* name)
{
    const auto [entry, added] = names->try_emplace(Folded(name, std::strlen(name)));
    if (!added && AnySpelling(*entry, [name](std::string_view spelling) { return spelling == name; }))
        return;
    if (added && entry->first == name)
        return;
    std::string& list = entry->second;
    if (!added && list.empty())
        list = entry->first + '/';
    list += name;
    list += '/';
}

void RemoveName(NameTable* names, const char* name)
{
    auto found = names->find(Folded(name, std::strlen(name)));
    if (found == names->end())
        return;
    std::string& list = found->second;
    if (list.empty())
    {
        if (found->first == name)
            names->erase(found);
        return;
    }
    const std::string_view gone(name);
    for (size_t start = 0; start < list.size();)
    {
        const size_t end = list.find('/', start);
        if (std::string_view(list).substr(start, end - start) == gone)
        {
            list.erase(start, end - start + 1);
            break;
        }
        start = end + 1;
    }
    if (list.empty())
        names->erase(found);
    else if (list.size() == found->first.size() + 1 && list.compare(0, found->first.size(), found->first) == 0)
        list.clear();
}

// Reads every entry of the open folder into names; takes the descriptor over.
bool ReadFolder(int descriptor, NameTable* names)
{
    DIR* directory = fdopendir(descriptor);
    if (!directory)
    {
        close(descriptor);
        return false;
    }
    while (dirent* entry = readdir(directory))
    {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            AddName(names, name);
    }
    closedir(directory);
    return true;
}

// An exact spelling wins over the others, as it does for a lookup by path.
int Answer(const NameTable& names, char* name, size_t nameLength)
{
    auto found = names.find(Folded(name, nameLength));
    if (found == names.end())
        return 0;
    const std::string_view asked(name, nameLength);
    size_t spellings = 0;
    std::string_view only;
    if (AnySpelling(*found,
                    [&](std::string_view spelling)
                    {
                        ++spellings;
                        only = spelling;
                        return spelling == asked;
                    }))
        return 1;
    if (spellings > 1)
        return -1;
    std::memcpy(name, only.data(), nameLength);
    return 1;
}

class FolderNameCache
{
public:
    FolderNameCache() { pthread_atfork(&LockForFork, &UnlockAfterFork, &ResetInChild); }

    static FolderNameCache& Shared()
    {
        // Never destroyed: threads may still ask while the process exits.
        static FolderNameCache* s_cache = new FolderNameCache;
        return *s_cache;
    }

    int Match(const char* folder, char* name, size_t nameLength, const struct stat* known)
    {
        const char* opened = folder[0] ? folder : ".";
        struct stat status;
        if (known)
            status = *known;
        else if (stat(opened, &status) != 0)
            return 0;
        return MatchIn(AT_FDCWD, opened, status, name, nameLength);
    }

    // at and path name the folder for openat; status is its stat, the listing's key.
    int MatchIn(int at, const char* path, struct stat status, char* name, size_t nameLength)
    {
        ScopedLock lock(m_mutex);
        if (!m_feedTried)
        {
            m_feedTried = true;
            m_feed.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        }
        ReadChanges();
        if (const Folder* cached = Find(FolderKey{status.st_dev, status.st_ino}))
            return Answer(cached->names, name, nameLength);
        int descriptor = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0)
            return 0;
        int watch = !m_stopped && m_feed.IsOpen() && fstat(descriptor, &status) == 0 && ChangesAreAllLocal(descriptor)
                        ? Watch(descriptor)
                        : -1;
        auto watched = watch >= 0 ? m_watches.find(watch) : m_watches.end();
        if (watched != m_watches.end())
        {
            // The path named another folder a moment ago, and this one is cached already.
            close(descriptor);
            return Answer(m_folders.at(watched->second).names, name, nameLength);
        }
        NameTable names;
        if (!ReadFolder(descriptor, &names))
        {
            if (watch >= 0)
                inotify_rm_watch(m_feed.Get(), watch);
            return 0;
        }
        if (watch < 0)
            return Answer(names, name, nameLength);
        // The watch came first, so the changes queued since then carry the listing forward to now,
        // including those the reading may or may not have seen.
        while (!m_folders.empty() &&
               (m_folders.size() >= k_maximumFolders || m_nameCount + names.size() > k_maximumNames))
            ForgetLeastRecent();
        m_nameCount += names.size();
        FolderKey key{status.st_dev, status.st_ino};
        m_folders.emplace(key, Folder{watch, ++m_clock, std::move(names)});
        m_watches.emplace(watch, key);
        ReadChanges();
        const Folder* added = Find(key);
        return added ? Answer(added->names, name, nameLength) : 0; // 0: the folder is gone
    }

    int HasExactName(const struct stat& folder, const char* name)
    {
        ScopedLock lock(m_mutex);
        ReadChanges();
        return HasExactNameAsRead(folder, name);
    }

    void HasExactNames(const struct stat* const* folders, const char* const* names, size_t count, int* answers)
    {
        ScopedLock lock(m_mutex);
        ReadChanges();
        for (size_t i = 0; i < count; ++i)
            answers[i] = HasExactNameAsRead(*folders[i], names[i]);
    }

    bool IsCached(const struct stat& folder)
    {
        ScopedLock lock(m_mutex);
        return Find(FolderKey{folder.st_dev, folder.st_ino}) != nullptr;
    }

    size_t Count()
    {
        ScopedLock lock(m_mutex);
        return m_folders.size();
    }

    // The feed stays open: closing it would wait here for what the exit no longer has to wait for.
    void StopWatching()
    {
        ScopedLock lock(m_mutex);
        ForgetAll();
        m_stopped = true;
    }

private:
    struct Folder
    {
        int watch;
        uint64_t lastUse;
        NameTable names;
    };

    // Under the lock, from the changes read so far.
    int HasExactNameAsRead(const struct stat& folder, const char* name)
    {
        const Folder* cached = Find(FolderKey{folder.st_dev, folder.st_ino});
        if (!cached)
            return -1;
        auto found = cached->names.find(Folded(name, std::strlen(name)));
        if (found == cached->names.end())
            return 0;
        return AnySpelling(*found, [name](std::string_view spelling) { return spelling == name; }) ? 1 : 0;
    }

    const Folder* Find(const FolderKey& key)
    {
        auto found = m_folders.find(key);
        if (found == m_folders.end())
            return nullptr;
        found->second.lastUse = ++m_clock;
        return &found->second;
    }

    // Watches the open folder itself, whatever its path names by now.
    int Watch(int descriptor)
    {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", descriptor);
        return inotify_add_watch(m_feed.Get(), self, k_watchedChanges);
    }

    void Forget(const FolderKey& key)
    {
        auto found = m_folders.find(key);
        if (found == m_folders.end())
            return;
        inotify_rm_watch(m_feed.Get(), found->second.watch);
        m_watches.erase(found->second.watch);
        m_nameCount -= found->second.names.size();
        m_folders.erase(found);
    }

    void ForgetLeastRecent()
    {
        auto oldest = m_folders.begin();
        for (auto i = m_folders.begin(); i != m_folders.end(); ++i)
        {
            if (i->second.lastUse < oldest->second.lastUse)
                oldest = i;
        }
        if (oldest != m_folders.end())
            Forget(oldest->first);
    }

    void ForgetAll()
    {
        while (!m_folders.empty())
            Forget(m_folders.begin()->first);
    }

    // Applies every queued change to the cached folders. A lost change (the queue overflowed or
    // cannot be read) empties the cache, so nothing stale is ever answered.
    void ReadChanges()
    {
        if (!m_feed.IsOpen())
            return;
        for (;;)
        {
            ssize_t length = read(m_feed.Get(), m_events, sizeof m_events);
            if (length < 0 && errno == EINTR)
                continue;
            if (length <= 0)
            {
                if (length < 0 && errno != EAGAIN)
                    ForgetAll();
                return;
            }
            for (ssize_t at = 0; at < length;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(m_events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                Apply(*event);
            }
            // A read stops early only when the queue is empty or the next change would not fit;
            // with room left for the largest one, the queue was empty, and asking again would
            // only fail.
            if (sizeof m_events - static_cast<size_t>(length) >= sizeof(inotify_event) + NAME_MAX + 1)
                return;
        }
    }

    void Apply(const inotify_event& event)
    {
        if (event.mask & IN_Q_OVERFLOW)
        {
            ForgetAll();
            return;
        }
        auto watched = m_watches.find(event.wd);
        if (watched == m_watches.end())
            return;
        if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT))
        {
            FolderKey gone = watched->second;
            Forget(gone);
            return;
        }
        if (event.len == 0)
            return;
        NameTable& names = m_folders.at(watched->second).names;
        m_nameCount -= names.size();
        if (event.mask & (IN_CREATE | IN_MOVED_TO))
            AddName(&names, event.name);
        else if (event.mask & (IN_DELETE | IN_MOVED_FROM))
            RemoveName(&names, event.name);
        m_nameCount += names.size();
    }

    static void LockForFork() { Shared().m_mutex.Lock(); }
    static void UnlockAfterFork() { Shared().m_mutex.Unlock(); }
    // The child shares the parent's change feed; reading from it would take the parent's changes.
    // Its mutex is made anew, since the held one names the parent's thread as its owner.
    static void ResetInChild()
    {
        FolderNameCache& cache = Shared();
        cache.m_feed.Reset();
        cache.m_feedTried = false;
        cache.m_folders.clear();
        cache.m_watches.clear();
        cache.m_nameCount = 0;
        InitRecursiveMutex(cache.m_mutex.Native());
    }

    RecursiveMutex m_mutex;
    Descriptor m_feed;
    bool m_feedTried = false;
    bool m_stopped = false; // no folder is watched any more
    uint64_t m_clock = 0;
    size_t m_nameCount = 0; // of all cached folders
    std::unordered_map<FolderKey, Folder, FolderKeyHash> m_folders;
    std::unordered_map<int, FolderKey> m_watches;
    alignas(inotify_event) char m_events[16 * 1024];
};

} // namespace

int MatchInFolder(const char* folder, char* name, size_t nameLength, const struct stat* folderStatus)
{
    return FolderNameCache::Shared().Match(folder, name, nameLength, folderStatus);
}

int MatchInOpenFolder(int folder, const struct stat& folderStatus, char* name, size_t nameLength)
{
    return FolderNameCache::Shared().MatchIn(folder, ".", folderStatus, name, nameLength);
}

bool IsFolderCached(const struct stat& folder)
{
    return FolderNameCache::Shared().IsCached(folder);
}

int HasExactNameInFolder(const struct stat& folder, const char* name)
{
    return FolderNameCache::Shared().HasExactName(folder, name);
}

void HasExactNamesInFolders(const struct stat* const* folders, const char* const* names, size_t count, int* answers)
{
    FolderNameCache::Shared().HasExactNames(folders, names, count, answers);
}

void StopWatchingFolders()
{
    FolderNameCache::Shared().StopWatching();
}

size_t CachedFolderCount()
{
    return FolderNameCache::Shared().Count();
}

std::string FoldedName(const char* name, size_t length)
{
    return Folded(name, length);
}

} // namespace Velmoran::File::PosixInternal
