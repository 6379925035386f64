/*
 * Gets changed files safely onto the disk, in two ways. ReplaceFile fills a temporary file through
 * WriteAll, syncs it, renames it over the target and then syncs the folder; the order is what
 * keeps a half-written file from ever showing under the name. SyncToDisk and FileSystemSync both
 * open their paths through OpenToSync, the first syncing a single object and the second one whole
 * file system per device. Failing paths save errno around the clean-up calls, which could
 * overwrite it.
 */
#include "platform/FileReplace.h"

#include "platform/TreeChanges.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmoran::Platform
{

namespace
{

// Loops because write may take only part of the data; each round goes on from the bytes already
// accepted.
bool WriteAll(int file, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    for (size_t done = 0; done < size;)
    {
        ssize_t count = write(file, bytes + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            // A write of zero bytes sets no errno, so one is supplied for the caller to report.
            if (count == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(count);
    }
    return true;
}

// The rename is only durable once the folder's entry is on disk too.
void SyncFolder(const std::string& path)
{
    // The folder is "." for "file", "/" for "/file" and "/a" for "/a/file".
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".")
                         : slash == 0               ? std::string("/")
                                                    : path.substr(0, slash);
    int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0)
    {
        (void)fsync(descriptor);
        close(descriptor);
    }
}

int OpenToSync(const std::string& path)
{
    // O_NONBLOCK keeps the open of a pipe from waiting for its other end, and O_NOFOLLOW turns a
    // final link into ELOOP, handled next.
    int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A link to a folder: the names changed in the folder it leads to.
    if (descriptor < 0 && errno == ELOOP)
        descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    struct stat status;
    // The type is checked on the open descriptor, so the object examined is the one that gets
    // synced.
    if (fstat(descriptor, &status) != 0 || !(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)))
    {
        close(descriptor);
        errno = EINVAL;
        return -1;
    }
    return descriptor;
}

} // namespace

bool SyncToDisk(const std::string& path)
{
    const int descriptor = OpenToSync(path);
    if (descriptor < 0)
        return false;
    struct stat status;
    bool synced = fstat(descriptor, &status) == 0;
    if (synced)
        // For a file the size is kept with the data; its times need not be.
        synced = (S_ISDIR(status.st_mode) ? fsync(descriptor) : fdatasync(descriptor)) == 0;
    const int error = errno;
    close(descriptor);
    errno = error;
    return synced;
}


FileSystemSync::~FileSystemSync()
{
    // The early thread uses the same descriptor numbers, so it must finish before they are closed;
    // a closed number could be reused for another file.
    if (m_early.joinable())
        m_early.join();
    for (const Held& held : m_held)
        close(held.descriptor);
}

bool FileSystemSync::Add(const std::string& path)
{
    const int descriptor = OpenToSync(path);
    if (descriptor < 0)
        return false;
    struct stat status;
    if (fstat(descriptor, &status) != 0)
    {
        const int error = errno;
        close(descriptor);
        errno = error;
        return false;
    }
    // One descriptor per device is enough, as syncfs covers the whole file system; a second path
    // on the same device succeeds without being kept.
    for (const Held& held : m_held)
    {
        if (held.device == status.st_dev)
        {
            close(descriptor);
            return true;
        }
    }
    m_held.push_back({status.st_dev, descriptor});
    return true;
}

void FileSystemSync::StartEarly()
{
    // The thread stays joinable until the destructor, so an object starts at most one early sync;
    // file systems added later wait for Sync.
    if (m_early.joinable() || m_held.empty())
        return;
    // The thread gets its own copy, because a later Add may reallocate m_held while it runs.
    std::vector<int> descriptors;
    for (const Held& held : m_held)
        descriptors.push_back(held.descriptor);
    // Failing to start a thread loses only the head start, so the error is dropped.
    try
    {
        m_early = std::thread(
            [descriptors = std::move(descriptors)]
            {
                for (const int descriptor : descriptors)
                    (void)syncfs(descriptor);
            });
    }
    catch (const std::system_error&)
    {
    }
}

bool FileSystemSync::Sync()
{
    for (const Held& held : m_held)
    {
        if (syncfs(held.descriptor) != 0)
            return false;
    }
    return true;
}

bool ReadExactly(int descriptor, void* data, size_t size)
{
    char* bytes = static_cast<char*>(data);
    for (size_t done = 0; done < size;)
    {
        const ssize_t count = read(descriptor, bytes + done, size - done);
        if (count < 0 && errno == EINTR)
            continue;
        // At the end of the file read returns zero and leaves errno alone, so errno explains only
        // a failed read.
        if (count <= 0)
            return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

bool ReplaceFile(const std::string& path, const void* data, size_t size, mode_t mode)
{
    return ReplaceFile(path, mode, [&](const PieceWriter& write) { return write(data, size); });
}

bool ReplaceFile(const std::string& path, mode_t mode, const std::function<bool(const PieceWriter&)>& fill)
{
    if (path.empty() || path.back() == '/')
    {
        errno = EINVAL;
        return false;
    }
    // A dot in front keeps the temporary out of listings; a link planted at a name made this way
    // cannot catch the write, since the name is created exclusively.
    size_t slash = path.rfind('/');
    // "etc/app.conf" gives "etc/.app.conf.XXXXXX". Staying in the same folder keeps the rename
    // within one file system, where it is atomic.
    std::string temporary = slash == std::string::npos
                                ? "." + path + ".XXXXXX"
                                : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    NoteTreeChange("open", temporary.c_str());
    int file = mkostemp(temporary.data(), O_CLOEXEC | O_NOFOLLOW);
    if (file < 0)
        return false;
    const PieceWriter write = [file](const void* data, size_t size) { return WriteAll(file, data, size); };
    // fchmod sets the mode exactly, past the umask and mkostemp's 0600. The fsync must precede the
    // rename, or a crash could leave the new name on incomplete contents.
    bool written = fchmod(file, mode) == 0 && fill(write) && fsync(file) == 0;
    int error = errno;
    // A close error counts only if all went well before; otherwise the first error is the one
    // kept.
    if (close(file) != 0 && written)
    {
        written = false;
        error = errno;
    }
    if (written)
        NoteTreeChange("rename", path.c_str());
    if (!written || rename(temporary.c_str(), path.c_str()) != 0)
    {
        if (written)
            error = errno;
        NoteTreeChange("unlink", temporary.c_str());
        unlink(temporary.c_str());
        errno = error;
        return false;
    }
    // The new file is already in place here, so a failed folder sync is not reported.
    SyncFolder(path);
    return true;
}

} // namespace Velmoran::Platform
