/*
 * Finds mounted volumes by name, id, device or path, and unmounts and ejects the optical ones.
 * Each lookup parses the mount table again through ReadMountTable and filters the list.
 * ForEachOpticalVolume drives both the search by name and the ejection; it hands out mount ids,
 * which are looked up in a later reading, so a volume gone by then is skipped. FindMountHolding
 * serves the two questions about paths. The only shared state is the settings, taken as copies, so
 * the lock isn't held while files are read or callbacks run.
 */
#include "platform/Volumes.h"

#include "platform/Process.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <strings.h>

namespace Velmoran::Platform
{

namespace
{
std::mutex s_lock;
VolumeSettings s_settings;

// The table writes space, tab, newline and backslash in a mount point as "\ooo".
std::string DecodeOctalEscapes(const std::string& field)
{
    std::string decoded;
    for (size_t i = 0; i < field.size(); ++i)
    {
        // The bounds test lets a backslash near the end of the field, without three octal digits
        // after it, pass through as ordinary text.
        auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3))
        {
            // Three bits per digit: "\040" gives 0, 4 << 3 and 0, which is 32, a space.
            decoded += char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        }
        else
        {
            decoded += field[i];
        }
    }
    return decoded;
}

std::string VolumeName(const std::string& mountPoint)
{
    // Trailing slashes are ignored: in "/media/DISC/" end is 10 and slash is 6, which yields
    // "DISC". A path of slashes alone has no name.
    size_t end = mountPoint.find_last_not_of('/');
    if (end == std::string::npos)
        return {};
    size_t slash = mountPoint.rfind('/', end);
    return mountPoint.substr(slash + 1, end - slash);
}

std::string WithSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

bool IsRegularFile(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// True when `mountPoint` is `path` or one of its folders, compared by whole components.
bool Contains(const std::string& mountPoint, const std::string& path)
{
    // The root already ends in a slash, so the component test below would wrongly look for a
    // second one.
    if (mountPoint == "/")
        return !path.empty() && path[0] == '/';
    // The character after the prefix must end a component: "/mnt/cd" holds "/mnt/cd/a" but not
    // "/mnt/cdrom", where 'r' follows.
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}
} // namespace

void SetVolumeSettings(const VolumeSettings& settings)
{
    std::lock_guard<std::mutex> guard(s_lock);
    s_settings = settings;
}

VolumeSettings GetVolumeSettings()
{
    std::lock_guard<std::mutex> guard(s_lock);
    return s_settings;
}

std::vector<MountedVolume> ReadMountTable()
{
    std::vector<MountedVolume> volumes;
    std::ifstream table(GetVolumeSettings().m_mountTable);
    std::string line;
    while (std::getline(table, line))
    {
        // id parent major:minor root mount-point options [optional fields...] - type source ...
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string word; fields >> word;)
            field.push_back(word);
        // The number of optional fields varies, so the "-" is searched for from index 6 on. The
        // min keeps the starting point inside a shorter line. In "36 25 11:0 / /mnt/cd ro shared:1
        // - iso9660 /dev/sr0 ro" it is at index 7, the type at 8 and the source at 9.
        auto separator =
            std::find(field.begin() + std::min<long>(6, static_cast<long>(field.size())), field.end(), "-");
        if (field.size() < 6 || separator == field.end() || separator + 1 == field.end())
            continue;
        std::string mountPoint = DecodeOctalEscapes(field[4]);
        if (mountPoint.empty() || mountPoint[0] != '/')
            continue;
        char* end = nullptr;
        const long id = std::strtol(field[0].c_str(), &end, 10);
        // The whole field must be a number that fits int, since the id is narrowed below.
        if (end == field[0].c_str() || *end != '\0' || id < 0 || id > INT_MAX)
            continue;
        volumes.push_back({.m_mountId = int(id),
                           .m_mountPoint = mountPoint,
                           .m_type = *(separator + 1),
                           .m_source = separator + 2 != field.end() ? DecodeOctalEscapes(*(separator + 2)) : ""});
    }
    return volumes;
}

namespace
{
bool IsOpticalType(const std::vector<std::string>& optical, const std::string& type)
{
    return std::find(optical.begin(), optical.end(), type) != optical.end();
}

void EjectDrive(const std::string& device)
{
    // O_NONBLOCK lets the drive be opened even when it has no readable disc.
    const int drive = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (drive < 0)
        return;
    (void)::ioctl(drive, CDROMEJECT, 0);
    ::close(drive);
}

bool Unmount(const MountedVolume& volume)
{
    // A FUSE mount belongs to its user, who may not call umount2 but may ask fusermount.
    if (volume.m_type.rfind("fuse.", 0) == 0 || volume.m_type == "fuse")
    {
        const pid_t helper = SpawnProgram("fusermount", {"fusermount", "-u", volume.m_mountPoint}, true);
        return helper > 0 && WaitForProgram(helper) == 0;
    }
    // Without flags the unmount is neither forced nor lazy, so a volume in use is refused and
    // stays mounted.
    return ::umount2(volume.m_mountPoint.c_str(), 0) == 0;
}
} // namespace

void ForEachOpticalVolume(const std::function<bool(int volume, const std::string& name)>& visit)
{
    const std::vector<std::string> optical = GetVolumeSettings().m_opticalTypes;
    for (const MountedVolume& volume : ReadMountTable())
    {
        if (IsOpticalType(optical, volume.m_type) && visit(volume.m_mountId, VolumeName(volume.m_mountPoint)))
            return;
    }
}

bool IsOpticalMedia(const std::string& source)
{
    // ReadMountTable stores "" for a mount without a source, which an empty argument would
    // otherwise match.
    if (source.empty())
        return false;
    const std::vector<std::string> optical = GetVolumeSettings().m_opticalTypes;
    for (const MountedVolume& volume : ReadMountTable())
    {
        if (volume.m_source == source && IsOpticalType(optical, volume.m_type))
            return true;
    }
    return false;
}

std::string GetVolumeRootPath(int volume)
{
    for (const MountedVolume& mounted : ReadMountTable())
    {
        if (mounted.m_mountId == volume)
            return WithSlash(mounted.m_mountPoint);
    }
    return {};
}

std::string FindMountedVolume(const std::string& name, const std::string& file)
{
    std::string found;
    ForEachOpticalVolume(
        [&](int volume, const std::string& volumeName)
        {
            if (!name.empty() && strcasecmp(volumeName.c_str(), name.c_str()) != 0)
                return false;
            std::string root = GetVolumeRootPath(volume);
            // The root is empty when the volume was unmounted since the walk read the table.
            // Otherwise it ends in a slash, so the file name can be appended directly.
            if (root.empty() || (!file.empty() && !IsRegularFile(root + file)))
                return false;
            found = std::move(root);
            return true;
        });
    return found;
}

void EjectOpticalVolumes()
{
    std::vector<int> volumes;
    ForEachOpticalVolume(
        [&](int volume, const std::string&)
        {
            volumes.push_back(volume);
            // Returning false keeps the walk going, so every optical volume is collected before
            // the first is unmounted.
            return false;
        });
    if (volumes.empty())
        return;
    // Read before anything is unmounted, because the entry's source is still needed for the tray
    // after the mount itself is gone.
    const std::vector<MountedVolume> table = ReadMountTable();
    const std::function<void(const std::string&)> ejectDrive = GetVolumeSettings().m_ejectDrive;
    for (int id : volumes)
    {
        auto volume = std::find_if(table.begin(), table.end(), [id](const MountedVolume& v) { return v.m_mountId == id; });
        if (volume == table.end() || !Unmount(*volume))
            continue;
        // Other sources, such as a loop device or an image file, have no tray to open.
        if (volume->m_source.rfind("/dev/sr", 0) == 0)
        {
            if (ejectDrive)
                ejectDrive(volume->m_source);
            else
                EjectDrive(volume->m_source);
        }
    }
}

namespace
{
std::optional<MountedVolume> FindMountHolding(const std::string& path)
{
    char resolved[PATH_MAX];
    // A path that can't be resolved is compared as given; if it is also relative, no mount point
    // contains it.
    std::string where = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    std::optional<MountedVolume> holder;
    // The longest mount point wins; of equal ones the later mount, which hides the earlier.
    for (const MountedVolume& volume : ReadMountTable())
    {
        if (Contains(volume.m_mountPoint, where) &&
            (!holder || volume.m_mountPoint.size() >= holder->m_mountPoint.size()))
            holder = volume;
    }
    return holder;
}
} // namespace

std::string FindMountPointOf(const std::string& path)
{
    const std::optional<MountedVolume> holder = FindMountHolding(path);
    if (holder)
        return holder->m_mountPoint;
    // The table lists only mounts reachable from this process's root: inside a chroot, or with no
    // /proc at all, nothing holds the path. The root is then found as stat finds it, up the
    // folders for as long as the device stays the same.
    char resolved[PATH_MAX];
    struct stat info;
    if (!::realpath(path.c_str(), resolved) || ::stat(resolved, &info) != 0)
        return {};
    std::string root = resolved;
    while (root != "/")
    {
        const size_t slash = root.rfind('/');
        // For "/mnt" the slash is at 0 and the substring would be empty, so the root is named
        // outright.
        const std::string parent = slash == 0 ? "/" : root.substr(0, slash);
        struct stat above;
        // The device compared is always that of the original path; the first parent on another
        // device ends the climb, leaving root at the mount's top folder.
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != info.st_dev)
            break;
        root = parent;
    }
    return root;
}

bool IsPathOnOpticalMedia(const std::string& path)
{
    const std::optional<MountedVolume> holder = FindMountHolding(path);
    // There is no climb by device here as in FindMountPointOf: the type comes only from the table,
    // so a path it doesn't cover counts as not optical.
    if (!holder)
        return false;
    const std::vector<std::string> optical = GetVolumeSettings().m_opticalTypes;
    return std::find(optical.begin(), optical.end(), holder->m_type) != optical.end();
}

} // namespace Velmoran::Platform
