/*
 * Turns the kernel's text list of locks into LockHolder records and judges from their ids what a
 * holder could do to a folder. FindLockHolders picks the lines that match a device and inode, and
 * ReadIds completes each record from the process's status file. MayWriteFolder then works on that
 * record alone, with no further system call.
 */
#include "platform/LockHolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Velmoran::Platform
{

namespace
{

// The ids of a process from /proc/<pid>/status, readable for every process; false once it ended.
bool ReadIds(LockHolder& holder)
{
    std::ifstream status("/proc/" + std::to_string(holder.process) + "/status");
    if (!status)
        return false;
    bool haveUser = false, haveGroup = false;
    std::string line;
    while (std::getline(status, line))
    {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        unsigned long real = 0, effective = 0;
        if (key == "Name:")
            fields >> holder.name;
        else if (key == "Uid:" && (fields >> real >> effective))
        {
            holder.user = static_cast<uid_t>(effective);
            haveUser = true;
        }
        else if (key == "Gid:" && (fields >> real >> effective))
        {
            // The effective group goes in front whatever was read before: "Gid: 100 27 27 27" and
            // "Groups: 4 24" give 27, 4, 24.
            holder.groups.insert(holder.groups.begin(), static_cast<gid_t>(effective));
            haveGroup = true;
        }
        else if (key == "Groups:")
            for (unsigned long group = 0; fields >> group;)
                holder.groups.push_back(static_cast<gid_t>(group));
    }
    return haveUser && haveGroup;
}

} // namespace

bool FindLockHolders(dev_t device, ino_t inode, std::vector<LockHolder>& holders)
{
    holders.clear();
    std::ifstream list("/proc/locks");
    if (!list)
        return false;
    std::string line;
    while (std::getline(list, line))
    {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line has "->" after the
        // number and holds nothing.
        char kind[16] = {}, mode[16] = {}, access[16] = {};
        long process = 0;
        unsigned int major = 0, minor = 0;
        unsigned long long number = 0;
        // The skipped "%*d" is not counted, so a full line makes seven conversions. In a waiter's
        // line "->" lands in kind and everything shifts by one, so "%ld" meets "WRITE" and the
        // count stops at three. Device numbers are hexadecimal, the inode decimal: "fe:00:5678" is
        // major 254, minor 0, inode 5678.
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &process, &major,
                        &minor, &number) != 7 ||
            std::string(kind) != "FLOCK")
            continue;
        if (makedev(major, minor) != device || number != inode || process <= 0 || process == getpid())
            continue;
        LockHolder holder;
        holder.process = static_cast<pid_t>(process);
        holder.exclusive = std::string(access) == "WRITE";
        if (ReadIds(holder))
            holders.push_back(std::move(holder));
    }
    return true;
}

bool MayWriteFolder(const LockHolder& holder, uid_t owner, gid_t group, mode_t mode)
{
    if (holder.user == 0)
        return true;
    // A matching class decides even when it refuses: with mode 0570 the owner gets false here,
    // though a member of the group would get true.
    if (holder.user == owner)
        return (mode & S_IWUSR) != 0;
    if (std::find(holder.groups.begin(), holder.groups.end(), group) != holder.groups.end())
        return (mode & S_IWGRP) != 0;
    return (mode & S_IWOTH) != 0;
}

std::string UserName(uid_t user)
{
    passwd entry = {};
    passwd* found = nullptr;
    char buffer[4096];
    // An unknown id is no error to getpwuid_r: it returns 0 and leaves found null, so both are
    // tested.
    if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(user);
}

} // namespace Velmoran::Platform
