#include "platform/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace
{
// The folder an XDG variable names, else the given folder below the home folder; made when missing.
bool GetXdgFolder(const char* variable, const char* belowHome, std::string& path)
{
    std::string folder = Environment(variable);
    if (folder.empty())
    {
        std::string home = HomeFolder();
        if (home.empty())
            return false;
        folder = home + belowHome;
    }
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

bool GetPrivateTemporaryFolder(std::string& path)
{
    static std::mutex s_lock;
    static std::string s_folder;
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_folder.empty() || !IsPrivateFolder(s_folder))
    {
        std::string pattern = TemporaryBase() + "/velmoran-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return false;
        s_folder = pattern;
    }
    path = s_folder;
    return true;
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
