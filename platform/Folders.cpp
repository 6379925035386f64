#include "platform/Folders.h"

#include "platform/FileReplace.h"
#include "platform/TreeChanges.h"
#include "platform/TrustedFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace Velmoran::Platform
{

namespace
{
std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string HomeFolder()
{
    std::string home = Environment("HOME");
    if (!home.empty())
        return home;
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_dir;
    return {};
}

bool IsPrivateFolder(const std::string& path)
{
    return CheckTrustedPath(path, true) == Trust::trusted;
}

std::string TemporaryBase()
{
    std::string base = Environment("XDG_RUNTIME_DIR");
    if (base.empty())
        base = Environment("TMPDIR");
    return base.empty() ? std::string("/tmp") : base;
}
} // namespace

bool MakeFolders(const std::string& path)
{
    if (path.empty())
        return false;
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1))
    {
        std::string part = path.substr(0, slash);
        struct stat found;
        const bool missing = lstat(part.c_str(), &found) != 0 && errno == ENOENT;
        if (missing)
            NoteTreeChange("mkdir", part.c_str());
        if (missing && mkdir(part.c_str(), k_trustedFolderMode) == 0)
        {
            // The umask may take bits away from the owner too; a folder made here is the owner's alone.
            if (chmod(part.c_str(), k_trustedFolderMode) != 0)
                return false;
            // What is kept in a lasting folder must not lose the folder itself to a power cut.
            const size_t parent = part.rfind('/');
            SyncToDisk(part);
            SyncToDisk(parent == 0 ? std::string("/") : part.substr(0, parent));
        }
        else if (missing && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace
{
// The folder an XDG variable names, else the given folder below the home folder; "" without a
// home folder.
std::string FolderBelowHome(const char* variable, const char* belowHome)
{
    std::string folder = Environment(variable);
    if (!folder.empty())
        return folder;
    std::string home = HomeFolder();
    return home.empty() ? home : home + belowHome;
}

// FolderBelowHome, made when missing.
bool GetXdgFolder(const char* variable, const char* belowHome, std::string& path)
{
    std::string folder = FolderBelowHome(variable, belowHome);
    if (!MakeFolders(folder))
        return false;
    path = folder;
    return true;
}
} // namespace

bool GetUserDataFolder(std::string& path)
{
    return GetXdgFolder("XDG_DATA_HOME", "/.local/share", path);
}

bool GetPreferencesFolder(std::string& path)
{
    return GetXdgFolder("XDG_CONFIG_HOME", "/.config", path);
}

namespace
{
bool IsFolder(const std::string& path)
{
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The value of one line 'XDG_DESKTOP_DIR="..."' of user-dirs.dirs, "" for any other line. The
// file is shell text, but only the two forms its writers produce are read: "$HOME/rest" and an
// absolute path, with backslash escapes inside the quotes. Nothing in it is ever run.
std::string DesktopEntry(const std::string& line, const std::string& home)
{
    static constexpr char k_key[] = "XDG_DESKTOP_DIR";
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, sizeof k_key - 1, k_key) != 0)
        return {};
    at = line.find_first_not_of(" \t", at + sizeof k_key - 1);
    if (at == std::string::npos || line[at] != '=')
        return {};
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line[at] != '"')
        return {};
    ++at;
    std::string value;
    if (line.compare(at, 5, "$HOME") == 0 && (line[at + 5] == '/' || line[at + 5] == '"'))
    {
        if (home.empty())
            return {};
        value = home;
        at += 5;
    }
    else if (line[at] != '/')
    {
        return {};
    }
    for (; at < line.size() && line[at] != '"'; ++at)
    {
        if (line[at] == '\\' && at + 1 < line.size())
            ++at;
        value += line[at];
    }
    return at < line.size() ? value : std::string();
}
} // namespace

bool FindDesktopFolder(std::string& path)
{
    const std::string home = HomeFolder();
    std::string folder = home.empty() ? home : home + "/Desktop";
    const std::string preferences = FolderBelowHome("XDG_CONFIG_HOME", "/.config");
    if (!preferences.empty())
    {
        std::ifstream file(preferences + "/user-dirs.dirs");
        // The file is sourced by a shell, so the last assignment holds.
        for (std::string line; std::getline(file, line);)
        {
            std::string entry = DesktopEntry(line, home);
            if (!entry.empty())
                folder = entry;
        }
    }
    if (!IsFolder(folder))
        return false;
    path = folder;
    return true;
}

bool FindUserDataFolder(std::string& path)
{
    std::string folder = FolderBelowHome("XDG_DATA_HOME", "/.local/share");
    if (!IsFolder(folder))
        return false;
    path = folder;
    return true;
}

namespace
{
constexpr char k_privatePrefix[] = "velmoran-";
constexpr size_t k_privateSuffixLength = 6; // mkdtemp's XXXXXX
constexpr char k_lockName[] = "lock";
constexpr char k_newLockName[] = ".lock-new";

// The lock is only given its name once it is held, so a clean-up that finds "lock" unlocked knows
// the run that made it has ended.
int TakeFolderLock(const std::string& folder)
{
    const std::string fresh = folder + "/" + k_newLockName;
    int lock = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k_trustedFileMode);
    if (lock < 0)
        return -1;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0 || rename(fresh.c_str(), (folder + "/" + k_lockName).c_str()) != 0)
    {
        unlink(fresh.c_str());
        close(lock);
        return -1;
    }
    return lock;
}

bool IsPrivateFolderName(const char* name)
{
    if (std::strncmp(name, k_privatePrefix, sizeof k_privatePrefix - 1) != 0)
        return false;
    const char* suffix = name + sizeof k_privatePrefix - 1;
    if (std::strlen(suffix) != k_privateSuffixLength)
        return false;
    for (const char* at = suffix; *at; ++at)
        if (!(*at >= 'a' && *at <= 'z') && !(*at >= 'A' && *at <= 'Z') && !(*at >= '0' && *at <= '9'))
            return false;
    return true;
}

// Removes the entry and, for a folder, everything below it, through descriptors only: a link is
// removed as itself and nothing is ever reached through one.
bool RemoveTreeAt(int parent, const char* name, int depth)
{
    int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return (errno == ENOTDIR || errno == ELOOP) && unlinkat(parent, name, 0) == 0;
    DIR* listing = depth < 64 ? fdopendir(folder) : nullptr;
    if (listing == nullptr)
    {
        close(folder);
        return false;
    }
    bool removed = true;
    while (dirent* entry = readdir(listing))
    {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        removed = RemoveTreeAt(dirfd(listing), entry->d_name, depth + 1) && removed;
    }
    closedir(listing);
    return removed && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// One candidate of the clean-up: a real folder of ours, closed to everybody else, whose lock no
// running process holds.
void RemoveIfAbandoned(int base, const char* name)
{
    struct stat info;
    if (fstatat(base, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != geteuid() || (info.st_mode & 07777) != k_trustedFolderMode)
        return;
    int folder = openat(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    struct stat opened;
    int lock = -1;
    // The folder opened must be the one examined, not one swapped in since.
    if (fstat(folder, &opened) == 0 && opened.st_dev == info.st_dev && opened.st_ino == info.st_ino)
        lock = openat(folder, k_lockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    close(folder);
    if (lock < 0)
        return;
    struct stat lockInfo;
    if (fstat(lock, &lockInfo) == 0 && S_ISREG(lockInfo.st_mode) && lockInfo.st_uid == geteuid() &&
        flock(lock, LOCK_EX | LOCK_NB) == 0)
        RemoveTreeAt(base, name, 0);
    close(lock);
}
} // namespace

bool GetPrivateTemporaryFolder(std::string& path)
{
    static std::mutex s_lock;
    static std::string s_folder;
    static int s_folderLock = -1;
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_folder.empty() || !IsPrivateFolder(s_folder))
    {
        std::string pattern = TemporaryBase() + "/" + k_privatePrefix + std::string(k_privateSuffixLength, 'X');
        if (mkdtemp(pattern.data()) == nullptr)
            return false;
        // Held for the life of the process: a later run's clean-up leaves the folder alone.
        int lock = TakeFolderLock(pattern);
        if (lock < 0)
        {
            rmdir(pattern.c_str());
            return false;
        }
        if (s_folderLock >= 0)
            close(s_folderLock);
        s_folderLock = lock;
        s_folder = pattern;
    }
    path = s_folder;
    return true;
}

void RemoveAbandonedTemporaryFolders()
{
    int base = open(TemporaryBase().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return;
    DIR* listing = fdopendir(base);
    if (listing == nullptr)
    {
        close(base);
        return;
    }
    while (dirent* entry = readdir(listing))
    {
        if (IsPrivateFolderName(entry->d_name))
            RemoveIfAbandoned(dirfd(listing), entry->d_name);
    }
    closedir(listing);
}

bool GetPerUserFolder(std::string& path)
{
    std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (!runtime.empty() && IsPrivateFolder(runtime))
    {
        path = runtime;
        return true;
    }
    std::string base = Environment("TMPDIR");
    if (base.empty())
        base = "/tmp";
    std::string folder = base + "/velmoran-user-" + std::to_string(geteuid());
    // Someone else may have made the name first in a shared folder: only a folder of ours,
    // closed to others, is used.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    if (!IsPrivateFolder(folder))
        return false;
    path = folder;
    return true;
}

} // namespace Velmoran::Platform
