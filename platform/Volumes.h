#pragma once
// Mounted volumes, the way the design saw "/Volumes": every mount point of the mount table is a
// volume whose name is the mount point's last component, and its reference number is the mount's
// ID. The optical ones (CDs and DVDs: the mounts of an optical file-system type) are what a disc
// request looks through by name (letter case ignored) and a file they must hold, and what it
// ejects when the disc is the wrong one; hard disks are never found nor ejected. The streaming
// retry asks whether a path lies on a disc. The table is read anew on every call, so a disc
// mounted a moment ago is found.
//
// Threading: safe to call from any thread; the settings are copied under a lock.

#include <functional>
#include <string>
#include <vector>

namespace Velmoran::Platform
{

struct VolumeSettings
{
    // The kernel's table of this process's mounts, in its "mountinfo" layout.
    std::string m_mountTable = "/proc/self/mountinfo";
    // File-system types that count as optical media.
    std::vector<std::string> m_opticalTypes = {"iso9660", "udf", "fuse.fuseiso"};
    // Opens the drive's tray once its disc is unmounted (a /dev/sr device); empty: the drive's own
    // eject request. Failures are not reported.
    std::function<void(const std::string& device)> m_ejectDrive = {};
};

// Replaces the settings (tests feed their own table or extend the optical types).
void SetVolumeSettings(const VolumeSettings& settings);
VolumeSettings GetVolumeSettings();

struct MountedVolume
{
    int m_mountId = 0;        // the table's first field: the volume's reference number
    std::string m_mountPoint; // absolute, escapes of the table decoded
    std::string m_type;       // the file-system type, as "fuse.fuseiso"
    std::string m_source;     // the mounted device, as "/dev/sr0", escapes decoded
};

// The mounts in the table's order (mount order, so a later one hides an earlier one at the same
// point); empty when the table cannot be read. Malformed lines are passed over.
std::vector<MountedVolume> ReadMountTable();

// Calls `visit` with the reference number and name of each optical volume, in the table's order,
// until it returns true.
void ForEachOpticalVolume(const std::function<bool(int volume, const std::string& name)>& visit);

// True when a mount of the device `source` (the table's source field, as "/dev/sr0") has an
// optical file-system type.
bool IsOpticalMedia(const std::string& source);

// The mount point of the volume, ending with '/'; "" when that volume is no longer mounted.
std::string GetVolumeRootPath(int volume);

// The mount point, ending with '/', of the first optical volume whose name equals `name` ignoring
// case (any optical volume when `name` is empty) and, when `file` is not empty, that holds `file`
// (a relative native path, spelled as on the volume) as a regular file. "" when there is none.
std::string FindMountedVolume(const std::string& name, const std::string& file);

// Unmounts every optical volume (a FUSE mount through fusermount, any other directly) and then
// opens its drive's tray when it came from a drive. A volume that refuses stays mounted, unreported.
void EjectOpticalVolumes();

// The mount point of the mount that holds `path`: the longest mount point containing it, links
// resolved when the path exists. When the table names none, the outermost folder above the
// existing path on the same device; "" when the path does not exist either.
std::string FindMountPointOf(const std::string& path);

// True when the mount that holds `path` (the longest mount point containing it, links resolved
// when the path exists) is of an optical type.
bool IsPathOnOpticalMedia(const std::string& path);

} // namespace Velmoran::Platform
