// The least an install of new files into an empty game folder can do, as the floor that
// bench/engine/install-vs-cp.sh measures enginerun against: for a source tree of folders of files
// (one level deep, as the benchmark makes it), every step asked of a new file and nothing else,
// each through a descriptor of its folder kept for the run of its files.
//   1. the creation pass: each folder made, each file made empty under NAME.temp, exclusively and
//      never through a link;
//   2. the writer: the source read, NAME.temp opened again for writing (never through a link) and
//      written;
//   3. the move pass: NAME.Trash and NAME looked up (both missing), NAME.temp renamed to NAME
//      without replacing anything;
//   4. one sync of the file system before the commit (left out with --no-sync), with a first one
//      started on a thread of its own at the end of the writes so that the writeback overlaps the
//      moves, as the installer does.
// With --archive, each file's bytes come instead from that archive (stored as FOLDER\NAME), through
// the archive library's reading calls, which is what an install must do: its sector checksums and
// its inflate are then part of the floor; SOURCE still gives the names.
//   install_floor SOURCE DESTINATION [--no-sync] [--archive ARCHIVE]   (DESTINATION exists, empty)
#include "archive/IODRQFileUnit.h"
#include "archive/KFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

struct Folder
{
    std::string name;
    std::vector<std::string> files;
};

[[noreturn]] void Die(const char* what, const std::string& name)
{
    std::fprintf(stderr, "install_floor: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
    std::exit(1);
}

// The archived file's bytes into buffer (grown to hold them); the count read.
size_t ReadArchived(KFileArchiveHandle archive, const std::string& name, std::vector<char>& buffer)
{
    Velmoran::IODarqaUnit* unit = nullptr;
    if (!KFileOpenFile(archive, name.c_str(), 0, &unit) || !unit)
    {
        errno = EIO;
        Die("open in the archive", name);
    }
    size_t have = 0;
    for (;;)
    {
        if (buffer.size() - have < (1 << 15))
            buffer.resize(buffer.size() * 2);
        uint32_t count = 0;
        if (!KFileReadFile(unit, buffer.data() + have, static_cast<uint32_t>(buffer.size() - have), &count))
        {
            errno = EIO;
            Die("read in the archive", name);
        }
        if (count == 0)
            break;
        have += count;
    }
    Velmoran::IOUnit::ReleaseQuietly(unit);
    return have;
}

std::vector<std::string> Names(int folder, unsigned char type)
{
    std::vector<std::string> names;
    DIR* listing = fdopendir(dup(folder));
    if (!listing)
        Die("list", ".");
    while (dirent* entry = readdir(listing))
    {
        if (entry->d_type == type && std::strcmp(entry->d_name, ".") != 0 &&
            std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    closedir(listing);
    return names;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: install_floor SOURCE DESTINATION [--no-sync] [--archive ARCHIVE]\n");
        return 2;
    }
    bool sync = true;
    const char* archivePath = nullptr;
    for (int i = 3; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--no-sync") == 0)
            sync = false;
        else if (std::strcmp(argv[i], "--archive") == 0 && i + 1 < argc)
            archivePath = argv[++i];
        else
        {
            std::fprintf(stderr, "install_floor: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    KFileArchiveHandle archive = nullptr;
    if (archivePath && !KFileOpenArchive(archivePath, 0, 0, &archive))
    {
        errno = EIO;
        Die("open the archive", archivePath);
    }
    const int source = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int destination = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0 || destination < 0)
        Die("open", source < 0 ? argv[1] : argv[2]);
    std::vector<Folder> folders;
    for (std::string& name : Names(source, DT_DIR))
    {
        const int from = openat(source, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (from < 0)
            Die("open", name);
        folders.push_back({std::move(name), Names(from, DT_REG)});
        close(from);
    }

    // 1. The creation pass.
    for (const Folder& folder : folders)
    {
        if (mkdirat(destination, folder.name.c_str(), 0777) != 0)
            Die("mkdir", folder.name);
        const int at =
            openat(destination, folder.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (at < 0)
            Die("open", folder.name);
        for (const std::string& file : folder.files)
        {
            const int made = openat(at, (file + ".temp").c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
            if (made < 0)
                Die("create", file);
            close(made);
        }
        close(at);
    }

    // 2. The writer.
    std::vector<char> buffer(1 << 16);
    for (const Folder& folder : folders)
    {
        const int from = openat(source, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int at =
            openat(destination, folder.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (from < 0 || at < 0)
            Die("open", folder.name);
        for (const std::string& file : folder.files)
        {
            const int out = openat(at, (file + ".temp").c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (out < 0)
                Die("open", file);
            if (archive)
            {
                const size_t size = ReadArchived(archive, folder.name + "\\" + file, buffer);
                if (write(out, buffer.data(), size) != static_cast<ssize_t>(size))
                    Die("write", file);
            }
            else
            {
                const int in = openat(from, file.c_str(), O_RDONLY | O_CLOEXEC);
                if (in < 0)
                    Die("open", file);
                for (;;)
                {
                    const ssize_t got = read(in, buffer.data(), buffer.size());
                    if (got < 0)
                        Die("read", file);
                    if (got == 0)
                        break;
                    if (write(out, buffer.data(), static_cast<size_t>(got)) != got)
                        Die("write", file);
                }
                close(in);
            }
            if (close(out) != 0)
                Die("close", file);
        }
        close(from);
        close(at);
    }

    std::thread early;
    if (sync)
        early = std::thread([destination] { (void)syncfs(destination); });

    // 3. The move pass.
    for (const Folder& folder : folders)
    {
        const int at =
            openat(destination, folder.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (at < 0)
            Die("open", folder.name);
        for (const std::string& file : folder.files)
        {
            struct stat status;
            if (fstatat(at, (file + ".Trash").c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ||
                fstatat(at, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            {
                errno = EEXIST;
                Die("find", file);
            }
            if (renameat2(at, (file + ".temp").c_str(), at, file.c_str(), RENAME_NOREPLACE) != 0)
                Die("rename", file);
        }
        close(at);
    }

    // 4. Durable before the commit.
    if (sync && syncfs(destination) != 0)
        Die("sync", argv[2]);
    if (early.joinable())
        early.join();
    if (archive)
        KFileCloseArchiveQuietly(archive);
    return 0;
}
