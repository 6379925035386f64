#include "platform/TrustedFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Velmoran::Platform
{

Trust CheckTrust(const struct stat& info, bool folder)
{
    if (S_ISLNK(info.st_mode))
        return Trust::link;
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
        return Trust::wrongKind;
    if (info.st_uid != geteuid())
        return Trust::foreignOwner;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Trust::openToOthers;
    return Trust::trusted;
}

Trust CheckTrustedPath(const std::string& path, bool folder)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? Trust::missing : Trust::unreadable;
    return CheckTrust(info, folder);
}

namespace
{

// Opens the name at the folder without following a link in its last component and checks what
// was opened, so nothing can be swapped in between. O_NONBLOCK: a FIFO planted at the name must
// not hold the open.
int OpenChecked(int folder, const char* name, bool expectFolder, Trust& result)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (expectFolder ? O_DIRECTORY : O_NONBLOCK);
    int file = openat(folder, name, flags);
    if (file < 0)
    {
        const int error = errno;
        struct stat info;
        // A link or another kind of object refused by O_NOFOLLOW or O_DIRECTORY: named as it is.
        if ((error == ELOOP || error == ENOTDIR) && fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0)
            result = CheckTrust(info, expectFolder);
        else
            result = error == ENOENT ? Trust::missing : error == ELOOP ? Trust::link : Trust::unreadable;
        if (result == Trust::trusted)
            result = Trust::unreadable;
        errno = error;
        return -1;
    }
    struct stat info;
    result = fstat(file, &info) == 0 ? CheckTrust(info, expectFolder) : Trust::unreadable;
    if (result != Trust::trusted)
    {
        const int error = errno;
        close(file);
        errno = error;
        return -1;
    }
    if (!expectFolder)
        fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    return file;
}

} // namespace

int OpenTrustedFile(const std::string& path, Trust& result)
{
    return OpenChecked(AT_FDCWD, path.c_str(), false, result);
}

int OpenTrustedFolder(const std::string& path, Trust& result)
{
    // The root of a walk is where the caller's own settings point: followed, then checked.
    int folder = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (folder < 0)
    {
        result = errno == ENOENT ? Trust::missing : errno == ENOTDIR ? Trust::wrongKind : Trust::unreadable;
        return -1;
    }
    struct stat info;
    result = fstat(folder, &info) == 0 ? CheckTrust(info, true) : Trust::unreadable;
    if (result == Trust::trusted)
        return folder;
    const int error = errno;
    close(folder);
    errno = error;
    return -1;
}

int OpenTrustedEntry(int folder, const std::string& name, bool expectFolder, Trust& result)
{
    // One level only: a longer path would pass folders nobody checked.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    {
        result = Trust::wrongKind;
        return -1;
    }
    return OpenChecked(folder, name.c_str(), expectFolder, result);
}

int OpenTrustedLevels(int folder, std::span<const std::string> names, bool lastIsFolder, size_t& passed,
                      Trust& result)
{
    passed = 0;
    result = Trust::trusted;
    int level = folder;
    for (const std::string& name : names)
    {
        const bool last = passed + 1 == names.size();
        const int next = OpenTrustedEntry(level, name, !last || lastIsFolder, result);
        const int error = errno;
        if (level != folder)
            close(level);
        if (next < 0)
        {
            errno = error;
            return -1;
        }
        level = next;
        ++passed;
    }
    // No names: the folder itself, as a descriptor of the caller's own.
    return level != folder ? level : fcntl(folder, F_DUPFD_CLOEXEC, 0);
}

const char* DescribeTrust(Trust result)
{
    switch (result)
    {
    case Trust::trusted:
        return "";
    case Trust::missing:
        return "does not exist";
    case Trust::link:
        return "is a symbolic link";
    case Trust::wrongKind:
        return "is not a regular file";
    case Trust::foreignOwner:
        return "is owned by another user";
    case Trust::openToOthers:
        return "can be written by other users";
    case Trust::unreadable:
        break;
    }
    return "cannot be examined";
}

int OpenMessageLog(const std::string& path, std::string& why)
{
    if (path == "/dev/stdout" || path == "/dev/stderr")
    {
        int file = fcntl(path == "/dev/stdout" ? 1 : 2, F_DUPFD_CLOEXEC, 3);
        if (file < 0)
            why = std::string("cannot be written: ") + std::strerror(errno);
        return file;
    }
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int file = open(path.c_str(), flags);
    // Created only where nothing is: a name that appears meanwhile is opened and checked instead.
    for (int attempt = 0; file < 0 && errno == ENOENT && attempt < 2; ++attempt)
    {
        file = open(path.c_str(), flags | O_CREAT | O_EXCL, k_trustedFileMode);
        if (file < 0 && errno == EEXIST)
            file = open(path.c_str(), flags);
    }
    if (file < 0)
    {
        why = errno == ELOOP ? std::string("it is a symbolic link")
                             : std::string("it cannot be opened: ") + std::strerror(errno);
        return -1;
    }
    struct stat info;
    if (fstat(file, &info) != 0)
        why = std::string("it cannot be examined: ") + std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        why = "it is not a regular file";
    else if (info.st_uid != geteuid())
        why = "it is owned by another user";
    // A member of the file's group is another user too: what they write would read as ours.
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = "it can be written by other users";
    else
    {
        fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
        return file;
    }
    close(file);
    return -1;
}

} // namespace Velmoran::Platform
