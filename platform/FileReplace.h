// Replacing a file's contents so that a reader, a crash or a full disk only ever leaves the old
// file or the whole new one: the bytes go to a new temporary file beside it, reach the disk, and
// the temporary is renamed over the name. Whatever was at the name (a file, or a symbolic link)
// is replaced, never written through.
//
// Threading: no state; two callers replacing one path at once leave one of the two versions.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

namespace Velmoran::Platform
{

// Writes `size` bytes to a temporary file in the folder of `path` (made exclusively, never
// through a link, with `mode`), syncs it, renames it over `path` and syncs the folder. False
// (errno set) when any step fails; the temporary is removed then and `path` is untouched.
bool ReplaceFile(const std::string& path, const void* data, size_t size, mode_t mode);

// Writes one piece of a replacement after those before it; false (errno set) when it fails.
using PieceWriter = std::function<bool(const void* data, size_t size)>;

// The same, the contents handed over piece by piece: `fill` writes them in order through the
// writer it is given, and returns false when a piece could not be made or written. A large file
// is then never held whole.
bool ReplaceFile(const std::string& path, mode_t mode, const std::function<bool(const PieceWriter&)>& fill);

// Makes what is at the path reach the disk: a file's bytes, or a folder's entries, which is what
// makes a new name or a rename in it durable. A final link is followed only to a folder, and a
// path that is no file or folder (a pipe, say) is refused without waiting. False (errno set) on
// any failure.
bool SyncToDisk(const std::string& path);

// Makes everything changed on the file systems of the paths added reach the disk, with one sync of
// each whole file system: for the many small files and folders of an install, a sync of each would
// cost a journal commit apiece. Each file system is held by an open description of the first path
// added on it, so the paths may be renamed before the sync. Never through a final link but to a
// folder; a pipe or the like is refused without waiting.
//
// Threading: one owner.
class FileSystemSync
{
public:
    FileSystemSync() = default;
    ~FileSystemSync();
    FileSystemSync(const FileSystemSync&) = delete;
    FileSystemSync& operator=(const FileSystemSync&) = delete;

    // False (errno set) when the path cannot be opened; nothing of it is then synced.
    bool Add(const std::string& path);
    // False (errno set) at the first file system whose sync fails.
    bool Sync();
    // Starts a sync of the file systems added so far on a thread of its own, so that the bytes
    // written before it head for the disk while the caller goes on (with its renames, say). It
    // makes nothing durable that Sync would not: Sync still syncs every file system itself.
    void StartEarly();

private:
    struct Held
    {
        dev_t device;
        int descriptor;
    };
    std::vector<Held> m_held;
    std::thread m_early;
};

// Reads exactly `size` bytes from the descriptor's position, retrying interrupted reads; false
// when the file ends first or a read fails. The reading half of the small records kept this way.
bool ReadExactly(int descriptor, void* data, size_t size);

} // namespace Velmoran::Platform
