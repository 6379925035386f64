#pragma once
// Locks that only those who may write a folder can take: an exclusive record lock owned by an open
// file description (F_OFD_SETLK, F_WRLCK) on a lock file of mode 0600 in the folder. A write lock
// needs a descriptor open for writing, so an account that cannot write the file can neither take
// the lock, nor block it, nor void it; the kernel alone decides who holds it, the same in every PID
// namespace, and it goes with the description however the process ends. Whole-file locks (flock)
// on the file or its folder never touch it.
//
// Threading: no state; a lock belongs to the descriptor its caller keeps.

#include <string>
#include <sys/types.h>

namespace OwnLockFile
{

// The updater's lock file in a game folder (InstallRecord::LockGame): the updater's own, never one
// of the game's files.
inline constexpr const char* k_gameLockName = ".Velmoran Updater.lock";

enum class Result
{
    Taken,       // `descriptor` holds the lock; closing it lets go
    Held,        // another holds it: `holder` is its process for a process's record lock, else 0
    NotWritable, // no lock file can be made: this account may not create names in the folder
    Failed,      // `error` says why
};

struct Lock
{
    int descriptor = -1;
    pid_t holder = 0;
    int error = 0;
};

// Opens the lock file at the native path (making it with mode 0600 when missing) and takes its
// lock, trying for up to `waitMilliseconds` (0: once). The file must be a regular one; one of this
// account's that others may open is narrowed to 0600 first. A lock file that its holder removed
// while this call opened it is opened again, so a removed file is never locked in vain.
Result Take(const std::string& path, int waitMilliseconds, Lock& lock);

} // namespace OwnLockFile
