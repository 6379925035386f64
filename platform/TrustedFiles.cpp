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

int OpenTrustedFile(const std::string& path, Trust& result)
{
    // O_NONBLOCK: a FIFO planted at the name must not hold the open.
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (file < 0)
    {
        result = errno == ENOENT ? Trust::missing : errno == ELOOP ? Trust::link : Trust::unreadable;
        return -1;
    }
    struct stat info;
    result = fstat(file, &info) == 0 ? CheckTrust(info, false) : Trust::unreadable;
    if (result != Trust::trusted)
    {
        close(file);
        return -1;
    }
    fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    return file;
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
    else if ((info.st_mode & S_IWOTH) != 0)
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
