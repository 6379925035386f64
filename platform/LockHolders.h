#pragma once
// Who holds a whole-file lock (flock) on an object, from the kernel's list of locks: each holder's
// process, whether its lock is exclusive, and the user and groups it runs as. A lock that anyone
// who can open the object may take tells a program nothing until its holder is known: the caller
// decides from the ids whether a holder could change what the lock guards.
//
// Threading: no state; safe from any thread.

#include <sys/types.h>

#include <string>
#include <vector>

namespace Velmoran::Platform
{

struct LockHolder
{
    pid_t process = 0;
    bool exclusive = false;
    uid_t user = 0;            // effective
    std::vector<gid_t> groups; // the effective group, then the supplementary ones
    std::string name;          // the process's short name (its command, cut by the system)
};

// The holders of whole-file locks on the object (device and inode) other than this process, in the
// order the kernel lists them. A holder that ended meanwhile is left out. False when the list
// cannot be read.
bool FindLockHolders(dev_t device, ino_t inode, std::vector<LockHolder>& holders);

// Whether the ids may create and remove names in a folder of this owner, group and mode, as the
// system decides it without access lists: the superuser always, else the owner's, the group's or
// everyone's write bit, whichever class the ids fall in first.
bool MayWriteFolder(const LockHolder& holder, uid_t owner, gid_t group, mode_t mode);

// The name of a user id, or its number when it has none.
std::string UserName(uid_t user);

} // namespace Velmoran::Platform
