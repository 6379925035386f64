#include "installer/services/OwnLockFile.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace OwnLockFile
{

namespace
{

// A lock holder lets go within moments; a file replaced at its name that often is no lock file.
constexpr int k_reopenings = 100;

struct flock WholeFile(short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

} // namespace

Result Take(const std::string& path, int waitMilliseconds, Lock& lock)
{
    lock = {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    for (int reopened = 0;; ++reopened)
    {
        if (reopened == k_reopenings)
        {
            lock.error = EAGAIN;
            return Result::Failed;
        }
        // Never through a link, and never blocking on a FIFO put at the name.
        const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (descriptor < 0)
        {
            lock.error = errno;
            // A name that cannot be made says the folder is not this account's to write; a lock
            // file that stands there and cannot be opened is somebody else's.
            struct stat existing;
            const bool there = lstat(path.c_str(), &existing) == 0;
            return lock.error == EROFS || (!there && (lock.error == EACCES || lock.error == EPERM))
                       ? Result::NotWritable
                       : Result::Failed;
        }
        struct stat file;
        if (fstat(descriptor, &file) != 0 || !S_ISREG(file.st_mode) ||
            (file.st_uid == geteuid() && (file.st_mode & 077) != 0 && fchmod(descriptor, 0600) != 0))
        {
            lock.error = S_ISREG(file.st_mode) ? errno : EINVAL;
            close(descriptor);
            return Result::Failed;
        }
        struct flock wanted = WholeFile(F_WRLCK);
        if (fcntl(descriptor, F_OFD_SETLK, &wanted) != 0)
        {
            const int refused = errno;
            struct flock holder = WholeFile(F_WRLCK);
            const bool asked = fcntl(descriptor, F_OFD_GETLK, &holder) == 0;
            close(descriptor);
            if (refused != EAGAIN && refused != EACCES)
            {
                lock.error = refused;
                return Result::Failed;
            }
            if (asked && holder.l_type == F_UNLCK)
                continue; // let go meanwhile
            if (std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                --reopened;
                continue;
            }
            // A description's own lock names no process (-1); a process's record lock names it.
            lock.holder = asked && holder.l_pid > 0 ? holder.l_pid : 0;
            return Result::Held;
        }
        // The last holder removes the file while it still holds it: locked after that, the
        // description holds a name nobody else will open.
        struct stat named;
        if (lstat(path.c_str(), &named) != 0 || named.st_dev != file.st_dev || named.st_ino != file.st_ino)
        {
            close(descriptor);
            continue;
        }
        lock.descriptor = descriptor;
        return Result::Taken;
    }
}

} // namespace OwnLockFile
