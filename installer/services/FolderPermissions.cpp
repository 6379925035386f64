#include "installer/services/FolderPermissions.h"

#include "installer/services/OwnLockFile.h"
#include "platform/TreeChanges.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// Descriptors nftw may hold open at once, one per folder level.
constexpr int k_walkDescriptors = 32;

bool Passes(mode_t mode)
{
    return (mode & k_permissionReadSideMask) != 0 && (mode & k_permissionWriteSideMask) != 0;
}

// fchmodat2 takes AT_SYMLINK_NOFOLLOW in one call (Linux 6.6); the C library's fchmodat emulates
// the flag with three. A kernel or a sandbox that refuses the new call gets the emulation.
int ChangeModeWithoutFollowing(const char* path, mode_t mode)
{
    constexpr long k_fchmodat2 = 452; // shared by the architectures of the unified call table
    Velmoran::Platform::NoteTreeChange("fchmodat", path);
    static std::atomic<bool> s_useFchmodat2{true};
    if (s_useFchmodat2.load(std::memory_order_relaxed))
    {
        if (syscall(k_fchmodat2, AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0)
            return 0;
        int error = errno;
        if (error != ENOSYS && error != EPERM)
            return -1;
        // EPERM is also what a sandbox answers for a call it does not know: the emulation tells.
        int result = fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
        if (error == ENOSYS || result == 0)
            s_useFchmodat2.store(false, std::memory_order_relaxed);
        return result;
    }
    return fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
}

// nftw's callback takes no context; one walk runs per thread at a time.
thread_local bool t_walkSucceeded;

int WidenEntry(const char* path, const struct stat* info, int kind, FTW* walk)
{
    if (kind == FTW_SL || kind == FTW_SLN)
        return 0;
    // The updater's lock file stays its own: readable by others, it could be locked by them.
    if (walk->level == 1 && std::strcmp(path + walk->base, OwnLockFile::k_gameLockName) == 0)
        return 0;
    if (kind == FTW_NS)
    {
        t_walkSucceeded = false;
        return 0;
    }
    // A folder that cannot be listed is still widened, but its contents are missed.
    if (kind == FTW_DNR)
        t_walkSucceeded = false;
    // Somebody else's object below an install folder is not ours to open up.
    if (info->st_uid != geteuid())
        return 0;
    mode_t mode = info->st_mode & 07777;
    mode_t widened = mode | k_permissionWideningBits;
    // AT_SYMLINK_NOFOLLOW: an object swapped for a link since it was listed is not followed.
    if (widened != mode && ChangeModeWithoutFollowing(path, widened) != 0)
        t_walkSucceeded = false;
    return 0;
}

} // namespace

bool CheckFolderPermissions(const char* path, uint32_t)
{
    struct stat info;
    return path != nullptr && stat(path, &info) == 0 && Passes(info.st_mode);
}

bool WidenFolderPermissions(const char* path)
{
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0)
        return false;
    if (Passes(info.st_mode))
        return true;
    // The walk itself follows no link, so the folder named through one is walked by its real path.
    std::unique_ptr<char, decltype(&std::free)> folder(realpath(path, nullptr), &std::free);
    if (!folder)
        return false;
    t_walkSucceeded = true;
    if (nftw(folder.get(), WidenEntry, k_walkDescriptors, FTW_PHYS) != 0)
        return false;
    return t_walkSucceeded;
}
