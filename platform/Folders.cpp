#include "platform/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
    static const char k_key[] = "XDG_DESKTOP_DIR";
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
